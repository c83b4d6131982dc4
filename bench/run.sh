#!/bin/bash
# Runs the exchange benchmark in a private network namespace and prints one
# table: each library row beside the raw TCP row with the same wire pattern,
# and their ratio measured in the same run.
#
#   bash bench/run.sh            full run (a few minutes; 1024-port launch ~2 min)
#   bash bench/run.sh --smoke    a few seconds: every row once with tiny counts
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
# preset names its own).
bench="${KELVA_BENCH_BUILD:-$here/build/linux}/bench/coupling_bench"
winbench="$here/build/win32/bench/coupling_bench.exe"
[ -x "$bench" ] || { echo "bench: $bench not built (cmake --build --preset linux)" >&2; exit 2; }

if [ $smoke = 1 ]; then
    iterations=200; stream=200; reps=2; launches="1 4"
else
    iterations=20000; stream=20000; reps=7; launches="${KELVA_BENCH_LAUNCHES:-1 64 1024}"
fi
port=6000
# Inside the namespace every run is pid 1: name the scratch files by mktemp.
scratch=$(mktemp -d /tmp/kelva_bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# One pair: B first (the raw listener; for the library either may listen),
# then A, which prints the RESULT line. Both are bounded and killed by pid.
pair() {
    local program=$1 kind=$2 n=$3 count=$4 nodelay=${5:-0}
    port=$((port + 1))
    $program "$kind" B "$n" "$count" "$port" "$reps" "$nodelay" > $scratch/b 2>&1 &
    local b=$!
    sleep 0.3
    timeout 600 $program "$kind" A "$n" "$count" "$port" "$reps" "$nodelay" > $scratch/a 2>&1
    local rc=$?
    # The guard writes nothing: its sleep must not hold the output that
    # the caller collects.
    ( sleep 30; kill -9 $b ) >/dev/null 2>&1 & local guard=$!
    wait $b 2>/dev/null
    kill $guard 2>/dev/null
    [ $rc = 0 ] || { echo "bench: $kind n=$n failed (rc $rc)" >&2; cat $scratch/a $scratch/b >&2; touch $scratch/failed; }
    grep -h RESULT $scratch/a $scratch/b | head -1
    rm -f $scratch/a $scratch/b
}

field() { echo "$1" | awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

printf '%-34s %14s %14s %7s\n' "row" "library" "raw TCP" "ratio"
for n in 1 16 256; do
    for pattern in pingpong exchange; do
        lib=$(pair "$bench" lib-$pattern $n $iterations)
        raw=$(pair "$bench" raw-$pattern $n $iterations)
        rawNd=$(pair "$bench" raw-$pattern $n $iterations 1)
        unit="round trips/s"; [ $pattern = exchange ] && unit="exchanges/s"
        printf '%-34s %14s %14s %7s\n' "$pattern n=$n ($unit)" "$(field "$lib" rate)" "$(field "$raw" rate)" \
            "$(ratio "$(field "$lib" rate)" "$(field "$raw" rate)")"
        printf '%-34s %14s %14s %7s\n' "  raw TCP with TCP_NODELAY" "" "$(field "$rawNd" rate)" \
            "$(ratio "$(field "$lib" rate)" "$(field "$rawNd" rate)")"
        if [ $pattern = pingpong ]; then
            printf '%-34s %14s %14s\n' "  median / p99 latency (us)" \
                "$(field "$lib" median_us) / $(field "$lib" p99_us)" "$(field "$raw" median_us) / $(field "$raw" p99_us)"
        fi
    done
done
lib=$(pair "$bench" lib-stream 256 $stream)
raw=$(pair "$bench" raw-stream 256 $stream)
rawNd=$(pair "$bench" raw-stream 256 $stream 1)
printf '%-34s %14s %14s %7s\n' "stream n=256 (MB/s)" "$(field "$lib" rate)" "$(field "$raw" rate)" \
    "$(ratio "$(field "$lib" rate)" "$(field "$raw" rate)")"
printf '%-34s %14s %14s %7s\n' "  raw TCP with TCP_NODELAY" "" "$(field "$rawNd" rate)" \
    "$(ratio "$(field "$lib" rate)" "$(field "$rawNd" rate)")"

# What a waiting read costs the other case: A computes ~100 us per step
# while B waits for its array, both processes on two cores. The raw B
# sleeps in its receive; the library's B polls with a yield in between.
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
    lib=$(pair "taskset -c 0,1 $bench" lib-compute 16 $((iterations / 10)))
    raw=$(pair "taskset -c 0,1 $bench" raw-compute 16 $((iterations / 10)))
    printf '%-34s %14s %14s %7s\n' "compute beside a waiting read," "$(field "$lib" rate)" "$(field "$raw" rate)" \
        "$(ratio "$(field "$lib" rate)" "$(field "$raw" rate)")"
    printf '%-34s\n' "  2 cores (work pieces/s)"
fi

if [ -f "$winbench" ] && [ -n "${WINEPREFIX:-}" ]; then
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineserver -k >/dev/null 2>&1; wineserver -p
    lib=$(pair "wine $winbench" lib-exchange 16 $((iterations / 4)))
    raw=$(pair "wine $winbench" raw-exchange 16 $((iterations / 4)))
    printf '%-34s %14s %14s %7s\n' "exchange n=16 under Wine (exch/s)" "$(field "$lib" rate)" "$(field "$raw" rate)" \
        "$(ratio "$(field "$lib" rate)" "$(field "$raw" rate)")"
    wineserver -k >/dev/null 2>&1
fi

# The trace (KELVA_PLUS_TRACE) must not slow a coupling: the exchange row
# once more without it and with it, side by side; the ratio is on / off.
mkdir -p "$scratch/trace"
off=$(pair "$bench" lib-exchange 16 $iterations)
on=$(export KELVA_PLUS_TRACE=$scratch/trace; pair "$bench" lib-exchange 16 $iterations)
printf '%-34s %14s %14s %7s\n' "exchange n=16 with tracing on" "$(field "$on" rate)" "$(field "$off" rate)" \
    "$(ratio "$(field "$on" rate)" "$(field "$off" rate)")"
printf '%-34s\n' "  (beside: tracing off; exch/s)"
ls "$scratch"/trace/kelvaplus-*.json >/dev/null 2>&1 || { echo "bench: the traced row wrote no trace" >&2; touch $scratch/failed; }
rm -rf "$scratch/trace"

for ports in $launches; do
    r=$(pair "$bench" lib-launch "$ports" 0)
    printf '%-34s %14s ms/port beyond pauses (total %s s)\n' "launch of $ports ports" \
        "$(field "$r" beyond_pauses_ms_per_port)" "$(field "$r" seconds)"
    last=$r
done
printf '%-34s %14s KiB idle, %s KiB after the largest launch\n' "resident size" "$(field "$last" rss_idle_kib)" \
    "$(field "$last" rss_launched_kib)"
# Every row ran to its end, or the run says which did not.
[ ! -e $scratch/failed ] || { echo "bench: a row failed (see above)" >&2; exit 1; }
