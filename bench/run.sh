#!/bin/bash
# Runs the exchange benchmark in a private network namespace and prints one
# table: each library row beside the raw TCP rows with the same wire
# pattern, their ratio measured in the same run, and for every row the
# processor time of both processes per 10000 steps and the cores they kept
# busy. Rows whose single pair swings more than their goal allows are the
# median of 5 rounds, library and raw pairs interleaved. At the end, the
# goal table: each goal with what this run measured, and "met" or "not met".
#
#   bash bench/run.sh            full run (about 7 minutes; 1024-port launch ~2 min more)
#   bash bench/run.sh --smoke    about 20 s: every row once with tiny counts and few ports
#   KELVA_BENCH_VERBOSE=1        also, on stderr, each library row's sleeps and
#                                wake-ups and, per measured step, the reads,
#                                the receives of the host and the reader, the
#                                copies of values, the lock rounds and the
#                                share of reads straight from the receive
#   KELVA_BENCH_PIN=0            leave the two sides where the scheduler puts
#                                them (by default, with 5 processors or more,
#                                side A runs on processors 1-2, side B on 3-4)
#
# Needs build/linux (cmake --preset linux && cmake --build --preset linux);
# the Wine rows also need build/win32 and WINEPREFIX naming a Wine prefix
# (scripts/test-all.sh makes build/wineprefix).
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
    iterations=200; stream=200; reps=2; launches="1 4"; slowMs=50; slowSteps=2; idleMs=200
    rounds=1; roundReps=2; manyPorts=4
else
    iterations=20000; stream=20000; reps=7; launches="${KELVA_BENCH_LAUNCHES:-1 64 1024}"
    slowMs=1000; slowSteps=3; idleMs=2000
    rounds=5; roundReps=3; manyPorts=64
fi
port=6000
# The processors of the two sides (KELVA_BENCH_PIN=0: none). Two each, so
# that the library's read still looks again before it sleeps, as it does
# wherever more than one processor is at hand; processors 1 to 4, away from
# processor 0, which the one-core row and the compute row use.
pinSideA="" pinSideB=""
if [ "${KELVA_BENCH_PIN:-1}" != 0 ] && [ "$(nproc)" -ge 5 ] && command -v taskset >/dev/null; then
    pinSideA=1,2
    pinSideB=3,4
fi
# Inside the namespace every run is pid 1: name the scratch files by mktemp.
scratch=$(mktemp -d /tmp/kelva_bench.XXXXXX)
# Only the run's own shell removes it, whatever subshell runs the trap.
trap '[ "$BASHPID" = "$$" ] && rm -rf "$scratch"' EXIT

# One pair: B first (the raw listener; for the library either may listen),
# then A, which prints the RESULT line; B prints its own processor time on
# the PEER line. Prints the two lines as one (carriage returns of a Windows
# program dropped). Both are bounded: A by its own limit, B by A's and 30 s
# more, and B ends at once when A failed. (No guard subshell that sleeps
# and is killed: killed before it is under way, a subshell runs this
# shell's exit trap.)
pair() {
    local program=$1 kind=$2 n=$3 count=$4 mode=${5:-0} ports=${6:-1} repeat=${7:-$reps}
    port=$((port + 1))
    # Each side on its own fixed pair of processors unless the row pins its
    # own: where the scheduler puts two processes moves a row's rate by up
    # to a factor of two on a virtual machine, so a ratio of two pairs
    # placed apart would measure the placement, not the library.
    local pinA="" pinB=""
    if [ -n "$pinSideA" ] && [ "${program#taskset}" = "$program" ]; then
        pinA="taskset -c $pinSideA"
        pinB="taskset -c $pinSideB"
    fi
    timeout -s KILL 630 $pinB $program "$kind" B "$n" "$count" "$port" "$repeat" "$mode" "$ports" > $scratch/b 2>&1 &
    local b=$!
    sleep 0.3
    timeout 600 $pinA $program "$kind" A "$n" "$count" "$port" "$repeat" "$mode" "$ports" > $scratch/a 2>&1
    local rc=$?
    [ $rc = 0 ] || kill $b 2>/dev/null
    wait $b 2>/dev/null
    [ $rc = 0 ] || { echo "bench: $kind n=$n failed (rc $rc)" >&2; cat $scratch/a $scratch/b >&2; touch $scratch/failed; }
    local result peer
    result=$(grep -h RESULT $scratch/a | head -1 | tr -d '\r')
    peer=$(grep -h PEER $scratch/b | head -1 | tr -d '\r')
    printf '%s %s' "$result" "$peer"
    # KELVA_BENCH_VERBOSE: what each library row's reads cost, on the side
    # (stderr: the caller keeps only the result line).
    if [ -n "${KELVA_BENCH_VERBOSE:-}" ] && [ "${kind#lib-}" != "$kind" ] && [ "$kind" != lib-launch ]; then
        grep -hE '^  \| [AB]( per step)?:' $scratch/a $scratch/b | tr -d '\r' | sed "s/^  |/  | $kind n=$n:/" >&2
        # A program built before the account per step would print none.
        grep -q '^  | [AB] per step:' $scratch/a $scratch/b ||
            { echo "bench: $kind n=$n printed no verbose lines per step" >&2; touch $scratch/failed; }
    fi
    echo
    rm -f $scratch/a $scratch/b
}

