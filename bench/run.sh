#!/bin/bash
# Runs the exchange benchmark in a private network namespace and prints one
# table: each library row beside the raw TCP rows with the same wire
# pattern, their ratio measured in the same run, and for every row the
# processor time of both processes per 10000 steps and the cores they kept
# busy.
#
#   bash bench/run.sh            full run (a few minutes; 1024-port launch ~2 min)
#   bash bench/run.sh --smoke    a few seconds: every row once with tiny counts
#   KELVA_BENCH_VERBOSE=1        also, on stderr, each library row's sleeps and
#                                wake-ups and, per read, the receives of the
#                                host and the reader, the lock rounds and the
#                                share of reads straight from the receive
#
# Needs build/linux (cmake --preset linux && cmake --build --preset linux);
# the Wine row also needs build/win32 and a Wine prefix (scripts/test-all.sh
# makes one).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1

if [ "${KELVA_BENCH_INSIDE:-}" != 1 ]; then
    export KELVA_BENCH_INSIDE=1
    # Its own /proc too: LeakSanitizer finds its threads there.
    exec unshare --net --fork --pid --mount-proc --kill-child bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

# KELVA_BENCH_BUILD: another native build directory (the smoke test of each
# preset names its own); KELVA_BENCH_WIN_BUILD: another Windows one.
bench="${KELVA_BENCH_BUILD:-$here/build/linux}/bench/coupling_bench"
winbench="${KELVA_BENCH_WIN_BUILD:-$here/build/win32}/bench/coupling_bench.exe"
[ -x "$bench" ] || { echo "bench: $bench not built (cmake --build --preset linux)" >&2; exit 2; }

if [ $smoke = 1 ]; then
    iterations=200; stream=200; reps=2; launches="1 4"; slowMs=50; slowSteps=2; idleMs=200; traceRounds=1
else
    iterations=20000; stream=20000; reps=7; launches="${KELVA_BENCH_LAUNCHES:-1 64 1024}"
    slowMs=1000; slowSteps=3; idleMs=2000; traceRounds=5
fi
port=6000
# Inside the namespace every run is pid 1: name the scratch files by mktemp.
scratch=$(mktemp -d /tmp/kelva_bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# One pair: B first (the raw listener; for the library either may listen),
# then A, which prints the RESULT line; B prints its own processor time on
# the PEER line. Both are bounded and killed by pid. Prints the two lines as
# one (carriage returns of a Windows program dropped).
pair() {
    local program=$1 kind=$2 n=$3 count=$4 mode=${5:-0} ports=${6:-1} repeat=${7:-$reps}
    port=$((port + 1))
    $program "$kind" B "$n" "$count" "$port" "$repeat" "$mode" "$ports" > $scratch/b 2>&1 &
    local b=$!
    sleep 0.3
    timeout 600 $program "$kind" A "$n" "$count" "$port" "$repeat" "$mode" "$ports" > $scratch/a 2>&1
    local rc=$?
    # The guard writes nothing: its sleep must not hold the output that
    # the caller collects.
    ( sleep 30; kill -9 $b ) >/dev/null 2>&1 & local guard=$!
    wait $b 2>/dev/null
    kill $guard 2>/dev/null
    [ $rc = 0 ] || { echo "bench: $kind n=$n failed (rc $rc)" >&2; cat $scratch/a $scratch/b >&2; touch $scratch/failed; }
    { grep -h RESULT $scratch/a | head -1; grep -h PEER $scratch/b | head -1; } | tr -d '\r' | tr '\n' ' '
    # KELVA_BENCH_VERBOSE: what each library row's reads cost, on the side.
    [ -n "${KELVA_BENCH_VERBOSE:-}" ] && grep -hE '^  \| [AB]( per read)?:' $scratch/a $scratch/b | tr -d '\r' | sed "s/^  |/  | $kind n=$n:/" >&2
    echo
    rm -f $scratch/a $scratch/b
}

field() { echo "$1" | awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit }}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# Both processes' processor time per 10000 steps, and the cores they kept
# busy on average over the measured stretch.
cpuPer10k() {
    awk -v a="$(field "$1" cpu_s)" -v b="$(field "$1" peer_cpu_s)" -v s="$(field "$1" steps)" \
        'BEGIN { if (s > 0) printf "%.3f", (a + b) / s * 10000; else print "-" }'
}
cores() {
    awk -v a="$(field "$1" cpu_s)" -v b="$(field "$1" peer_cpu_s)" -v w="$(field "$1" wall_s)" \
        'BEGIN { if (w > 0) printf "%.2f", (a + b) / w; else print "-" }'
}
# One line of the table: label, the measured result, and the library's
# rate that this line is the reference for (none on the library's own line).
row() {
    local label=$1 result=$2 lib=${3:-}
    local rate; rate=$(field "$result" rate)
    local r=""; [ -n "$lib" ] && r=$(ratio "$lib" "$rate")
    printf '%-46s %12s %6s %10s %6s\n' "$label" "$rate" "$r" "$(cpuPer10k "$result")" "$(cores "$result")"
}

