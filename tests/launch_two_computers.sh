#!/usr/bin/env bash
# Launch tests across two computers: kelva-a is this script's own network
# namespace, kelva-b a namespace of its own, joined by a veth pair; each has
# its own host name (UTS namespace) and its own /etc/hosts (mount namespace,
# bind mount) that names both. One mapping file serves both, as a site would
# share it; the host filter of each keeps only its own lines, and each end
# that listens binds to its own computer's address. Each case also adds one
# line of its own, naming itself as 127.0.0.1 (kelva-a) or as localhost in
# other letters (kelva-b): only the substitution by the computer's own
# address text or host name makes those lines local.
#
# Before kelva-b's real case starts, a stranger connects to kelva-a's
# listener from an address of kelva-b's link that the mapping does not name
# (10.99.0.3): kelva-a refuses it with a line that names it and goes on
# accepting, then takes the real case from 10.99.0.2.
#
#   launch_two_computers.sh [native|wine]
#
#   native  both cases are native launch_peer programs
#   wine    kelva-a runs launch_peer.exe under Wine (its wineserver in this
#           namespace), kelva-b the native launch_peer of the native build
#
# LAUNCH_PEER names this build's helper; LAUNCH_NATIVE_PEER the native one
# for the wine case (exit 77, skipped, when it is not built). The script
# makes its own private network namespace first (through scripts/netns-run.sh
# when Wine needs a wineserver there). Every wait is bounded and every
# process it started is ended by its pid; the veth pair goes with it.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peer=${LAUNCH_PEER:-}
[ -n "$peer" ] || { echo "launch_two_computers: LAUNCH_PEER names no helper program" >&2; exit 2; }
mode=${1:-}
if [ -z "$mode" ]; then
    case "$peer" in *.exe) mode=wine ;; *) mode=native ;; esac
fi
case "$mode" in
    native) a_runner=("$peer") b_peer=$peer ;;
    wine)
        a_runner=(wine "$peer")
        b_peer=${LAUNCH_NATIVE_PEER:-}
        if [ -z "$b_peer" ] || [ ! -x "$b_peer" ]; then
            echo "launch_two_computers: SKIPPED: the native helper '$b_peer' is not built; build the linux preset first" >&2
            exit 77
        fi
        ;;
    *) echo "launch_two_computers: unknown case '$mode' (native, wine)" >&2; exit 2 ;;
esac

# shellcheck source=support/launch_namespace.sh
. "$here/support/launch_namespace.sh"
in_private_namespace launch_two_computers "${BASH_SOURCE[0]}" "$mode"

address_a=10.99.0.1
address_b=10.99.0.2
address_stranger=10.99.0.3
link_a="la$$"
link_b="lb$$"
port1=5170
port2=5171
port3=5172

cat > hosts <<EOF
127.0.0.1	localhost
$address_a	kelva-a
$address_b	kelva-b
EOF
# Both orders of a line, a colon before a port, and a line for two other
# computers that neither case keeps.
cat > network.map <<EOF
! Kelva Plus Computer/Socket Mapping of the two-computer launch
kelva-a   kelva-b   $port1
kelva-b kelva-a:$port2
kelva-c kelva-d $((port3 + 1))
EOF

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    ip link del "$link_a" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# until_file FILE TENTHS: waits for a file, at most TENTHS tenths of a second.
# shellcheck disable=SC2016
until_file='until_file() { local i=0; until [ -e "$1" ]; do i=$((i + 1)); [ $i -le "$2" ] || return 1; sleep 0.1; done; }'
eval "$until_file"

