#!/usr/bin/env bash
# Cases started at the same moment on several computers: every start-up must
# couple, in bounded time, with exactly one connection per port, whatever the
# start moments. Two cases that both find nobody listening both listen; only
# the launch's own rule can bring them together.
#
# Computers are network namespaces joined by veth pairs on one bridge, each
# with its own host name (UTS namespace) and its own /etc/hosts (mount
# namespace) that names all of them. kelva-a is this script's own namespace
# (so that Wine's wineserver serves it), the others are namespaces held open
# by a sleeping process each. Each case waits in launch_peer's "startat" for
# one moment of the system clock, which all computers share; the moments of
# the two cases of a pair are shifted by -5 to 5 ms.
#
# Pair: kelva-a and kelva-b, one port, many tries. Ring: four computers,
# two ports each (kelva-a-kelva-b, kelva-b-kelva-c, kelva-c-kelva-d,
# kelva-d-kelva-a), all started at one moment.
#
#   launch_started_together.sh [native|wine]
#
#   native  every case is the native launch_peer
#   wine    kelva-a runs launch_peer.exe under Wine, the others the native
#           launch_peer of the native build (exit 77, skipped, when it is not
#           built); fewer tries, since every Wine process starts slowly,
#           and the shifts taken from the Wine case's lag (see below)
#
# Per try, the kernel's TCP counters of each namespace (/proc/net/snmp)
# count the connections: PassiveOpens counts every connection that a
# listener of the namespace completed, so the sum over all computers is the
# number of connections made, which must equal the number of ports.
# TOGETHER_PAIR_TRIES and TOGETHER_RING_TRIES change the numbers of tries,
# TOGETHER_SHIFTS the list of shifts (microseconds, spaces between). Each
# pair try adds a line to pair.summary: who accepted, how often kelva-a
# connected.
# Every wait is bounded; every process is ended by its pid.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peer=${LAUNCH_PEER:-}
[ -n "$peer" ] || { echo "launch_started_together: LAUNCH_PEER names no helper program" >&2; exit 2; }
mode=${1:-}
if [ -z "$mode" ]; then
    case "$peer" in *.exe) mode=wine ;; *) mode=native ;; esac
fi
case "$mode" in
    native)
        a_runner=("$peer") other_peer=$peer
        pair_tries=${TOGETHER_PAIR_TRIES:-110} ring_tries=${TOGETHER_RING_TRIES:-10} lead_ms=150
        ;;
    wine)
        a_runner=(wine "$peer")
        other_peer=${LAUNCH_NATIVE_PEER:-}
        if [ -z "$other_peer" ] || [ ! -x "$other_peer" ]; then
            echo "launch_started_together: SKIPPED: the native helper '$other_peer' is not built; build the linux preset first" >&2
            exit 77
        fi
        pair_tries=${TOGETHER_PAIR_TRIES:-26} ring_tries=${TOGETHER_RING_TRIES:-3} lead_ms=1200
        ;;
    *) echo "launch_started_together: unknown case '$mode' (native, wine)" >&2; exit 2 ;;
esac

# shellcheck source=support/launch_namespace.sh
. "$here/support/launch_namespace.sh"
work=""  # set by in_private_namespace
in_private_namespace launch_started_together "${BASH_SOURCE[0]}" "$mode"

names=(kelva-a kelva-b kelva-c kelva-d)
addresses=(10.98.0.1 10.98.0.2 10.98.0.3 10.98.0.4)
bridge="kt$$"
{
    echo "127.0.0.1	localhost"
    for k in 0 1 2 3; do echo "${addresses[$k]}	${names[$k]}"; done
} > hosts

holders=()   # the sleeping process that holds each computer's namespaces (index 1..3)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${holders[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    ip link del "$bridge" 2>/dev/null
    for k in 1 2 3; do ip link del "kt$$v$k" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail_setup() { echo "FAIL: $*"; exit 1; }

ip link add "$bridge" type bridge && ip addr add "${addresses[0]}/24" dev "$bridge" && ip link set "$bridge" up ||
    fail_setup "cannot make the bridge"
# shellcheck disable=SC2016
holder='hostname "$1" && mount --bind "$2" /etc/hosts && ip link set lo up || exit 125
: > "$3"
exec sleep 900'
holders+=("")
for k in 1 2 3; do
    unshare --net --uts --mount bash -c "$holder" holder "${names[$k]}" "$work/hosts" "$work/held.$k" \
        > "holder.$k.log" 2>&1 &
    holders+=($!)
    disown $!  # ended by cleanup, without a line of the shell's