printf '%-46s %12s %6s %10s %6s\n' "row (ratio: library / this line)" "rate" "ratio" "CPU s/10k" "cores"
for n in 1 16 256; do
    for pattern in pingpong exchange; do
        lib=$(pair "$bench" lib-$pattern $n $iterations)
        raw=$(pair "$bench" raw-$pattern $n $iterations 0)
        rawNd=$(pair "$bench" raw-$pattern $n $iterations 1)
        rawPoll=$(pair "$bench" raw-$pattern $n $iterations 2)
        unit="round trips/s"; [ $pattern = exchange ] && unit="exchanges/s"
        libRate=$(field "$lib" rate)
        row "$pattern n=$n ($unit)" "$lib"
        row "  raw TCP" "$raw" "$libRate"
        row "  raw TCP, TCP_NODELAY" "$rawNd" "$libRate"
        row "  raw TCP, TCP_NODELAY, busy-polling receive" "$rawPoll" "$libRate"
        if [ $pattern = pingpong ]; then
            printf '%-46s %s / %s; raw TCP %s / %s\n' "  median / p99 latency (us)" \
                "$(field "$lib" median_us)" "$(field "$lib" p99_us)" "$(field "$raw" median_us)" "$(field "$raw" p99_us)"
        fi
    done
done
lib=$(pair "$bench" lib-stream 256 $stream)
raw=$(pair "$bench" raw-stream 256 $stream 0)
rawNd=$(pair "$bench" raw-stream 256 $stream 1)
libRate=$(field "$lib" rate)
row "stream n=256 (MB/s)" "$lib"
row "  raw TCP" "$raw" "$libRate"
row "  raw TCP, TCP_NODELAY" "$rawNd" "$libRate"

# Many ports: every step writes every port, then reads every port, so each
# port's read finds its array there or waits for it.
for ports in 16 64; do
    steps=$((iterations * 8 / ports)); [ $steps -lt 10 ] && steps=10
    lib=$(pair "$bench" lib-exchange 16 $steps 0 $ports)
    rawNd=$(pair "$bench" raw-exchange 16 $steps 1 $ports)
    row "$ports ports, exchange n=16 (steps/s)" "$lib"
    row "  raw TCP, TCP_NODELAY, $ports sockets" "$rawNd" "$(field "$lib" rate)"
done

# A read waiting for a slow peer: B answers each array after a pause, and
# the row's cores are what the two processes burn while A waits.
lib=$(pair "$bench" lib-slowpeer 16 $slowMs 0 1 $slowSteps)
raw=$(pair "$bench" raw-slowpeer 16 $slowMs 0 1 $slowSteps)
row "read waiting ${slowMs} ms for its peer (steps/s)" "$lib"
row "  raw TCP, blocking receive" "$raw" "$(field "$lib" rate)"
# Ports left alone: after a few steps on each, neither case calls the
# library; their reader threads must cost nothing.
lib=$(pair "$bench" lib-idle 16 $idleMs 0 64)
printf '%-46s %12s %6s %10s %6s\n' "64 ports idle for ${idleMs} ms" "" "" "" "$(cores "$lib")"

