#!/usr/bin/env bash
# The Wireshark dissector (tools/wireshark/kelvaplus.lua) on real couplings:
# each scenario captures the loopback of a private network namespace with
# tcpdump while the coupled cases run, decodes the capture with tshark and the
# dissector, and checks the decoded fields against what the cases sent
# (check_capture.py).
#
#   dissector_test.sh SCENARIO
#
#   example     the two heat_case cases: handshake, initial values, 402 arrays
#               of one value, one run-count message and one closing message
#               each way
#   later-text  coupling_host later-text: texts each way (one of them empty),
#               initial values left on the socket, arrays of 1, 7 and 300
#   run-count   coupling_host run-count, A - B - C: the run counts each case
#               announces, in order
#   shutdown    coupling_host shutdown: one closing message per direction and
#               port, 500-value arrays that no one reads
#   crafted     a capture written byte by byte (crafted_capture.py): values and
#               messages that TCP splits, nine markers that are data, a
#               stream that ends inside a value; and three connections
#               that end: the two without the closing message (FIN, RST) are
#               marked, the one with it is not
#
# Environment (CTest sets it): HEAT_CASE, COUPLING_HOST, DISSECTOR.
# tshark and tcpdump are installed (Debian packages) when missing and this
# runs as root. Exit status 0 passed, 1 failed, 77 skipped (no programs or
# no tools).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
scenario=${1:-}
case "$scenario" in
    example | later-text | run-count | shutdown | crafted) ;;
    *) echo "dissector_test: unknown scenario '$scenario'" >&2; exit 2 ;;
esac
dissector=${DISSECTOR:-$root/tools/wireshark/kelvaplus.lua}

if [ "${DISSECTOR_TEST_IN_NAMESPACE:-}" != 1 ]; then
    missing=()
    command -v tshark >/dev/null || missing+=(tshark)
    command -v tcpdump >/dev/null || missing+=(tcpdump)
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" != 0 ]; then
            echo "dissector_test: ${missing[*]} missing, and only root can install them; skipped" >&2
            exit 77
        fi
        echo "dissector_test: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
            { apt-get update -qq && apt-get install -y -qq "${missing[@]}"; } || exit 1
    fi
    export DISSECTOR_TEST_IN_NAMESPACE=1
    exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
fi

# -------------------------------------------------------- in the namespace --

ip link set lo up 2>/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kelva-dissector.XXXXXX") || exit 1
pids=()
capture_pid=""
cleanup() {
    for pid in "${pids[@]}" $capture_pid; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# tcpdump drops its privileges to the tcpdump user: the file's directory must
# take its writes.
chmod 777 "$work"

programs=()
case "$scenario" in
    example) programs=("${HEAT_CASE:-}") ;;
    crafted) ;;
    *) programs=("${COUPLING_HOST:-}") ;;
esac
for program in "${programs[@]}"; do
    if [ -z "$program" ] || [ ! -x "$program" ]; then
        echo "dissector_test: the program '$program' is not built; skipped" >&2
        exit 77
    fi
done

# Starts tcpdump on the loopback and waits until it captures. Immediate mode
# and a large buffer: a coupling sends thousands of small segments in a
# fraction of a second, and none may be lost. In immediate mode every slot of
# the kernel's ring is as large as the snapshot length, so the length is the
# largest loopback segment (64 KiB and the headers), not tcpdump's 256 KiB
# default, which would leave room for only a few hundred segments.
start_capture() {
    tcpdump -i lo -B 65536 --immediate-mode -U -s 65600 -w "$work/capture.pcap" tcp >"$work/tcpdump.log" 2>&1 &
    capture_pid=$!
    for _ in $(seq 100); do
        grep -q "listening on" "$work/tcpdump.log" && return 0
        sleep 0.1
    done
    echo "dissector_test: tcpdump did not start:" >&2
    cat "$work/tcpdump.log" >&2
    exit 1
}

stop_capture() {
    sleep 1  # the last segments reach the capture
    kill -INT "$capture_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$capture_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$capture_pid" 2>/dev/null
    wait "$capture_pid" 2>/dev/null
    capture_pid=""
    if grep -q "[1-9][0-9]* packets dropped by kernel" "$work/tcpdump.log"; then
        echo "dissector_test: the capture lost packets:" >&2
        cat "$work/tcpdump.log" >&2
        return 1
    fi
}

# run NAME COMMAND...: one case in the background, output in NAME.log.
run() {
    local name=$1
    shift
    "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
}

