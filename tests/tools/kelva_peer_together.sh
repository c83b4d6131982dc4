#!/usr/bin/env bash
# Two kelva-peers started at the same moment on one port must always couple,
# in bounded time, one the master and the other the slave: on one computer
# (the loopback) and on two computers joined by a veth pair. Each end first
# connects and, finding nobody, listens; two ends that both listen couple only
# by the launch's own rule, which kelva-peer must follow.
#
#   kelva_peer_together.sh [native|wine]
#
#   native  every kelva-peer is this build's native one
#   wine    kelva-a runs kelva-peer.exe under Wine, kelva-b the native
#           kelva-peer of the native build (exit 77, skipped, when it is not
#           built); the loopback tries run both under Wine; fewer tries,
#           since every Wine process starts slowly
#
# Computers: kelva-a is this script's own network namespace (so that Wine's
# wineserver serves it), with a host name and /etc/hosts of its own per
# process (UTS and mount namespaces); kelva-b is a namespace held open by a
# sleeping process, joined to kelva-a by a veth pair. The one-computer tries
# run on kelva-one, whose name is the loopback address.
#
# Tries (a new port each):
#   one        both on kelva-one, started at one moment (shifted by -2 to 2 ms)
#   two        kelva-a and kelva-b, started at one moment the same way
#   both-listen  kelva-a and kelva-b start while their link is down: both
#              connects fail and both ends listen, for certain; then the link
#              comes up. Without the rule both would wait for ever.
# A try couples when both kelva-peers exit 0, one says "this end is the
# master" and the other "this end is the slave", and each received the
# other's initial values. Every wait is bounded; every process is ended by
# its pid. TOGETHER_TRIES changes the number of tries of one and two.
# Exit status 0 when every try coupled, 77 when wine lacks the native build,
# 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
peer=${KELVA_PEER:-}
[ -n "$peer" ] || { echo "kelva_peer_together: KELVA_PEER names no kelva-peer" >&2; exit 2; }
mode=${1:-}
if [ -z "$mode" ]; then
    case "$peer" in *.exe) mode=wine ;; *) mode=native ;; esac
fi
case "$mode" in
    native)
        a_runner=("$peer") b_peer=$peer tries=${TOGETHER_TRIES:-30} bound=10 lead_ms=100 forced=5
        ;;
    wine)
        a_runner=(wine "$peer")
        b_peer=${NATIVE_KELVA_PEER:-}
        if [ -z "$b_peer" ] || [ ! -x "$b_peer" ]; then
            echo "kelva_peer_together: SKIPPED: the native kelva-peer '$b_peer' is not built; build the linux preset first" >&2
            exit 77
        fi
        tries=${TOGETHER_TRIES:-8} bound=40 lead_ms=1500 forced=3
        ;;
    *) echo "kelva_peer_together: unknown case '$mode' (native, wine)" >&2; exit 2 ;;
esac

# shellcheck source=../support/launch_namespace.sh
. "$root/tests/support/launch_namespace.sh"
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"
work=""  # set by in_private_namespace
in_private_namespace kelva_peer_together "${BASH_SOURCE[0]}" "$mode"

address_a=10.97.0.1 address_b=10.97.0.2
link_a="kp$$a"
printf '127.0.0.1\tlocalhost\n%s\tkelva-a\n%s\tkelva-b\n' $address_a $address_b > hosts.two
printf '127.0.0.1\tlocalhost kelva-one\n' > hosts.one

holder=""
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    [ -z "$holder" ] || kill -KILL "$holder" 2>/dev/null
    ip link del "$link_a" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail_setup() { echo "FAIL: $*"; exit 1; }