# What a waiting read costs the other case: A computes ~100 us per step
# while B waits for its array, both processes on two cores.
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
    lib=$(pair "taskset -c 0,1 $bench" lib-compute 16 $((iterations / 10)))
    raw=$(pair "taskset -c 0,1 $bench" raw-compute 16 $((iterations / 10)))
    row "compute beside a waiting read, 2 cores" "$lib"
    row "  (work pieces/s) raw TCP" "$raw" "$(field "$lib" rate)"
fi
# Both cases on one core: a read that spins takes the core from the peer
# it waits for.
if command -v taskset >/dev/null; then
    lib=$(pair "taskset -c 0 $bench" lib-pingpong 16 $iterations)
    raw=$(pair "taskset -c 0 $bench" raw-pingpong 16 $iterations 0)
    rawNd=$(pair "taskset -c 0 $bench" raw-pingpong 16 $iterations 1)
    row "pingpong n=16, both on one core" "$lib"
    row "  raw TCP" "$raw" "$(field "$lib" rate)"
    row "  raw TCP, TCP_NODELAY" "$rawNd" "$(field "$lib" rate)"
fi

if [ -f "$winbench" ] && [ -n "${WINEPREFIX:-}" ]; then
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineserver -k >/dev/null 2>&1; wineserver -p
    lib=$(pair "wine $winbench" lib-exchange 16 $((iterations / 4)))
    raw=$(pair "wine $winbench" raw-exchange 16 $((iterations / 4)) 0)
    rawNd=$(pair "wine $winbench" raw-exchange 16 $((iterations / 4)) 1)
    row "exchange n=16 under Wine (exch/s)" "$lib"
    row "  raw TCP under Wine" "$raw" "$(field "$lib" rate)"
    row "  raw TCP, TCP_NODELAY, under Wine" "$rawNd" "$(field "$lib" rate)"
    wineserver -k >/dev/null 2>&1
fi

# The trace (KELVA_PLUS_TRACE) must not slow a coupling: the exchange row
# once more without it and with it, side by side; the ratio is on / off.
# One pair swings more than the trace costs: the median of 5 ratios, each
# of a pair run side by side.
mkdir -p "$scratch/trace"
traceRatios=""
for pass in $(seq 1 $traceRounds); do
    off=$(pair "$bench" lib-exchange 16 $iterations)
    on=$(export KELVA_PLUS_TRACE=$scratch/trace; pair "$bench" lib-exchange 16 $iterations)
    traceRatios="$traceRatios $(ratio "$(field "$on" rate)" "$(field "$off" rate)")"
done
row "exchange n=16 with tracing on (exch/s)" "$on"
row "  the same with tracing off" "$off" "$(field "$on" rate)"
printf '%-46s %12s %6s\n' "  on / off, median of $traceRounds pairs" "" \
    "$(echo $traceRatios | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
ls "$scratch"/trace/kelvaplus-*.json >/dev/null 2>&1 || { echo "bench: the traced row wrote no trace" >&2; touch $scratch/failed; }
rm -rf "$scratch/trace"

for ports in $launches; do
    r=$(pair "$bench" lib-launch "$ports" 0)
    printf '%-46s %12s ms/port beyond pauses (total %s s)\n' "launch of $ports ports" \
        "$(field "$r" beyond_pauses_ms_per_port)" "$(field "$r" seconds)"
    last=$r
done
printf '%-46s %12s KiB idle, %s KiB after the largest launch\n' "resident size" "$(field "$last" rss_idle_kib)" \
    "$(field "$last" rss_launched_kib)"
# Every row ran to its end, or the run says which did not.
[ ! -e $scratch/failed ] || { echo "bench: a row failed (see above)" >&2; exit 1; }