done
for k in 1 2 3; do
    i=0
    until [ -e "held.$k" ]; do i=$((i + 1)); [ $i -le 100 ] || fail_setup "computer ${names[$k]} not made"; sleep 0.05; done
    link="kt$$v$k"
    ip link add "$link" type veth peer name eth0 netns "${holders[$k]}" && ip link set "$link" master "$bridge" &&
        ip link set "$link" up || fail_setup "cannot join ${names[$k]} to the bridge"
    nsenter -t "${holders[$k]}" -n ip addr add "${addresses[$k]}/24" dev eth0 &&
        nsenter -t "${holders[$k]}" -n ip link set eth0 up || fail_setup "cannot configure ${names[$k]}"
done
# A bridge without spanning tree forwards as soon as its ports are up.
for k in 1 2 3; do
    i=0
    until nsenter -t "${holders[$k]}" -n ip link show dev eth0 2>/dev/null | grep -q "state UP" &&
        ip link show dev "kt$$v$k" 2>/dev/null | grep -q "state UP"; do
        i=$((i + 1)); [ $i -le 100 ] || fail_setup "the link of ${names[$k]} stays down"; sleep 0.05
    done
done

# Runs a case on computer k, in the background, output to FILE: kelva-a
# here under a host name and hosts file of its own, the others in their
# held namespaces. Sets started_pid.
start_case() {
    local k=$1 file=$2
    shift 2
    if [ "$k" = 0 ]; then
        unshare --uts --mount bash -c 'hostname kelva-a && mount --bind "$1" /etc/hosts || exit 125
            shift; exec timeout -k 2 "$@"' kelva-a "$work/hosts" "$case_bound" "${a_runner[@]}" "$@" > "$file" 2>&1 &
    else
        nsenter -t "${holders[$k]}" -n -u -m timeout -k 2 "$case_bound" "$other_peer" "$@" > "$file" 2>&1 &
    fi
    started_pid=$!
}

# The TCP counters of computer k: "PassiveOpens ActiveOpens".
tcp_counters() {
    local reader=(cat /proc/net/snmp)
    [ "$1" = 0 ] || reader=(nsenter -t "${holders[$1]}" -n cat /proc/net/snmp)
    "${reader[@]}" | awk '$1 == "Tcp:" { if (!seen) { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1 }
        else print $col["PassiveOpens"], $col["ActiveOpens"] }'
}

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# Waits for the pids, each at most until the try's bound; 1 when one did
# not end by itself (its timeout or this wait had to end it).
wait_cases() {
    local pid code hung=0 deadline=$((SECONDS + case_bound + 5))
    for pid in "$@"; do
        while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.02; done
        if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; hung=1; fi
        wait "$pid" 2>/dev/null
        code=$?
        if [ $code = 124 ] || [ $code = 137 ]; then hung=1; fi
    done
    return $hung
}

dashes="-------------------------------------------------------------------"
status=0
failures=0
note_failure() {
    failures=$((failures + 1))
    status=1
    if [ $failures -le 3 ]; then
        echo "FAIL: $*"
    elif [ $failures = 4 ]; then
        echo "(further failures are only counted)"
    fi
}

# What a case printed that the test compares: every line but the random
# identity and the shutdown's own (which follow the coupling, not the launch).
launch_lines() {
    tr -d '\r' < "$1" | grep -v -e '^\[msg\] localsessionid is [1-9][0-9]*$' -e '^startat ' -e '^teardown ' \
        -e '^\[msg\] Received 80 extra bytes on port [0-9]* during cleanup\.$'
}

# ------------------------------------------------------------ the pair --