# shellcheck disable=SC2016
unshare --net --uts --mount bash -c 'hostname kelva-b && mount --bind "$1" /etc/hosts && ip link set lo up || exit 125
: > "$2"
exec sleep 900' holder "$work/hosts.two" "$work/held" > holder.log 2>&1 &
holder=$!
disown "$holder"  # ended by cleanup, without a line of the shell's
i=0
until [ -e held ]; do i=$((i + 1)); [ $i -le 100 ] || fail_setup "computer kelva-b not made"; sleep 0.05; done
ip link add "$link_a" type veth peer name eth0 netns "$holder" && ip addr add "$address_a/24" dev "$link_a" &&
    nsenter -t "$holder" -n ip addr add "$address_b/24" dev eth0 || fail_setup "cannot make the link"

# link up|down: both ends of the veth pair, and (up) until both say so.
link() {
    ip link set "$link_a" "$1" && nsenter -t "$holder" -n ip link set eth0 "$1" || fail_setup "cannot set the link $1"
    [ "$1" = up ] || return 0
    local i=0
    until ip link show dev "$link_a" | grep -q "state UP" && nsenter -t "$holder" -n ip link show dev eth0 | grep -q "state UP"; do
        i=$((i + 1)); [ $i -le 100 ] || fail_setup "the link stays down"; sleep 0.05
    done
}
link up

# start_peer WHERE FILE MOMENT_US ARGS...: kelva-peer on WHERE (one, a or b),
# in the background, output to FILE.out and FILE.err; it is exec'd once the
# system clock, which every namespace shares, reaches the moment (0: at
# once). Sets started_pid.
# shellcheck disable=SC2016
at_moment='moment=$1; shift; while [ "${EPOCHREALTIME/./}" -lt "$moment" ]; do :; done; exec "$@"'
start_peer() {
    local where=$1 file=$2 moment=$3
    shift 3
    local bounded=(timeout -k 2 "$bound")
    case "$where" in
        one)
            unshare --uts --mount bash -c 'hostname kelva-one && mount --bind "$1" /etc/hosts || exit 125
                shift; '"$at_moment" at "$work/hosts.one" "$moment" "${bounded[@]}" "${a_runner[@]}" "$@" ;;
        a)
            unshare --uts --mount bash -c 'hostname kelva-a && mount --bind "$1" /etc/hosts || exit 125
                shift; '"$at_moment" at "$work/hosts.two" "$moment" "${bounded[@]}" "${a_runner[@]}" "$@" ;;
        b)
            nsenter -t "$holder" -n -u -m bash -c "$at_moment" at "$moment" "${bounded[@]}" "$b_peer" "$@" ;;
    esac > "$file.out" 2> "$file.err" &
    started_pid=$!
    pids+=("$started_pid")
}

now_us() { echo "${EPOCHREALTIME/./}"; }

failures=0
both_listened=0
note_failure() {
    failures=$((failures + 1))
    if [ $failures -le 3 ]; then
        echo "FAIL: $*"
    elif [ $failures = 4 ]; then
        echo "(further failures are only counted)"
    fi
}

# The two ends of a try: kelva-peer X echoes, kelva-peer Y sends 3 steps of a
# constant. Their host names are each other's computer.
# args PORT HOST_OF_X HOST_OF_Y sets x_args and y_args.
args() {
    x_args=(--port "$1" --host "$2" --init 1.5 --echo --count 2 --timeout "$bound")
    y_args=(--port "$1" --host "$3" --init 2.5 --constant 7 --count 2 --steps 3 --timeout "$bound")
}

