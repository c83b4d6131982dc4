#!/usr/bin/env bash
# kelva-peer against the library: a test host (tests/programs/peer_host.cpp,
# linked to the shared library) couples one port with kelva-peer, in a
# private network namespace that this script makes for itself.
#
#   kelva_peer_test.sh SCENARIO...
#
#   echo       kelva-peer listens (master), the host connects: the host's values,
#              odd bit patterns included, come back bit for bit; kelva-peer logs
#              them exactly; run counts agree (it answers with its larger one);
#              the host's shutdown completes
#   play       the host listens, kelva-peer --connect-only connects (slave):
#              texts as initial values, rows of a CSV file played back, the
#              host's arrays logged, --no-nrun leaves the host's count alone
#   constant   arrays of 300 values (more than one receive), initial values
#              from a file, a host that reads before it writes
#   early      the host stops after 4 of the 10 steps kelva-peer was told:
#              kelva-peer says so and exits 1; the host's shutdown completes
#   vanish     the host ends its process without a shutdown: kelva-peer sees
#              the end of the stream without a closing message and exits 1
#   counts     the host writes and reads arrays of 4, kelva-peer echoes arrays
#              of 3: both wait; kelva-peer says what arrived (32 bytes, a fit
#              for arrays of 4) before its --timeout ends it
#   timeout    nobody comes to the port: --timeout 1 ends kelva-peer, status 1
#   usage      usage errors exit 2 and say why on the error output; --help exits 0
#   mixed      echo with a Windows host under Wine and the native kelva-peer,
#              then play with the native host and kelva-peer.exe under Wine
#
# Environment (CTest sets it, see tests/tools/CMakeLists.txt):
#   KELVA_PEER, PEER_HOST                 this build's tool and host (.exe: run under Wine)
#   NATIVE_KELVA_PEER, NATIVE_PEER_HOST   the native ones, for mixed (77 when not built)
#   WINEPREFIX                            for Windows programs
#
# Every program runs under a time limit and is killed by its pid when it
# overruns; the namespace (network and PID) goes with the script. Exit status
# 0 when every scenario passed, 77 when mixed lacks the native build, 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# wait_listening (a Windows listener too: Wine's sockets are the system's)
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"
[ $# -gt 0 ] || { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2; exit 2; }

peer=${KELVA_PEER:-}
host=${PEER_HOST:-}
[ -n "$peer" ] && [ -n "$host" ] || { echo "kelva_peer_test: KELVA_PEER and PEER_HOST must name the programs" >&2; exit 2; }
wine_needed=false
case "$peer$host" in *.exe*) wine_needed=true ;; esac

for scenario in "$@"; do
    if [ "$scenario" = mixed ] && { [ ! -x "${NATIVE_KELVA_PEER:-}" ] || [ ! -x "${NATIVE_PEER_HOST:-}" ]; }; then
        echo "kelva_peer_test: SKIPPED: mixed needs the native kelva-peer and peer_host; build the linux preset first" >&2
        exit 77
    fi
done

# ------------------------------------------------------------ namespace --

if [ "${KELVA_PEER_TEST_IN_NAMESPACE:-}" != 1 ]; then
    export KELVA_PEER_TEST_IN_NAMESPACE=1
    if $wine_needed; then
        # Windows sockets live in the wineserver: it must run in the namespace.
        exec sh "$root/scripts/netns-run.sh" --emulator bash -- "${BASH_SOURCE[0]}" "$@"
    fi
    exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
fi
# Never on the machine's own network: this script listens on fixed ports.
# A namespace of our own has no address but loopback yet.
if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
    echo "kelva_peer_test: refusing to run in the machine's own network namespace" >&2
    exit 2
fi

# run PROGRAM ARGS...: the program, under Wine when it is a Windows one.
runner() {
    case "$1" in
        *.exe) echo wine ;;
        *) echo "" ;;
    esac
}

work=$PWD/kelva_peer
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME PROGRAM ARGS...: in the background, output in NAME.out and
# NAME.err (carriage returns of Windows programs removed later), 90 s at most.
start() {
    local name=$1 program=$2
    shift 2
    local wine
    wine=$(runner "$program")
    echo "== $name: $program $*"
    timeout -k 5 90 $wine "$program" "$@" > "$name.out" 2> "$name.err" &
    pids+=($!)
    last_pid=$!
}

# finish PID LIMIT: waits for the process, killing it by pid after LIMIT
# seconds; sets $status_of to its exit status.
finish() {
    local pid=$1 deadline=$((SECONDS + $2))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: pid $pid still running after $2 s; killing it"
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid"
    status_of=$?
}