# kelva-a and kelva-b share one port per try (a new one each time, so that a
# try never meets what an earlier one left). Program source 1 on both: each
# may listen. After a shutdown (the port check switched off first, as a
# host that starts up again must) each case starts up again, and each end must
# take the role that it ended with: the same end accepts both connections.
case_bound=8
[ "$mode" = native ] || case_bound=20
# Shifts in microseconds: most near 0, where the two first connects can
# both fail before either end listens, then up to 5 ms either way.
shifts=(0 0 0 100 -100 300 -300 1000 -1000 2000 -2000 3000 -3000 4000 -4000 5000 -5000)
[ -z "${TOGETHER_SHIFTS:-}" ] || read -r -a shifts <<< "$TOGETHER_SHIFTS"
both_listened=0
late_tries=0
hung=0
failed_tries=0
# One try: pair_try T SHIFT_US. Sets passive_a and passive_b.
pair_try() {
    local t=$1 shift_us=$2 port=$((5400 + $1))
    read -r passive_a0 active_a0 < <(tcp_counters 0)
    read -r passive_b0 _ < <(tcp_counters 1)
    moment=$(($(now_us) + lead_ms * 1000))
    start_case 0 "a.$t.log" loadip $port kelva-a kelva-b startat $moment init $port 1 5e-05 1.5 verify teardown $port \
        init $port 1 5e-05 1.5 teardown $port
    pid_a=$started_pid
    start_case 1 "b.$t.log" loadip $port kelva-b kelva-a startat $((moment + shift_us)) init $port 1 2e-05 2.5 \
        verify teardown $port init $port 1 2e-05 2.5 teardown $port
    pid_b=$started_pid
    if ! wait_cases "$pid_a" "$pid_b"; then hung=$((hung + 1)); fi
    read -r passive_a1 active_a1 < <(tcp_counters 0)
    read -r passive_b1 _ < <(tcp_counters 1)
    passive_a=$((passive_a1 - passive_a0)) passive_b=$((passive_b1 - passive_b0))
    active_a=$((active_a1 - active_a0))
    failures_before=$failures
    what="try $t (port $port, kelva-b started ${shift_us} us after kelva-a)"
    for computer in a b; do
        # The start-up hands back the peer's time step and initial values.
        if [ $computer = a ]; then other=kelva-b peer_values=2.5 step_hex="f1 68 e3 88 b5 f8 f4 3e"
        else other=kelva-a peer_values=1.5 step_hex="2d 43 1c eb e2 36 0a 3f"; fi
        launch_block=("[msg] Establishing connection with $other on port $port..."
            "[msg] Connection with $other on port $port successful!"
            "[msg] Finished launching connections..." "[msg] $dashes"
            "init $port = 0 peer-time-step $step_hex values $peer_values")
        printf '%s\n' "loadip $port $( [ $computer = a ] && echo kelva-a kelva-b || echo kelva-b kelva-a ) = 0" \
            "${launch_block[@]}" "verify = 0" "${launch_block[@]}" "done" > "$computer.expected"
        if ! launch_lines "$computer.$t.log" | diff -u "$computer.expected" - > "$computer.diff"; then
            note_failure "$what: kelva-$computer saw other lines than expected:"$'\n'"$(cat "$computer.diff")"
        fi
        # A case that reached the moment late (a busy machine) still has to
        # couple, so the try is checked all the same; it only does not count
        # as one started together.
        if ! grep -q "^startat [0-9]* = 0" "$computer.$t.log"; then
            late_tries=$((late_tries + 1))
            echo "note: $what: kelva-$computer started late: $(grep '^startat' "$computer.$t.log")"
        fi
    done
    # One connection per start-up, both accepted by the same end.
    if [ $passive_a != 2 ] && [ $passive_b != 2 ]; then
        note_failure "$what: not one connection for each of the two start-ups, both accepted by one end" \
            "(kelva-a accepted $passive_a, kelva-b $passive_b)"
    elif [ $((passive_a + passive_b)) != 2 ]; then
        note_failure "$what: $((passive_a + passive_b)) connections were made for two start-ups"
    fi
    # kelva-a has the lower address. When kelva-b accepted and kelva-a made
    # more than its one connect of each start-up, kelva-a's first connect
    # had failed, so it listened too: the two ends met.
    if [ $passive_b = 2 ] && [ $active_a -ge 3 ]; then both_listened=$((both_listened + 1)); fi
    [ $failures = $failures_before ] || failed_tries=$((failed_tries + 1))
    echo "try $t shift ${shift_us} us: kelva-a accepted $passive_a, kelva-b $passive_b; kelva-a connected $active_a times" \
        >> pair.summary
}

pair_started=$SECONDS
t=0
# A case under Wine reaches its first connect some tens of milliseconds
# after its start moment, a native one at once: shifted by less, the native
# end always listens first and the two never meet. So under Wine the shifts
# are taken from the lag, found first by halving: at a shift below it
# kelva-b accepts, above it kelva-a. These tries are checked like all others.
lag_us=0
if [ "$mode" = wine ]; then
    below=0 above=300000
    while [ $((above - below)) -gt 2000 ] && [ $t -lt $pair_tries ]; do
        middle=$(((below + above) / 2))
        pair_try $t $middle
        t=$((t + 1))
        if [ "$passive_b" -gt 0 ]; then below=$middle; else above=$middle; fi
    done
    lag_us=$(((below + above) / 2))
    echo "pair: kelva-a under Wine lags kelva-b by about $lag_us us; the shifts are taken from there"
