#!/usr/bin/env bash
# Launch tests with two cases on one computer, each a launch_peer process
# (tests/programs/launch_peer.cpp) that prints what its host sees:
#
#   roles      both map "localhost localhost PORT": the first to start finds
#              nobody, listens and becomes the master; the second connects and
#              becomes the slave. Both report success and hand their host the
#              other's time step and initial values; then, after the immediate
#              shutdown of the bookkeeping, a second launch in the same
#              processes: the master accepts on the listener it kept, the
#              slave connects once.
#   no-address (native only) the local host name resolves to no IPv4
#              address: a line that names another computer is refused
#              (255) with the error; lines that name this computer only
#              are kept on the loopback, and two cases couple on it.
#
#   launch_one_computer.sh [CASE...]     (default: every case of this build)
#
# LAUNCH_PEER names the helper: launch_peer natively, launch_peer.exe in the
# Windows build, which runs under Wine. The script makes a private network
# namespace for itself (under Wine one where a wineserver runs, through
# scripts/netns-run.sh). Every wait is bounded; every process it starts is
# ended by its pid. Exit status 0 when every case passed, 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
peer=${LAUNCH_PEER:-}
[ -n "$peer" ] || { echo "launch_one_computer: LAUNCH_PEER names no helper program" >&2; exit 2; }
case "$peer" in
    *.exe) runner=(wine "$peer") wine=true ;;
    *) runner=("$peer") wine=false ;;
esac

if [ "${LAUNCH_TEST_IN_NAMESPACE:-}" != 1 ]; then
    export LAUNCH_TEST_IN_NAMESPACE=1
    if $wine; then
        exec sh "$root/scripts/netns-run.sh" --emulator bash -- "${BASH_SOURCE[0]}" "$@"
    fi
    exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
fi
# Never on the machine's own network: this script listens on fixed ports.
# A namespace of our own has no address but loopback yet.
if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
    echo "launch_one_computer: refusing to run in the machine's own network namespace" >&2
    exit 2
fi