# judge_try WHAT X Y: both exited (statuses in status_x, status_y), each a
# role of its own, each with the other's initial values.
judge_try() {
    local what=$1 x=$2 y=$3
    tr -d '\r' < "$x.out" > "$x.lines"
    tr -d '\r' < "$y.out" > "$y.lines"
    if [ "$status_x" != 0 ] || [ "$status_y" != 0 ]; then
        note_failure "$what: exit statuses $status_x (echo end) and $status_y (constant end), expected 0 and 0" \
            "(124: it hung and was killed):"$'\n'"$(tail -n 5 "$x.lines" "$x.err" "$y.lines" "$y.err")"
        return
    fi
    local masters slaves
    masters=$(cat "$x.lines" "$y.lines" | grep -c ": this end is the master$")
    slaves=$(cat "$x.lines" "$y.lines" | grep -c ": this end is the slave$")
    [ "$masters" = 1 ] && [ "$slaves" = 1 ] ||
        note_failure "$what: $masters masters and $slaves slaves, expected one of each"
    grep -qx "initial values: sent 1, received 2.5" "$x.lines" ||
        note_failure "$what: the echo end did not receive 2.5 as initial value"
    grep -qx "initial values: sent 1, received 1.5" "$y.lines" ||
        note_failure "$what: the constant end did not receive 1.5 as initial value"
    grep -qx "done: 3 steps; the host closed the port" "$y.lines" ||
        note_failure "$what: the constant end did not finish its 3 steps"
    if grep -q "nobody listens" "$x.lines" && grep -q "nobody listens" "$y.lines"; then
        both_listened=$((both_listened + 1))
    fi
}

# together_try KIND T SHIFT_US: the two ends at one moment, the second shifted.
together_try() {
    local kind=$1 t=$2 shift_us=$3 port where_x where_y host_x host_y moment
    if [ "$kind" = one ]; then
        port=$((5700 + t)) where_x=one where_y=one host_x=kelva-one host_y=kelva-one
    else
        port=$((5800 + t)) where_x=a where_y=b host_x=kelva-b host_y=kelva-a
    fi
    args $port $host_x $host_y
    moment=$(($(now_us) + lead_ms * 1000))
    start_peer $where_x "$kind.$t.x" $moment "${x_args[@]}"
    local pid_x=$started_pid
    start_peer $where_y "$kind.$t.y" $((moment + shift_us)) "${y_args[@]}"
    local pid_y=$started_pid
    wait_pid "$pid_x" $((bound + 5)); status_x=$?
    wait_pid "$pid_y" $((bound + 5)); status_y=$?
    judge_try "$kind try $t (port $port, the constant end started ${shift_us} us after the echo end)" \
        "$kind.$t.x" "$kind.$t.y"
}

shifts=(0 0 0 50 -50 100 -100 200 -200 500 -500 1000 -1000 2000 -2000)
for kind in one two; do
    started=$SECONDS failures_before=$failures both_before=$both_listened
    for ((t = 0; t < tries; t++)); do together_try $kind $t "${shifts[$((t % ${#shifts[@]}))]}"; done
    echo "$kind: $tries tries in $((SECONDS - started)) s, $((failures - failures_before)) failures;" \
        "both ends listened in $((both_listened - both_before))"
done

# Both ends listen for certain: with the link down their connects fail at
# once (no route) and each listens on its own address; the link comes up
# only once both say so.
started=$SECONDS failures_before=$failures
for ((t = 0; t < forced; t++)); do
    port=$((5900 + t))
    args $port kelva-b kelva-a
    link down
    start_peer a "listen.$t.x" 0 "${x_args[@]}"
    pid_x=$started_pid
    start_peer b "listen.$t.y" 0 "${y_args[@]}"
    pid_y=$started_pid
    if ! wait_line "listen.$t.x.out" "nobody listens" "$bound" || ! wait_line "listen.$t.y.out" "nobody listens" "$bound"; then
        note_failure "both-listen try $t: not both ends listened while the link was down:"$'\n'"$(cat "listen.$t.x.out" "listen.$t.x.err" "listen.$t.y.out" "listen.$t.y.err")"
    fi
    link up
    wait_pid "$pid_x" $((bound + 5)); status_x=$?
    wait_pid "$pid_y" $((bound + 5)); status_y=$?
    judge_try "both-listen try $t (port $port)" "listen.$t.x" "listen.$t.y"
done
echo "both-listen: $forced tries in $((SECONDS - started)) s, $((failures - failures_before)) failures"

if [ $failures = 0 ]; then echo "kelva_peer_together $mode: PASS"; exit 0; fi
echo "$failures failures"
echo "kelva_peer_together $mode: FAIL"
exit 1