field() { echo "$1" | awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit }}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }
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
# One line of the table: label, the measured result, its ratio (none on
# the library's own line) and how many pairs its figures are the median of.
row() {
    printf '%-46s %12s %6s %10s %6s %5s\n' "$1" "$(field "$2" rate)" "${3:-}" "$(cpuPer10k "$2")" "$(cores "$2")" "${4:-1}"
}

# A library row and its raw references, measured in rounds: each round runs
# the library's pair and then each reference's once (lib, raw, lib, raw...),
# so that a load that comes and goes hits both alike.
#   measure NAME ROUNDS "KIND N STEPS MODE PORTS REPEAT [PROGRAM...]" ...
# The first row description is the library's; PROGRAM defaults to the native
# benchmark. Pair K's result lines, one per round, go to $scratch/NAME.K.
measure() {
    local name=$1 count=$2 round described k kind n steps mode ports repeat program
    shift 2
    rm -f "$scratch/$name".*
    for round in $(seq 1 "$count"); do
        k=0
        for described in "$@"; do
            read -r kind n steps mode ports repeat program <<< "$described"
            pair "${program:-$bench}" "$kind" "$n" "$steps" "$mode" "$ports" "$repeat" >> "$scratch/$name.$k"
            k=$((k + 1))
        done
    done
}
# The median of numbers given one a line.
medianOf() { sort -g | awk '{ v[NR] = $1 } END { if (NR > 0) print v[int((NR + 1) / 2)]; else print "-" }'; }
# Pair K's result in the round of its median rate: the table's line.
medianResult() {
    local f=$scratch/$1.$2 line m
    m=$(while read -r line; do field "$line" rate; done < "$f" | medianOf)
    while read -r line; do
        [ "$(field "$line" rate)" = "$m" ] && { echo "$line"; return; }
    done < "$f"
}
# The median over the rounds of the library's figure over a reference's:
# of the rates (WHAT rate) or of the processor time per step (WHAT cpu).
# With several references K, each round's ratio is to the fastest of them.
#   medianRatio NAME WHAT K...
medianRatio() {
    local name=$1 what=$2 k files=("$scratch/$1.0")
    shift 2
    for k in "$@"; do files+=("$scratch/$name.$k"); done
    paste -d'|' "${files[@]}" | awk -F'|' -v what="$what" '
        function get(s, key,   n, a, i) { n = split(s, a, " "); for (i = 1; i < n; i++) if (a[i] == key) return a[i + 1] + 0; return 0 }
        function cpu(s) { return get(s, "steps") > 0 ? (get(s, "cpu_s") + get(s, "peer_cpu_s")) / get(s, "steps") : 0 }
        {
            best = 0
            for (i = 2; i <= NF; i++) if (get($i, "rate") > 0 && (best == 0 || get($i, "rate") > get($best, "rate"))) best = i
            if (best == 0 || get($1, "rate") <= 0) next
            if (what == "rate") print get($1, "rate") / get($best, "rate")
            else if (cpu($best) > 0) print cpu($1) / cpu($best)
        }' | medianOf | awk '{ if ($1 == "-") print "-"; else printf "%.2f\n", $1 }'
}
# The table's lines of a measured group: the library's, then each
# reference's with the median of the rounds' ratios to it.
#   show NAME ROUNDS LABEL...
show() {
    local name=$1 count=$2 k=0 label
    shift 2
    for label in "$@"; do
        if [ $k = 0 ]; then
            row "$label" "$(medianResult "$name" 0)" "" "$count"
        else
            row "$label" "$(medianResult "$name" $k)" "$(medianRatio "$name" rate $k)" "$count"
        fi
        k=$((k + 1))
    done
}