cases=("$@")
if [ ${#cases[@]} = 0 ]; then
    cases=(roles)
    $wine || cases+=(no-address)
fi

work=$PWD/launch_one_computer
rm -rf "$work"
mkdir -p "$work"

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start LOG ARGS...: one launch_peer in the background, bounded to 60 s.
start() {
    local log=$1
    shift
    timeout -k 5 60 "${runner[@]}" "$@" > "$log" 2>&1 &
    pids+=($!)
}

# wait_for PID LIMIT: until the process ends; kills it by pid after LIMIT s.
wait_for() {
    local pid=$1 deadline=$((SECONDS + $2))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: pid $pid still running after $2 s; killing it"
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
}

# wait_listening PORT LIMIT: until something listens on the port here (a
# Windows listener too: Wine's sockets are the system's).
wait_listening() {
    local hex deadline=$((SECONDS + $2))
    hex=$(printf ':%04X$' "$1")
    while [ $SECONDS -lt $deadline ]; do
        awk -v p="$hex" '$2 ~ p && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
        sleep 0.1
    done
    echo "FAIL: nothing listens on port $1 after $2 s"
    return 1
}

# The log as the checks read it: no carriage returns (a Windows program
# writes its lines with them), no identity line (its value is random; it is
# checked on its own).
normalised() {
    tr -d '\r' < "$1" | grep -v '^\[msg\] localsessionid is '
}

# same_as EXPECTED LOG NAME: the normalised log must equal the expected lines.
same_as() {
    if ! diff -u "$1" <(normalised "$2") > "$2.diff"; then
        echo "FAIL: $3 saw other lines than expected:"
        cat "$2.diff"
        echo "--- everything $3 printed:"
        cat "$2"
        return 1
    fi
}

# identity_line LOG NAME: exactly one positive identity, chosen by the first launch.
identity_line() {
    local count
    count=$(tr -d '\r' < "$1" | grep -c '^\[msg\] localsessionid is [1-9][0-9]*$')
    if [ "$count" != 1 ]; then
        echo "FAIL: $2 printed $count identity lines (one wanted)"
        cat "$1"
        return 1
    fi
}

host=$(hostname)
step_a_hex="2d 43 1c eb e2 36 0a 3f"  # 5e-05
step_b_hex="f1 68 e3 88 b5 f8 f4 3e"  # 2e-05
dashes="-------------------------------------------------------------------"

case_roles() {
    local port=5150 dir=$work/roles ok=0
    mkdir -p "$dir"
    echo "== roles: two ends of port $port on $host"
    start "$dir/A.log" loadip $port localhost localhost init $port 1 5e-05 1.5,2.5 verify \
        teardown -1 init $port 1 5e-05 1.5,2.5 teardown $port
    local pid_a=${pids[-1]}
    # B starts only once A listens: two ends that both found nobody would
    # both listen, each waiting for the other without end.
    wait_listening $port 30 || ok=1
    start "$dir/B.log" loadip $port localhost localhost init $port 1 2e-05 7.5,8.5 verify \
        teardown -1 init $port 1 2e-05 7.5,8.5 teardown $port
    local pid_b=${pids[-1]}
    wait_for "$pid_a" 60
    wait_for "$pid_b" 60

    local end peer_values peer_hex
    for end in A B; do
        if [ $end = A ]; then peer_values="7.5 8.5" peer_hex=$step_b_hex; else peer_values="1.5 2.5" peer_hex=$step_a_hex; fi
        # Neither end reads the port, so the peer's closing message always
        # reaches the drain of the last shutdown call.
        cat > "$dir/$end.expected" <<EXPECTED
loadip $port localhost localhost = 0
[msg] Establishing connection with $host on port $port...
[msg] Connection with $host on port $port successful!
[msg] Finished launching connections...
[msg] $dashes
init $port = 0 peer-time-step $peer_hex values $peer_values
verify = 0
teardown -1 = 0
[msg] Establishing connection with $host on port $port...
[msg] Connection with $host on port $port successful!
[msg] Finished launching connections...
[msg] $dashes
init $port = 0 peer-time-step $peer_hex values $peer_values
[msg] Received 80 extra bytes on port $port during cleanup.
teardown $port = 0
done
EXPECTED
        same_as "$dir/$end.expected" "$dir/$end.log" "$end" || ok=1
        identity_line "$dir/$end.log" "$end" || ok=1
    done
    return $ok
}

case_no_address() {
    local dir=$work/no-address ok=0
    mkdir -p "$dir"
    echo "== no-address: a local host name that resolves to nothing"
    printf '127.0.0.1\tlocalhost\n' > "$dir/hosts"
    printf 'hosts: files\n' > "$dir/nsswitch.conf"
    # A computer of its own: host name, hosts file and name service order.
    # In it: one case whose map also names another computer (refused with
    # the error), then two cases that couple on port 5162, whose lines name
    # this computer only: the loopback serves them.
    cat > "$dir/inside.sh" <<'INSIDE'
hostname kelva-nowhere && mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf || exit 125
dir=$1
shift
timeout -k 5 30 "$@" loadip 5160 localhost localhost loadip 5161 localhost beta verify > "$dir/A.log" 2>&1
timeout -k 5 60 "$@" loadip 5162 localhost localhost init 5162 1 5e-05 1.5,2.5 teardown 5162 > "$dir/B.log" 2>&1 &
b=$!
deadline=$((SECONDS + 30))
until awk '$2 ~ /:142A$/ && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp || [ $SECONDS -ge $deadline ]; do sleep 0.1; done
timeout -k 5 60 "$@" loadip 5162 127.0.0.1 LOCALHOST init 5162 1 2e-05 7.5,8.5 teardown 5162 > "$dir/C.log" 2>&1
wait $b
INSIDE
    unshare --uts --mount bash "$dir/inside.sh" "$dir" "${runner[@]}"
    local pointer="[msg] ERROR: Check Runtime Messages for Kelva Plus error details."
    cat > "$dir/A.expected" <<EXPECTED
[msg] The local host name kelva-nowhere has no IPv4 address: port 5160, whose mapping line names this computer only, is coupled on the loopback address 127.0.0.1.
loadip 5160 localhost localhost = 0
$pointer
[msg] *** ERROR in Kelva Plus: The local host name kelva-nowhere has no IPv4 address: Looking up the local host name : Host not found
loadip 5161 localhost beta = 255
$pointer
[msg] *** ERROR in Kelva Plus: These Kelva Plus port(s) successfully connected to the remote case but are missing a local component to communicate with:\r\n5160 
verify = -1
done
EXPECTED
    same_as "$dir/A.expected" "$dir/A.log" "the case whose map names another computer" || ok=1
    local end loadip peer_values peer_hex
    for end in B C; do
        if [ $end = B ]; then
            loadip="loadip 5162 localhost localhost" peer_values="7.5 8.5" peer_hex=$step_b_hex
        else
            loadip="loadip 5162 127.0.0.1 LOCALHOST" peer_values="1.5 2.5" peer_hex=$step_a_hex
        fi
        cat > "$dir/$end.expected" <<EXPECTED
[msg] The local host name kelva-nowhere has no IPv4 address: port 5162, whose mapping line names this computer only, is coupled on the loopback address 127.0.0.1.
$loadip = 0
[msg] Establishing connection with 127.0.0.1 on port 5162...
[msg] Connection with 127.0.0.1 on port 5162 successful!
[msg] Finished launching connections...
[msg] $dashes
init 5162 = 0 peer-time-step $peer_hex values $peer_values
[msg] Received 80 extra bytes on port 5162 during cleanup.
teardown 5162 = 0
done
EXPECTED
        same_as "$dir/$end.expected" "$dir/$end.log" "loopback case $end" || ok=1
    done
    return $ok
}

status=0
for name in "${cases[@]}"; do
    case "$name" in
        roles) case_roles || status=1 ;;
        no-address) case_no_address || status=1 ;;
        *) echo "launch_one_computer: unknown case '$name'" >&2; status=1 ;;
    esac
done
if [ $status = 0 ]; then echo "launch_one_computer: PASS"; else echo "launch_one_computer: FAIL"; fi
exit $status
