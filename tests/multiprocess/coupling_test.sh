#!/usr/bin/env bash
# Multi-process coupling tests: two or three helper hosts (tests/programs/
# coupling_host.cpp) coupled through the library, each checking what it sees,
# in a private network namespace that this script makes for itself.
#
#   coupling_test.sh SCENARIO
#
#   ports          A and B on three ports, 1000 steps, every value both ways
#   later-text     receive-later with a fetch before the first read; texts
#   run-count      A - B - C in a line: run counts travel both ways
#   shutdown       shutdown counts, extra bytes of a port never read
#   relaunch       a second coupling in the same processes
#   two-computers  A and B on two computers (namespaces) that know each other by name
#   wine-NAME      scenario NAME (ports, later-text, run-count, shutdown,
#                  relaunch) with every case under Wine
#   mixed          a Windows case under Wine and a native case, each way round
#
# Environment (CTest sets it, see tests/multiprocess/CMakeLists.txt):
#   COUPLING_HOST         the helper of this build (coupling_host or coupling_host.exe)
#   COUPLING_NATIVE_HOST  the native helper, for mixed
#   WINEPREFIX            for the Wine scenarios
#
# Each host runs with a time limit and is killed by its pid when it overruns;
# the namespace (network and PID) goes with the script. Exit status 0 when
# every host passed; 77 when a scenario's programs are not built (CTest shows
# it as skipped); 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# wait_listening (a Windows listener too: Wine's sockets are the system's)
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"
scenario=${1:-}
[ -n "$scenario" ] || { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2; exit 2; }

case "$scenario" in
    wine-ports | wine-later-text | wine-run-count | wine-shutdown | wine-relaunch | mixed) wine_needed=true ;;
    ports | later-text | run-count | shutdown | relaunch | two-computers) wine_needed=false ;;
    *) echo "coupling_test: unknown scenario '$scenario'" >&2; exit 2 ;;
esac

# ------------------------------------------------------------ namespace --

if [ "${COUPLING_TEST_IN_NAMESPACE:-}" != 1 ]; then
    export COUPLING_TEST_IN_NAMESPACE=1
    if $wine_needed; then
        # The wineserver owns the sockets of every Windows process, so it must
        # run in the namespace too; netns-run.sh makes the namespace with one
        # (or, inside scripts/test-all.sh, finds the one already there).
        exec sh "$root/scripts/netns-run.sh" --emulator bash -- "${BASH_SOURCE[0]}" "$@"
    fi
    exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
fi

# ------------------------------------------------------------- programs --

host=${COUPLING_HOST:-}
native_host=${COUPLING_NATIVE_HOST:-}
[ -n "$host" ] || { echo "coupling_test: COUPLING_HOST names no helper program" >&2; exit 2; }
if [ ! -x "$host" ] && [ ! -f "$host" ]; then
    echo "coupling_test: the helper $host is not built" >&2
    exit 77
fi
if [ "$scenario" = mixed ] && [ ! -x "$native_host" ]; then
    echo "coupling_test: SKIPPED: the native helper '$native_host' is not built; build the linux preset first" >&2
    exit 77
fi
case "$host" in
    *.exe) windows_host=(wine "$host") ;;
    *) windows_host=() ;;
