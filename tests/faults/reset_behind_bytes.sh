#!/usr/bin/env bash
# A peer that sends its last bytes and resets the connection at once, while
# the other end's receive waits: that receive must hand out the bytes before
# it tells of the reset, whichever kind of receive it is. Under Wine such a
# receive was now and then told the reset first, with the bytes unread, and
# a case whose peer crashed lost the peer's last array; the two arriving
# together is a matter of timing, so many rounds.
#
#   reset_behind_bytes.sh native|wine
#
# RESET_RECEIVER: the receiving program (tests/faults/reset_receiver.cpp),
# run under Wine in mode wine; the peer is this script (bash's /dev/tcp),
# native in both modes. RESET_ROUNDS (default 100) rounds per kind of
# receive. Runs in a network namespace of its own; exit 0 when every round
# held, 77 when the program is not built.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:-}
case "$mode" in
    native) wine_needed=false ;;
    wine) wine_needed=true ;;
    *) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac

# shellcheck source=../support/test_namespace.sh
. "$root/tests/support/test_namespace.sh"
enter_test_namespace reset_behind_bytes RESET_TEST_IN_NAMESPACE "$wine_needed" "${BASH_SOURCE[0]}" "$@"
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"

receiver=${RESET_RECEIVER:-}
[ -f "$receiver" ] || { echo "reset_behind_bytes: '$receiver' is not built" >&2; exit 77; }
rounds=${RESET_ROUNDS:-100}
port=24500
log=$(mktemp)
started=()  # every pid this script started, killed on exit
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -f "$log"
}
trap cleanup EXIT

if $wine_needed; then
    wine "$receiver" "$port" "$rounds" > "$log" 2>&1 &
else
    "$receiver" "$port" "$rounds" > "$log" 2>&1 &
fi
rpid=$!
started+=("$rpid")
if ! wait_line "$log" '^LISTENING' 60; then
    echo "FAIL reset_behind_bytes: the receiver never listened"
    cat "$log"
    exit 1
fi

# One connection per round: read 64 of the receiver's 65 bytes (the one left
# unread makes the close a reset), give its receive time to wait, then the
# 2048 bytes and the close in one go.
peer_rounds() {
    local k last
    printf -v last '%2048s' ''
    for ((k = 0; k < 3 * rounds; ++k)); do
        exec 3<> "/dev/tcp/127.0.0.1/$port" || { echo "FAIL reset_behind_bytes: round $k: no connection"; return 1; }
        read -r -N 64 -t 20 -u 3 || { echo "FAIL reset_behind_bytes: round $k: the receiver's bytes never came"; return 1; }
        sleep 0.02
        printf '%s' "$last" >&3
        exec 3>&-
    done
}
peer_rounds &
ppid=$!
started+=("$ppid")
wait_pid "$ppid" 120
pstatus=$?
wait_pid "$rpid" 60
rstatus=$?
cat "$log"
[ "$pstatus" = 0 ] || echo "FAIL reset_behind_bytes: the peer ended with status $pstatus"
[ "$rstatus" = 0 ] || echo "FAIL reset_behind_bytes: the receiver ended with status $rstatus"
[ "$pstatus" = 0 ] && [ "$rstatus" = 0 ] && grep -q '^PASS reset_receiver' "$log"