fi
for ((i = 0; t < pair_tries; t++, i++)); do
    pair_try $t $((lag_us + ${shifts[$((i % ${#shifts[@]}))]}))
done
echo "pair: $pair_tries tries in $((SECONDS - pair_started)) s: $failed_tries failed, $hung hung;" \
    "both ends listened and then coupled in $both_listened"

# ------------------------------------------------------------ the ring --

# Four computers in a ring, two ports each, all started at one moment:
# kelva-a-kelva-b, kelva-b-kelva-c, kelva-c-kelva-d, kelva-d-kelva-a.
ring_started=$SECONDS
ring_hung=0
[ "$mode" = native ] || case_bound=30
for ((t = 0; t < ring_tries; t++)); do
    base=$((5600 + 10 * t))
    ring_ports=($((base + 1)) $((base + 2)) $((base + 3)) $((base + 4)))
    {
        echo "! the ring of try $t"
        for k in 0 1 2 3; do echo "${names[$k]} ${names[$(((k + 1) % 4))]} ${ring_ports[$k]}"; done
    } > "ring.$t.map"
    before=()
    for k in 0 1 2 3; do read -r passive _ < <(tcp_counters $k); before+=("$passive"); done
    moment=$(($(now_us) + lead_ms * 1000))
    ring_pids=()
    for k in 0 1 2 3; do
        # The ports of computer k, ascending: the one to its left and its own.
        mine=("${ring_ports[$(((k + 3) % 4))]}" "${ring_ports[$k]}")
        [ "${mine[0]}" -lt "${mine[1]}" ] || mine=("${mine[1]}" "${mine[0]}")
        start_case $k "ring.$t.$k.log" fileread "$work/ring.$t.map" startat $moment \
            init ${mine[0]} 1 5e-05 1.5 init ${mine[1]} 1 5e-05 1.5 teardown ${mine[0]} teardown ${mine[1]}
        ring_pids+=("$started_pid")
    done
    wait_cases "${ring_pids[@]}" || { note_failure "ring try $t: a case did not end by itself"; ring_hung=$((ring_hung + 1)); }
    made=0
    for k in 0 1 2 3; do read -r passive _ < <(tcp_counters $k); made=$((made + passive - before[k])); done
    [ $made = 4 ] || note_failure "ring try $t: $made connections were made for 4 ports"
    for k in 0 1 2 3; do
        mine=("${ring_ports[$(((k + 3) % 4))]}" "${ring_ports[$k]}")
        left=${names[$(((k + 3) % 4))]} right=${names[$(((k + 1) % 4))]}
        [ "${mine[0]}" -lt "${mine[1]}" ] || { mine=("${mine[1]}" "${mine[0]}"); swap=$left; left=$right; right=$swap; }
        printf '%s\n' "fileread $work/ring.$t.map = 0" \
            "[msg] Establishing connection with $left on port ${mine[0]}..." \
            "[msg] Connection with $left on port ${mine[0]} successful!" \
            "[msg] Establishing connection with $right on port ${mine[1]}..." \
            "[msg] Connection with $right on port ${mine[1]} successful!" \
            "[msg] Finished launching connections..." "[msg] $dashes" \
            "init ${mine[0]} = 0 peer-time-step 2d 43 1c eb e2 36 0a 3f values 1.5" \
            "init ${mine[1]} = 0 peer-time-step 2d 43 1c eb e2 36 0a 3f values 1.5" "done" > ring.expected
        if ! launch_lines "ring.$t.$k.log" | diff -u ring.expected - > ring.diff; then
            note_failure "ring try $t: ${names[$k]} saw other lines than expected:"$'\n'"$(cat ring.diff)"
        fi
    done
done
echo "ring: $ring_tries tries in $((SECONDS - ring_started)) s: $ring_hung hung"
# A machine so busy that most tries did not start together has not tested
# what this test is for.
if [ $((late_tries * 2)) -gt "$pair_tries" ]; then
    note_failure "$late_tries late starts in $pair_tries tries: the machine was too busy to start the cases together"
fi

[ $failures = 0 ] || echo "$failures failures"
if [ $status = 0 ]; then echo "launch_started_together $mode: PASS"; else echo "launch_started_together $mode: FAIL"; fi
exit $status