# kelva-b: its own network, host name and hosts file. It first lets the
# stranger connect from the second address (the source that its route
# prefers), then runs the real case from its first address. Program source 2:
# kelva-b only connects, so that the two ends never both listen.
# shellcheck disable=SC2016
computer_b='
eval "$1"; shift
work=$1 link=$2 peer=$3
fail() { echo "kelva-b: $*"; exit 125; }
hostname kelva-b && mount --bind "$work/hosts" /etc/hosts && ip link set lo up || fail "cannot set up the computer"
: > "$work/b.started"
i=0
until ip link show dev "$link" >/dev/null 2>&1; do i=$((i + 1)); [ $i -le 100 ] || fail "no link"; sleep 0.1; done
ip addr add 10.99.0.2/24 dev "$link" && ip addr add 10.99.0.3/24 dev "$link" && ip link set "$link" up ||
    fail "cannot configure $link"
: > "$work/b.ready"
until_file "$work/a.listens" 600 || fail "kelva-a never listened"
ip route replace 10.99.0.0/24 dev "$link" src 10.99.0.3 || fail "cannot route from 10.99.0.3"
timeout -k 5 20 "$peer" loadip 5170 kelva-b kelva-a init 5170 2 1e-05 9.5 > "$work/stranger.log" 2>&1
echo "stranger exit status $?" >> "$work/stranger.log"
ip route replace 10.99.0.0/24 dev "$link" src 10.99.0.2 || fail "cannot route from 10.99.0.2"
exec timeout -k 5 60 "$peer" fileread network.map loadip 5172 KELVA-A LocalHost init 5170 2 2e-05 7.5 \
    init 5171 2 2e-05 8.5 init 5172 2 2e-05 9.5 verify teardown 5170 teardown 5171 teardown 5172
'

echo "== $mode: kelva-a ($address_a) and kelva-b ($address_b), ports $port1, $port2 and $port3"
unshare --net --uts --mount bash -c "$computer_b" kelva-b "$until_file" "$work" "$link_b" "$b_peer" > b.log 2>&1 &
pid_b=$!
pids+=("$pid_b")
status=0
if ! until_file b.started 100; then
    echo "FAIL: kelva-b did not start"
    cat b.log
    exit 1
fi
# unshare has made kelva-b's namespaces once its shell runs; the kernel finds
# the process by its pid in this PID namespace (no look into /proc, which
# shows the machine's PIDs here).
if ! ip link add "$link_a" type veth peer name "$link_b" netns "$pid_b" ||
    ! ip addr add "$address_a/24" dev "$link_a" || ! ip link set "$link_a" up; then
    echo "FAIL: cannot join the computers with a veth pair"
    exit 1
fi
until_file b.ready 100 || { echo "FAIL: kelva-b was not configured"; cat b.log; exit 1; }

# kelva-a: this network, a host name and hosts file of its own.
unshare --uts --mount bash -c '
    hostname kelva-a && mount --bind "$1/hosts" /etc/hosts || exit 125
    shift
    exec timeout -k 5 60 "$@"' kelva-a "$work" "${a_runner[@]}" fileread network.map loadip $port3 127.0.0.1 kelva-b \
    init $port1 1 5e-05 1.5 init $port2 1 5e-05 2.5 init $port3 1 5e-05 3.5 verify \
    teardown $port1 teardown $port2 teardown $port3 > a.log 2>&1 &
pid_a=$!
pids+=("$pid_a")

# kelva-a listens on its own address, not on any address: the entry of
# /proc/net/tcp names 10.99.0.1 (little-endian hex) and the port, state LISTEN.
listening=$(printf '0100630A:%04X' $port1)
deadline=$((SECONDS + 60))
until awk -v a="$listening" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid_a" 2>/dev/null; then
        echo "FAIL: kelva-a does not listen on $address_a:$port1"
        cat /proc/net/tcp
        status=1
        break
    fi
    sleep 0.1
done
: > a.listens

for pid in "$pid_a" "$pid_b"; do
    deadline=$((SECONDS + 90))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: pid $pid still running after 90 s; killing it"
        kill -KILL "$pid" 2>/dev/null
        status=1
    fi
    wait "$pid" 2>/dev/null
done