# The goal table at the end: one line per goal, with what this run measured.
#   goal LABEL MEASURED CPU GOAL PAIRS MET
goal() { printf '%-50s %6s %6s  %-24s %5s  %s\n' "$@" >> "$scratch/goals"; }
# "met" when every VALUE OP LIMIT holds, on the two decimals printed.
judge() {
    local verdict=met
    while [ $# -ge 3 ]; do
        awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
            if (v == "-" || v == "") exit 1
            v = sprintf("%.2f", v) + 0
            exit !(op == ">=" ? v >= g : v <= g) }' || verdict="not met"
        shift 3
    done
    echo "$verdict"
}
rateGoal() { # LABEL NAME PAIRS LIMIT K...
    local label=$1 name=$2 count=$3 limit=$4
    shift 4
    local r c
    r=$(medianRatio "$name" rate "$@")
    c=$(medianRatio "$name" cpu "$@")
    goal "$label" "$r" "$c" "ratio >= $limit" "$count" "$(judge "$r" ">=" "$limit")"
}

printf '%-46s %12s %6s %10s %6s %5s\n' "row (ratio: library / this line)" "rate" "ratio" "CPU s/10k" "cores" "pairs"
for n in 1 16 256; do
    for pattern in pingpong exchange; do
        # An exchange pair swings by a tenth and more (the busy-polling
        # receiver most); a pingpong pair holds its ratio for minutes, but
        # raw TCP's rate moves by half with the machine's load: the median
        # of the rounds, both.
        measure $pattern$n $rounds "lib-$pattern $n $iterations 0 1 $roundReps" \
            "raw-$pattern $n $iterations 0 1 $roundReps" "raw-$pattern $n $iterations 1 1 $roundReps" \
            "raw-$pattern $n $iterations 2 1 $roundReps"
        unit="round trips/s"; [ $pattern = exchange ] && unit="exchanges/s"
        show $pattern$n $rounds "$pattern n=$n ($unit)" "  raw TCP" "  raw TCP, TCP_NODELAY" \
            "  raw TCP, TCP_NODELAY, busy-polling receive"
        if [ $pattern = pingpong ]; then
            lib=$(medianResult $pattern$n 0); raw=$(medianResult $pattern$n 1)
            printf '%-46s %s / %s; raw TCP %s / %s\n' "  median / p99 latency (us)" \
                "$(field "$lib" median_us)" "$(field "$lib" p99_us)" "$(field "$raw" median_us)" "$(field "$raw" p99_us)"
        fi
    done
done
measure stream 1 "lib-stream 256 $stream 0 1 $reps" "raw-stream 256 $stream 0 1 $reps" "raw-stream 256 $stream 1 1 $reps"
show stream 1 "stream n=256 (MB/s)" "  raw TCP" "  raw TCP, TCP_NODELAY"

# Many ports: every step writes every port, then reads every port, so each
# port's read finds its array there or waits for it. A single pair swings
# by a fifth and more: the median of the rounds.
for ports in 16 $manyPorts; do
    steps=$((iterations * 8 / ports)); [ $steps -lt 10 ] && steps=10
    measure ports$ports $rounds "lib-exchange 16 $steps 0 $ports $roundReps" "raw-exchange 16 $steps 1 $ports $roundReps"
    show ports$ports $rounds "$ports ports, exchange n=16 (steps/s)" "  raw TCP, TCP_NODELAY, $ports sockets"
done

# A read waiting for a slow peer: B answers each array after a pause, and
# the row's cores are what the two processes burn while A waits.
measure slowpeer 1 "lib-slowpeer 16 $slowMs 0 1 $slowSteps" "raw-slowpeer 16 $slowMs 0 1 $slowSteps"
show slowpeer 1 "read waiting ${slowMs} ms for its peer (steps/s)" "  raw TCP, blocking receive"
# Ports left alone: after a few steps on each, neither case calls the
# library; their reader threads must cost nothing.
idle=$(pair "$bench" lib-idle 16 $idleMs 0 $manyPorts)
printf '%-46s %12s %6s %10s %6s %5s\n' "$manyPorts ports idle for ${idleMs} ms" "" "" "" "$(cores "$idle")" 1

# What a waiting read costs the other case: A computes ~100 us per step
# while B waits for its array, both processes on two cores.
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
    measure compute 1 "lib-compute 16 $((iterations / 10)) 0 1 $reps taskset -c 0,1 $bench" \
        "raw-compute 16 $((iterations / 10)) 0 1 $reps taskset -c 0,1 $bench"
    show compute 1 "compute beside a waiting read, 2 cores" "  (work pieces/s) raw TCP"