# Waits for every case (at most 120 s), ends an overrunning one by its pid.
wait_cases() {
    local status=0 deadline=$((SECONDS + 120)) pid
    for pid in "${pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then
            echo "dissector_test: case $pid still running after 120 s; ending it" >&2
            kill -KILL "$pid" 2>/dev/null
        fi
        wait "$pid" || status=1
    done
    pids=()
    if [ $status != 0 ]; then
        for log in "$work"/*.log; do echo "--- $log"; tail -20 "$log"; done >&2
        echo "dissector_test: a case failed; nothing to check" >&2
        exit 1
    fi
}

# The decoded fields, one line per packet that the dissector decoded. tshark
# as root warns that it runs as root; that line goes to stderr with the rest.
decode() {
    local port=$1
    shift
    tshark -r "$work/capture.pcap" -X lua_script:"$dissector" -d "tcp.port==$port,kelvaplus" "$@" \
        -Y "kelvaplus && tcp.port==$port" -T fields -E separator=/t -E occurrence=a -E aggregator=";" \
        -e tcp.stream -e tcp.srcport -e tcp.dstport -e kelvaplus.time_step -e kelvaplus.identity \
        -e kelvaplus.program_source -e kelvaplus.initial_value -e kelvaplus.text_length -e kelvaplus.text \
        -e kelvaplus.array -e kelvaplus.value -e kelvaplus.run_count -e kelvaplus.closing -e kelvaplus.unplaced \
        2>"$work/tshark-$port.err"
}

if [ "$scenario" = crafted ]; then
    python3 "$here/crafted_capture.py" write "$work/capture.pcap" || exit 1
    decode 5000 >"$work/fields.txt"
    python3 "$here/crafted_capture.py" check "$work/fields.txt" || { cat "$work/tshark-5000.err" >&2; exit 1; }
    python3 "$here/crafted_capture.py" write-ends "$work/ends.pcap" || exit 1
    tshark -r "$work/ends.pcap" -X lua_script:"$dissector" -d "tcp.port==5000,kelvaplus" \
        -Y "kelvaplus.ended_unannounced" -T fields -E separator=/t -e tcp.srcport -e kelvaplus.ended_unannounced \
        >"$work/ends.txt" 2>"$work/tshark-ends.err"
    python3 "$here/crafted_capture.py" check-ends "$work/ends.txt" || { cat "$work/tshark-ends.err" >&2; exit 1; }
    echo "dissector_test: crafted passed"
    exit 0
fi

# A machine busy with other work can leave tcpdump behind, which the kernel
# then counts as dropped packets: such a capture proves nothing either way,
# so the coupling runs again, at most three times, until one is whole.
for attempt in 1 2 3; do
start_capture
case "$scenario" in
    example)
        ports=5000
        run A "$HEAT_CASE" A
        run B "$HEAT_CASE" B
        ;;
    later-text)
        ports=5001,5002,5003
        run A "$COUPLING_HOST" --scenario later-text --role A --ports $ports --steps 20
        run B "$COUPLING_HOST" --scenario later-text --role B --ports $ports --steps 20
        ;;
    run-count)
        ports=5001,5002
        run A "$COUPLING_HOST" --scenario run-count --role A --ports $ports
        run B "$COUPLING_HOST" --scenario run-count --role B --ports $ports
        run C "$COUPLING_HOST" --scenario run-count --role C --ports $ports
        ;;
    shutdown)
        ports=5001,5002,5003
        run A "$COUPLING_HOST" --scenario shutdown --role A --ports $ports --steps 10
        run B "$COUPLING_HOST" --scenario shutdown --role B --ports $ports --steps 10
        ;;
esac
wait_cases
stop_capture && break
if [ $attempt = 3 ]; then
    echo "dissector_test: every capture lost packets" >&2
    exit 1
fi
echo "dissector_test: capturing again (attempt $((attempt + 1)))" >&2
done

status=0
IFS=, read -r -a port_list <<<"$ports"
for port in "${port_list[@]}"; do
    # The arrays' sizes are known to the test, not to the wire: told to the
    # dissector as its preference, so that arrays that TCP joins are still
    # counted one by one.
    per_step=""
    case "$scenario:$port" in
        example:*) per_step=1 ;;
        later-text:5001) per_step=1 ;;
        later-text:5002) per_step=7 ;;
        later-text:5003) per_step=300 ;;
        run-count:*) per_step=1 ;;
        shutdown:5003) per_step=500 ;;
        shutdown:*) per_step=4 ;;
    esac
    decode "$port" -o "kelvaplus.array_count:$per_step" >"$work/fields-$port.txt"
    if ! [ -s "$work/fields-$port.txt" ]; then
        echo "dissector_test: tshark decoded nothing on port $port:" >&2
        cat "$work/tshark-$port.err" >&2
        status=1
        continue
    fi
    python3 "$here/check_capture.py" "$scenario" "$port" "$work/fields-$port.txt" || status=1
done
[ $status = 0 ] && echo "dissector_test: $scenario passed"
exit $status