dashes="-------------------------------------------------------------------"
cat > a.expected <<EOF
fileread network.map = 0
loadip $port3 127.0.0.1 kelva-b = 0
[msg] Establishing connection with kelva-b on port $port1...
[msg] Refused a connection from $address_stranger on port $port1: the mapping names the computer $address_b for this port.
[msg] Connection with kelva-b on port $port1 successful!
[msg] Establishing connection with kelva-b on port $port2...
[msg] Connection with kelva-b on port $port2 successful!
[msg] Establishing connection with kelva-b on port $port3...
[msg] Connection with kelva-b on port $port3 successful!
[msg] Finished launching connections...
[msg] $dashes
init $port1 = 0 peer-time-step f1 68 e3 88 b5 f8 f4 3e values 7.5
init $port2 = 0 peer-time-step f1 68 e3 88 b5 f8 f4 3e values 8.5
init $port3 = 0 peer-time-step f1 68 e3 88 b5 f8 f4 3e values 9.5
verify = 0
teardown $port1 = 1
teardown $port2 = 2
[msg] Received 80 extra bytes on port $port1 during cleanup.
[msg] Received 80 extra bytes on port $port2 during cleanup.
[msg] Received 80 extra bytes on port $port3 during cleanup.
teardown $port3 = 0
done
EOF
cat > b.expected <<EOF
fileread network.map = 0
loadip $port3 KELVA-A LocalHost = 0
[msg] Establishing connection with kelva-a on port $port1...
[msg] Connection with kelva-a on port $port1 successful!
[msg] Establishing connection with kelva-a on port $port2...
[msg] Connection with kelva-a on port $port2 successful!
[msg] Establishing connection with KELVA-A on port $port3...
[msg] Connection with KELVA-A on port $port3 successful!
[msg] Finished launching connections...
[msg] $dashes
init $port1 = 0 peer-time-step 2d 43 1c eb e2 36 0a 3f values 1.5
init $port2 = 0 peer-time-step 2d 43 1c eb e2 36 0a 3f values 2.5
init $port3 = 0 peer-time-step 2d 43 1c eb e2 36 0a 3f values 3.5
verify = 0
teardown $port1 = 1
teardown $port2 = 2
[msg] Received 80 extra bytes on port $port1 during cleanup.
[msg] Received 80 extra bytes on port $port2 during cleanup.
[msg] Received 80 extra bytes on port $port3 during cleanup.
teardown $port3 = 0
done
EOF
# Carriage returns of a Windows program and the random identity line go; so
# do kelva-b's further connect attempts on the second port, which it makes
# when it gets there before kelva-a listens (it connects only).
tr -d '\r' < a.log | grep -v '^\[msg\] localsessionid is [1-9][0-9]*$' > a.seen
tr -d '\r' < b.log | grep -v '^\[msg\] localsessionid is [1-9][0-9]*$' |
    grep -v -i "^\[msg\] Establishing connection with kelva-a on port 517[12], attempt [2-9]\.\.\.$" > b.seen
for computer in a b; do
    if ! diff -u "$computer.expected" "$computer.seen"; then
        echo "FAIL: kelva-$computer saw other lines than expected; all it printed:"
        cat "$computer.log"
        status=1
    fi
    if [ "$(tr -d '\r' < $computer.log | grep -c '^\[msg\] localsessionid is [1-9][0-9]*$')" != 1 ]; then
        echo "FAIL: kelva-$computer did not print its identity once"
        status=1
    fi
done
# The stranger reached kelva-a's listener (its handshake then finds the
# connection closed; what it does afterwards is its own affair).
if ! grep -q '^\[msg\] Connection with kelva-a on port 5170 successful!' stranger.log; then
    echo "FAIL: the stranger never connected; it printed:"
    cat stranger.log
    status=1
fi

if [ $status = 0 ]; then echo "launch_two_computers $mode: PASS"; else echo "launch_two_computers $mode: FAIL"; fi
exit $status
