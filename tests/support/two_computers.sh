#!/usr/bin/env bash
# Two "computers" on one machine, for tests that must cross a real network:
# each is a network namespace of its own with its own host name (UTS
# namespace) and its own /etc/hosts (mount namespace, bind mount), and the two
# are joined by a veth pair. Both host names resolve on both computers, so a
# program on one can reach the other by name, as across a LAN.
#
#   two_computers.sh [--timeout SECONDS] [--work DIR] NAME_A 'COMMAND_A' NAME_B 'COMMAND_B'
#
# Runs COMMAND_A (a shell command, run by sh -c in the current directory) on
# computer NAME_A and COMMAND_B on NAME_B, at the same moment: each computer
# waits until both are configured before its command starts. Inside, each
# command finds KELVA_COMPUTER (its own name, which is also its host name),
# KELVA_COMPUTER_ADDRESS, KELVA_PEER_COMPUTER and KELVA_PEER_ADDRESS.
#
# Output goes to WORK/NAME_A.log and WORK/NAME_B.log (WORK defaults to a new
# temporary directory) and is printed at the end, each line prefixed with the
# computer's name. Exit status: 0 when both commands exit 0; 1 when one fails;
# 124 when one is still running after the time limit (default 120 s), which
# also ends both; 125 when the computers cannot be set up.
#
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN) in the current network
# namespace; run it inside a private namespace of your own (for instance
# under `unshare --net`), never in the machine's own, since the veth pair is
# created here before its ends move into the two computers. Both computers'
# processes end with the script: each runs as the first process of a PID
# namespace of its own, which the kernel empties when that process dies.
set -u

limit=120
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --timeout) limit=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --) shift; break ;;
        -*) echo "two_computers: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
if [ $# -ne 4 ]; then
    echo "usage: two_computers.sh [--timeout SECONDS] [--work DIR] NAME_A 'COMMAND_A' NAME_B 'COMMAND_B'" >&2
    exit 2
fi
name_a=$1 command_a=$2 name_b=$3 command_b=$4
[ "$name_a" != "$name_b" ] || { echo "two_computers: the two computers need different names" >&2; exit 2; }

# The veth pair is made here: never on the machine's own network. A private
# namespace made for a test has no address beyond loopback; the machine's own
# has.
if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
    echo "two_computers: refusing to run in a network namespace with addresses of its own (use unshare --net)" >&2
    exit 2
fi

if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/two_computers.XXXXXX") || exit 125
else
    mkdir -p "$work" || exit 125
fi
work=$(cd "$work" && pwd)

# A subnet of the private range that nothing on a test machine uses; the
# link names are unique per run so that parallel runs in one namespace do not
# collide (15 bytes at most).
address_a=10.213.77.1
address_b=10.213.77.2
link_a="kc$$a"
link_b="kc$$b"

hosts="$work/hosts"
cat > "$hosts" <<EOF
127.0.0.1	localhost
$address_a	$name_a
$address_b	$name_b
EOF

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.2
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    ip link del "$link_a" 2>/dev/null
    rm -f "$work/ready.$name_a" "$work/ready.$name_b"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The computer's side: name, hosts, link, wait for the other, then the command.
# shellcheck disable=SC2016
computer='
name=$1 address=$2 link=$3 peer=$4 peer_address=$5 hosts=$6 work=$7 command=$8
fail() { echo "two_computers: $name: $*" >&2; exit 125; }
hostname "$name" || fail "cannot set the host name"
mount --bind "$hosts" /etc/hosts || fail "cannot bind-mount /etc/hosts"
ip link set lo up || fail "cannot bring up lo"
i=0
until ip link show dev "$link" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -le 200 ] || fail "link $link never arrived"; sleep 0.05
done
ip addr add "$address/24" dev "$link" && ip link set "$link" up || fail "cannot configure $link"
# The link is UP once both ends are; only then say ready, so that neither
# command starts (and perhaps ends, taking the link with it) before the
# other computer has seen the link work.
i=0
until ip link show dev "$link" 2>/dev/null | grep -q "state UP"; do
    i=$((i + 1)); [ $i -le 200 ] || fail "link $link stays down"; sleep 0.05
done
: > "$work/ready.$name"
i=0
until [ -e "$work/ready.$peer" ]; do
    i=$((i + 1)); [ $i -le 200 ] || fail "computer $peer never came up"; sleep 0.05
done
export KELVA_COMPUTER="$name" KELVA_COMPUTER_ADDRESS="$address" KELVA_PEER_COMPUTER="$peer" KELVA_PEER_ADDRESS="$peer_address"
exec sh -c "$command"
'

# Each computer gets a /proc of its own PID namespace, so that a program that
# looks itself up there by pid (LeakSanitizer does) finds itself.
start_computer() {
    local name=$1 address=$2 link=$3 peer=$4 peer_address=$5 command=$6
    unshare --net --uts --mount --pid --mount-proc --fork --kill-child \
        bash -c "$computer" computer "$name" "$address" "$link" "$peer" "$peer_address" "$hosts" "$work" "$command" \
        > "$work/$name.log" 2>&1 &
    pids+=($!)
}

# The namespace of a started computer, once its unshare has made it.
wait_for_namespace() {
    local pid=$1 here i=0
    here=$(readlink /proc/self/ns/net)
    while [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$here" ]; do
        i=$((i + 1)); [ $i -le 200 ] || return 1; sleep 0.02
    done
    [ -e "/proc/$pid/ns/net" ]
}

start_computer "$name_a" "$address_a" "$link_a" "$name_b" "$address_b" "$command_a"
start_computer "$name_b" "$address_b" "$link_b" "$name_a" "$address_a" "$command_b"
pid_a=${pids[0]} pid_b=${pids[1]}

if ! wait_for_namespace "$pid_a" || ! wait_for_namespace "$pid_b"; then
    echo "two_computers: the computers' namespaces were not made" >&2
    exit 125
fi
if ! ip link add "$link_a" type veth peer name "$link_b" ||
    ! ip link set "$link_a" netns "$pid_a" || ! ip link set "$link_b" netns "$pid_b"; then
    echo "two_computers: cannot join the computers with a veth pair (root needed)" >&2
    exit 125
fi

# Bounded wait for both, then their status.
deadline=$((SECONDS + limit))
status_a="" status_b=""
timed_out=false
while [ -z "$status_a" ] || [ -z "$status_b" ]; do
    if [ -z "$status_a" ] && ! kill -0 "$pid_a" 2>/dev/null; then wait "$pid_a"; status_a=$?; fi
    if [ -z "$status_b" ] && ! kill -0 "$pid_b" 2>/dev/null; then wait "$pid_b"; status_b=$?; fi
    if [ $SECONDS -ge $deadline ]; then
        timed_out=true
        break
    fi
    sleep 0.1
done
if $timed_out; then
    [ -n "$status_a" ] || echo "two_computers: $name_a still running after $limit s; ended" >&2
    [ -n "$status_b" ] || echo "two_computers: $name_b still running after $limit s; ended" >&2
    cleanup
    pids=()
fi

sed "s/^/[$name_a] /" "$work/$name_a.log"
sed "s/^/[$name_b] /" "$work/$name_b.log"
if $timed_out; then exit 124; fi
if [ "$status_a" = 125 ] || [ "$status_b" = 125 ]; then
    # A computer that could not be set up says so in its log above.
    grep -q "^two_computers: " "$work/$name_a.log" "$work/$name_b.log" && exit 125
fi
echo "two_computers: $name_a exited with $status_a, $name_b with $status_b"
[ "$status_a" = 0 ] && [ "$status_b" = 0 ]