fi
# Both cases on one core: a read that spins takes the core from the peer
# it waits for. Pairs in a row differ by up to six hundredths: the median
# of the rounds.
oneCore=0
if command -v taskset >/dev/null; then
    oneCore=1
    measure onecore $rounds "lib-pingpong 16 $iterations 0 1 $roundReps taskset -c 0 $bench" \
        "raw-pingpong 16 $iterations 0 1 $roundReps taskset -c 0 $bench" \
        "raw-pingpong 16 $iterations 1 1 $roundReps taskset -c 0 $bench"
    show onecore $rounds "pingpong n=16, both on one core" "  raw TCP" "  raw TCP, TCP_NODELAY"
fi

# Under Wine a pair swings by several hundredths: the median of the rounds.
wine=0
if [ -f "$winbench" ] && [ -n "${WINEPREFIX:-}" ]; then
    wine=1
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineserver -k >/dev/null 2>&1; wineserver -p
    measure wine $rounds "lib-exchange 16 $((iterations / 4)) 0 1 $roundReps wine $winbench" \
        "raw-exchange 16 $((iterations / 4)) 0 1 $roundReps wine $winbench" \
        "raw-exchange 16 $((iterations / 4)) 1 1 $roundReps wine $winbench"
    show wine $rounds "exchange n=16 under Wine (exch/s)" "  raw TCP under Wine" "  raw TCP, TCP_NODELAY, under Wine"
    wineserver -k >/dev/null 2>&1
fi

# The trace (KELVA_PLUS_TRACE) must not slow a coupling: the exchange row
# with it and without it, in rounds; the ratio is on / off. One pair swings
# more than the trace costs.
mkdir -p "$scratch/trace"
measure trace $rounds "lib-exchange 16 $iterations 0 1 $roundReps env KELVA_PLUS_TRACE=$scratch/trace $bench" \
    "lib-exchange 16 $iterations 0 1 $roundReps"
show trace $rounds "exchange n=16 with tracing on (exch/s)" "  the same with tracing off"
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

# The goals, each beside raw TCP in this run: the ratio of the rates (and
# of the processor time per step), as the median of the pairs it names.
rateGoal "exchange n=16 vs raw TCP, busy-polling receive" exchange16 $rounds 0.97 3
rateGoal "16 ports, exchange n=16 vs raw TCP, TCP_NODELAY" ports16 $rounds 1.0 1
r=$(medianRatio ports$manyPorts rate 1); c=$(medianRatio ports$manyPorts cpu 1)
goal "$manyPorts ports, exchange n=16 vs raw TCP, TCP_NODELAY" "$r" "$c" "ratio >= 1.0, CPU <= 1.0" $rounds \
    "$(judge "$r" ">=" 1.0 "$c" "<=" 1.0)"
if [ $oneCore = 1 ]; then
    rateGoal "pingpong n=16 on one core vs the faster raw TCP" onecore $rounds 1.0 1 2
else
    goal "pingpong n=16 on one core vs the faster raw TCP" "-" "-" "ratio >= 1.0" 0 "not run (no taskset)"
fi
for pattern in exchange pingpong; do
    for n in 1 16 256; do
        rateGoal "$pattern n=$n vs raw TCP" $pattern$n $rounds 1.6 1
    done
done
if [ $wine = 1 ]; then
    rateGoal "exchange n=16 under Wine vs the faster raw TCP" wine $rounds 0.97 1 2
else
    goal "exchange n=16 under Wine vs the faster raw TCP" "-" "-" "ratio >= 0.97" 0 "not run (no Wine build or prefix)"
fi
c=$(cores "$(medianResult slowpeer 0)")
goal "a read waiting for its peer, cores" "$c" "" "cores 0.00" 1 "$(judge "$c" "<=" 0)"
c=$(cores "$idle")
goal "$manyPorts ports idle, cores" "$c" "" "cores 0.00" 1 "$(judge "$c" "<=" 0)"
rateGoal "exchange n=16, tracing on / off" trace $rounds 0.95 1
echo
printf '%-50s %6s %6s  %-24s %5s  %s\n' "goal (library / raw TCP in this run)" "ratio" "CPU" "goal" "pairs" ""
cat "$scratch/goals"
echo "bench: the run took $SECONDS s"
# Every row ran to its end, or the run says which did not.
[ ! -e $scratch/failed ] || { echo "bench: a row failed (see above)" >&2; exit 1; }