esac
if $wine_needed && [ ${#windows_host[@]} = 0 ]; then
    echo "coupling_test: $scenario needs the Windows helper (coupling_host.exe), not $host" >&2
    exit 2
fi

work=$PWD/$scenario
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

# ------------------------------------------------------------ processes --

names=()
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME COMMAND...: runs one case in the background, its output in NAME.log.
start() {
    local name=$1
    shift
    echo "== $name: $*"
    "$@" > "$work/$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
}

# finish LIMIT: waits up to LIMIT seconds for every started case; kills by
# pid whatever overruns. Prints every log, checks each status and its PASS
# line, and forgets the cases. Returns 0 when all passed.
finish() {
    local limit=$1 deadline=$((SECONDS + $1)) i ok=0 status
    local -a statuses=()
    for i in "${!pids[@]}"; do
        while kill -0 "${pids[$i]}" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
        if kill -0 "${pids[$i]}" 2>/dev/null; then
            echo "FAIL: ${names[$i]} still running after ${limit} s; killing pid ${pids[$i]}"
            kill -TERM "${pids[$i]}" 2>/dev/null
            sleep 1
            kill -KILL "${pids[$i]}" 2>/dev/null
        fi
        wait "${pids[$i]}"
        statuses[$i]=$?
    done
    for i in "${!pids[@]}"; do
        sed "s/^/[${names[$i]}] /" "$work/${names[$i]}.log"
    done
    for i in "${!pids[@]}"; do
        status=${statuses[$i]}
        if [ "$status" != 0 ]; then
            echo "FAIL: ${names[$i]} exited with status $status"
            ok=1
        elif ! grep -q "^PASS role " "$work/${names[$i]}.log"; then
            echo "FAIL: ${names[$i]} exited 0 without its PASS line"
            ok=1
        fi
    done
    names=()
    pids=()
    return $ok
}

# -------------------------------------------------------------- scenarios --

# Each scenario's cases; under Wine ("wine-NAME") the same cases run as the
# Windows helper, on ports of their own, since the Wine tests share one
# namespace and the ports of an earlier run may still be in TIME_WAIT.
status=0
if $wine_needed; then runner=("${windows_host[@]}") base=5200 limit=240; else runner=("$host") base=5000 limit=60; fi
case "${scenario#wine-}" in
    ports)
        p="$((base + 1)),$((base + 2)),$((base + 3))"
        start A "${runner[@]}" --scenario ports --role A --ports "$p" --steps 1000
        start B "${runner[@]}" --scenario ports --role B --ports "$p" --steps 1000
        finish $((limit * 2)) || status=1
        ;;
    later-text)
        p="$((base + 11)),$((base + 12)),$((base + 13))"
        start A "${runner[@]}" --scenario later-text --role A --ports "$p" --steps 100
        start B "${runner[@]}" --scenario later-text --role B --ports "$p" --steps 100
        finish $limit || status=1
        ;;
    run-count)
        p="$((base + 21)),$((base + 22))"
        start A "${runner[@]}" --scenario run-count --role A --ports "$p"
        start B "${runner[@]}" --scenario run-count --role B --ports "$p"
        start C "${runner[@]}" --scenario run-count --role C --ports "$p"
        finish $limit || status=1
        ;;
    shutdown)
        p="$((base + 31)),$((base + 32)),$((base + 33))"
        start A "${runner[@]}" --scenario shutdown --role A --ports "$p" --steps 5
        start B "${runner[@]}" --scenario shutdown --role B --ports "$p" --steps 5
        finish $limit || status=1
        ;;
    relaunch)
        p="$((base + 41)),$((base + 42))"
        start A "${runner[@]}" --scenario relaunch --role A --ports "$p" --steps 200
        start B "${runner[@]}" --scenario relaunch --role B --ports "$p" --steps 200
        finish $limit || status=1
        ;;
    two-computers)
        # One mapping file for the whole network, as a site would share it:
        # both orders of a line, and a line for two other computers.
        cat > "$work/network.map" <<'EOF'
! Kelva Plus Computer/Socket Mapping of the two-computer run
alpha   beta    5101
beta    alpha:5102
gamma   delta   5103
EOF
        # beta connects only (program source 2): two ends that both fail to
        # connect would both listen, each on its own computer, for ever.
        common="--scenario ports --ports 5101,5102 --steps 500 --map-file network.map"
        bash "$root/tests/support/two_computers.sh" --timeout 90 --work "$work/computers" \
            alpha "'$host' $common --role A --peer-name beta" \
            beta "'$host' $common --role B --peer-name alpha --source 2" || status=1
        for computer in alpha beta; do
            grep -q "^PASS role " "$work/computers/$computer.log" ||
                { echo "FAIL: no PASS line from $computer"; status=1; }
        done
        ;;
    mixed)
        # Each way round: the first case to start fails to connect and
        # listens (the master), the second connects (the slave).
        echo "== the Windows case listens, the native case connects"
        start B-windows "${windows_host[@]}" --scenario ports --role B --ports 5301,5302,5303 --steps 1000
        if wait_listening 5301 120; then
            start A-native "$native_host" --scenario ports --role A --ports 5301,5302,5303 --steps 1000
            finish 240 || status=1
        else
            echo "FAIL: nothing listens on port 5301 after 120 s"
            finish 0
            status=1
        fi
        echo "== the native case listens, the Windows case connects"
        start A-native "$native_host" --scenario ports --role A --ports 5311,5312,5313 --steps 1000
        if wait_listening 5311 30; then
            start B-windows "${windows_host[@]}" --scenario ports --role B --ports 5311,5312,5313 --steps 1000
            finish 240 || status=1
        else
            echo "FAIL: nothing listens on port 5311 after 30 s"
            finish 0
            status=1
        fi
        ;;
esac

if [ $status = 0 ]; then
    echo "coupling_test $scenario: PASS"
else
    echo "coupling_test $scenario: FAIL"
fi
exit $status