# listening NAME PID: after a start, true once the port listens; otherwise
# ends the process, shows its output and fails the scenario.
listening() {
    wait_listening "$port" 60 && return 0
    echo "FAIL: nothing listens on port $port after 60 s"
    finish "$2" 0
    show "$1"
    if [ "$1" = peer ]; then fail "kelva-peer did not listen"; else fail "the host did not listen"; fi
    return 1
}

clean() { tr -d '\r' < "$1"; }

show() {
    local name
    for name in "$@"; do
        for stream in out err; do
            [ -s "$name.$stream" ] && clean "$name.$stream" | sed "s/^/[$name.$stream] /"
        done
    done
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_status NAME WANTED
expect_status() {
    [ "$status_of" = "$2" ] || fail "$1 exited with status $status_of, expected $2"
}

# has NAME.STREAM LINE: the exact line is in the output.
has() {
    clean "$1" | grep -qxF -- "$2" || fail "$1 lacks the line: $2"
}

# has_match NAME.STREAM REGEX
has_match() {
    clean "$1" | grep -qxE -- "$2" || fail "$1 has no line matching: $2"
}

# count_of NAME.STREAM REGEX WANTED
count_of() {
    local n
    n=$(clean "$1" | grep -cE -- "$2")
    [ "$n" = "$3" ] || fail "$1 has $n lines matching '$2', expected $3"
}

# same_file FILE EXPECTED: the file, without "#" lines, equals the expected
# one (either may come from a Windows program, with carriage returns).
same_file() {
    if ! diff -u <(clean "$2") <(clean "$1" | grep -v '^#') > "$1.diff"; then
        fail "$1 differs from $2:"
        cat "$1.diff"
    fi
}

# ------------------------------------------------------------- scenarios --

# echo PEER HOST PORT: kelva-peer starts first and listens; the host connects.
scenario_echo() {
    local peer=$1 host=$2 port=$3
    start peer "$peer" --port "$port" --echo --count 10 --steps 12 --init 0.5,0.25,-0 --time-step 0.002 \
        --identity 4242 --nrun 7 --log echo.csv --timeout 80
    local peer_pid=$last_pid
    listening peer "$peer_pid" || return
    start host "$host" --port "$port" --count 10 --steps 12 --init 1,2,3 --expect-init 0.5,0.25,-0 \
        --expect-peer-step 0.002 --expect echo --values pattern --print-written written.csv \
        --nrun 5:3:3 --nrun 7:3:7 --nrun 8:7:7
    local host_pid=$last_pid
    finish "$host_pid" 85
    expect_status host 0
    has host.out PASS
    finish "$peer_pid" 10
    expect_status kelva-peer 0
    show peer host
    has peer.out "port $port: accepted a connection from 127.0.0.1: this end is the master"
    has_match peer.out "handshake: the host's time step 0\\.001, identity -?[0-9]+, program source 1"
    has peer.out "initial values: sent 3, received 1 2 3"
    # The host announces 3; the answer, 7, reaches the host's next call,
    # which announces 7 in turn; then the counts agree and nothing is sent.
    has peer.out "run count 3 from the host after 5 arrays: answered with 7"
    has peer.out "run count 7 from the host after 7 arrays: answered with 7"
    count_of peer.out '^run count ' 2
    has peer.out "closing message from the host after 12 arrays"
    has peer.out "done: 12 steps; the host closed the port"
    [ -s peer.err ] && fail "kelva-peer wrote to its error output"
    same_file echo.csv written.csv
    count_of echo.csv '^# kelva-peer: the arrays received on port [0-9]+, one step per row, 10 values each$' 1
}

# play PEER HOST PORT: the host starts first and listens; kelva-peer connects only.
scenario_play() {
    local peer=$1 host=$2 port=$3
    cat > rows.csv <<'EOF'
# step rows of three values
1.5, 2.5, 3.5
-4,0.125,1e+300

7,8,9
0.001,-0.001,65536
EOF
    printf '1.5,2.5,3.5\n-4,0.125,1.0000000000000001e+300\n7,8,9\n0.001,-0.001,65536\n' > rows.expected
    : > written.expected
    local step i line
    for step in 0 1 2 3; do
        line=""
        for i in 0 1 2; do line="$line${line:+,}$((step * 8 + i)).5"; done
        echo "$line" >> written.expected
    done
    start host "$host" --port "$port" --count 3 --steps 4 --init-text "from the host" \
        --expect-init-text "from the peer" --expect-peer-step 0.25 --values simple --print-read read.csv \
        --nrun 2:3:3 --nrun 3:3:3
    local host_pid=$last_pid
    listening host "$host_pid" || return
    start peer "$peer" --port "$port" --connect-only --play rows.csv --init-text "from the peer" --time-step 0.25 \
        --no-nrun --log play.csv --timeout 80
    local peer_pid=$last_pid
    finish "$host_pid" 85
    expect_status host 0
    has host.out PASS
    finish "$peer_pid" 10
    expect_status kelva-peer 0
    show host peer
    has_match peer.out "port $port: connected to [^ ]+ \\(127\\.0\\.0\\.1\\): this end is the slave"
    has peer.out 'initial text: sent 13 bytes, received 13: "from the host"'
    has peer.out "run count 3 from the host after 2 arrays: not answered (--no-nrun)"
    count_of peer.out '^run count ' 1
    has peer.out "done: 4 steps; the host closed the port"
    same_file read.csv rows.expected
    same_file play.csv written.expected
}

# constant PEER HOST PORT: 300 values per array; the host reads first.
scenario_constant() {
    local peer=$1 host=$2 port=$3
    printf '# five initial values\n10 20\n30,40\n\n50\n' > init.txt
    start peer "$peer" --port "$port" --constant -2.5 --count 300 --steps 3 --init-file init.txt --timeout 80
    local peer_pid=$last_pid
    listening peer "$peer_pid" || return
    start host "$host" --port "$port" --count 300 --steps 3 --init 1,2,3,4,5 --expect-init 10,20,30,40,50 \
        --read-first --expect constant:-2.5 --values simple
    local host_pid=$last_pid
    finish "$host_pid" 85
    expect_status host 0
    has host.out PASS
    finish "$peer_pid" 10
    expect_status kelva-peer 0
    show peer host
    has peer.out "initial values: sent 5, received 1 2 3 4 5"
    has peer.out "done: 3 steps; the host closed the port"
}

# early PEER HOST PORT: kelva-peer is told 10 steps, the host makes 4.
scenario_early() {
    local peer=$1 host=$2 port=$3
    start peer "$peer" --port "$port" --echo --count 2 --steps 10 --init 1 --timeout 80
    local peer_pid=$last_pid
    listening peer "$peer_pid" || return
    start host "$host" --port "$port" --count 2 --steps 4 --init 2 --expect echo
    local host_pid=$last_pid
    finish "$host_pid" 85
    expect_status host 0
    has host.out PASS
    finish "$peer_pid" 10
    expect_status kelva-peer 1
    show peer host
    has peer.err "kelva-peer: the host closed the port after 4 of 10 steps"
    has peer.out "failed: 4 steps; the host closed the port"
}

# vanish PEER HOST PORT: the host's process ends after 3 steps, its port open.
scenario_vanish() {
    local peer=$1 host=$2 port=$3
    start peer "$peer" --port "$port" --echo --count 2 --init 1 --timeout 80
    local peer_pid=$last_pid
    listening peer "$peer_pid" || return
    start host "$host" --port "$port" --count 2 --steps 3 --init 2 --expect echo --no-teardown
    local host_pid=$last_pid
    finish "$host_pid" 85
    expect_status host 0
    finish "$peer_pid" 10
    expect_status kelva-peer 1
    show peer host
    has peer.err "kelva-peer: the host ended the connection without its closing message"
    has peer.out "failed: 3 steps; the host did not close the port"
}

# counts PEER HOST PORT: the two ends' per-step counts differ (3 and 4).
scenario_counts() {
    local peer=$1 host=$2 port=$3
    start peer "$peer" --port "$port" --echo --count 3 --init 1 --timeout 6
    local peer_pid=$last_pid
    listening peer "$peer_pid" || return
    start host "$host" --port "$port" --count 4 --steps 3 --init 2 --expect echo
    local host_pid=$last_pid
    finish "$peer_pid" 60
    expect_status kelva-peer 1
    # The host waits for a fourth value that never comes: ended here.
    finish "$host_pid" 0
    show peer host
    has peer.err "kelva-peer: waiting for the host's array 2 of 3 values: 1 value of it arrived, then nothing for 2 s; the host has sent 32 bytes (4 values) since the initial values, the last receive 32 bytes; that fits arrays of 4 values, not of 3. Both ends of a port must use the same count (--count)"
    has peer.err "kelva-peer: gave up after 6 s (--timeout)"
}

# timeout PEER PORT: kelva-peer listens and nobody connects.
scenario_timeout() {
    local peer=$1 port=$2
    start peer "$peer" --port "$port" --echo --count 1 --init 1 --timeout 1
    finish "$last_pid" 60
    expect_status kelva-peer 1
    show peer
    has_match peer.out "port $port: nobody listens at .*; listening on .*:$port"
    has peer.err "kelva-peer: gave up after 1 s (--timeout)"
}

# usage PEER: no session, only the command line.
scenario_usage() {
    local peer=$1 wine
    wine=$(runner "$peer")
    # name | expected status | expected line (stdout for 0, stderr otherwise) | arguments
    local cases=(
        "no arguments|2|kelva-peer: --port is needed|"
        "help|0|Usage: kelva-peer --port PORT INITIAL MODE [OPTION...]|--help"
        "help lists --version|0|  --version           show the version and exit|--help"
        "version|0|kelva-peer (Kelva Plus) ${KELVA_VERSION:?KELVA_VERSION names the version}|--version"
        "no mode|2|kelva-peer: give one of --echo, --play FILE and --constant V|--port 5000 --init 1"
        "two modes|2|kelva-peer: give one of --echo, --play FILE and --constant V|--port 5000 --init 1 --echo --constant 1 --count 1"
        "no initial values|2|kelva-peer: give the initial values once: --init, --init-file, --init-text or --init-text-file|--port 5000 --echo --count 1"
        "port out of range|2|kelva-peer: --port needs a port from 1 to 99999|--port 100000 --init 1 --echo --count 1"
        "no count|2|kelva-peer: --count is needed with --echo and --constant|--port 5000 --init 1 --echo"
        "bad value|2|kelva-peer: --init needs numbers separated by commas: \"x\" is not one|--port 5000 --init 1,x --echo --count 1"
        "unknown option|2|kelva-peer: unknown option '--bogus'|--port 5000 --bogus"
        "missing value|2|kelva-peer: option '--count' needs a value|--port 5000 --init 1 --echo --count"
        "rows differ|2|kelva-peer: bad-rows.csv: row 2 holds 2 values, not 3|--port 5000 --init 1 --play bad-rows.csv"
        "too few rows|2|kelva-peer: --steps 3 needs as many rows, and rows2.csv holds 2|--port 5000 --init 1 --play rows2.csv --steps 3"
        "not a number in a file|2|kelva-peer: bad-number.csv, line 2: \"1..5\" is not a number|--port 5000 --init 1 --play bad-number.csv"
    )
    printf '1,2,3\n4,5\n' > bad-rows.csv
    printf '1,2\n3,4\n' > rows2.csv
    printf '1\n1..5\n' > bad-number.csv
    local entry title want line args got stream
    for entry in "${cases[@]}"; do
        IFS='|' read -r title want line args <<< "$entry"
        # shellcheck disable=SC2086
        timeout -k 5 60 $wine "$peer" $args > usage.out 2> usage.err
        got=$?
        [ "$got" = "$want" ] || fail "usage '$title': status $got, expected $want"
        if [ "$want" = 0 ]; then stream=usage.out; else stream=usage.err; fi
        if ! clean "$stream" | grep -qxF -- "$line"; then
            fail "usage '$title': no line \"$line\" in $stream:"
            clean "$stream"
        fi
        if [ "$want" = 2 ] && ! clean usage.err | grep -qxF "Try 'kelva-peer --help' for more information."; then
            fail "usage '$title': no pointer to --help"
        fi
        if [ "$want" = 2 ] && [ -s usage.out ]; then fail "usage '$title': wrote to the standard output"; fi
    done
}

if $wine_needed; then base=5460; else base=5410; fi
for scenario in "$@"; do
    before=$failures
    mkdir -p "$work/$scenario"
    cd "$work/$scenario" || exit 1
    echo "=== $scenario"
    case "$scenario" in
        echo) scenario_echo "$peer" "$host" $((base + 1)) ;;
        play) scenario_play "$peer" "$host" $((base + 2)) ;;
        constant) scenario_constant "$peer" "$host" $((base + 3)) ;;
        early) scenario_early "$peer" "$host" $((base + 4)) ;;
        timeout) scenario_timeout "$peer" $((base + 7)) ;;
        counts) scenario_counts "$peer" "$host" $((base + 9)) ;;
        vanish) scenario_vanish "$peer" "$host" $((base + 8)) ;;
        usage) scenario_usage "$peer" ;;
        mixed)
            echo "== a Windows host, the native kelva-peer"
            scenario_echo "$NATIVE_KELVA_PEER" "$host" $((base + 5))
            mkdir -p "$work/mixed/2" && cd "$work/mixed/2" || exit 1
            echo "== the native host, kelva-peer.exe"
            scenario_play "$peer" "$NATIVE_PEER_HOST" $((base + 6))
            ;;
        *) fail "unknown scenario '$scenario'" ;;
    esac
    if [ $failures = "$before" ]; then echo "=== $scenario: PASS"; else echo "=== $scenario: FAIL"; fi
done
if [ $failures = 0 ]; then
    echo "kelva_peer_test: PASS"
    exit 0
fi
echo "kelva_peer_test: FAIL ($failures)"
exit 1
