#!/usr/bin/env bash
# kelva-fmu run on the test FMUs of tests/fmu/ (built into FMU_DIR), in a
# private network namespace that this script makes for itself. One table:
# each row runs kelva-fmu run once, alone or with kelva-peer as the other
# case on port 5000, and expects an exit status, a line of its output (the
# exact words of the message), and, always, no temporary folder left behind
# (TMPDIR is a folder of this script's, empty after every row) and nothing
# left running. Then the rows that need more than one line:
#   values     a run against kelva-peer sending 300 K: every temperature that
#              kelva-peer logged is the example's Euler step, bit for bit
#              (awk computes the same double operations), also with --set
#   progress   the progress line on a terminal (script gives one), none in a
#              pipe, none with --quiet
#   initial-reset  a peer that resets during the initial values: the
#              library ends the process (status 1), the folder goes with it
#   interrupt  SIGTERM while the start-up waits for a peer: status 143, the
#              temporary folder removed
#
# Environment (CTest sets it, see tests/fmu/CMakeLists.txt):
#   KELVA_FMU, KELVA_PEER   the tools;  FMU_DIR   the test FMUs
# Exit status 0 when every row passed, 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${KELVA_FMU:-}
peer=${KELVA_PEER:-}
fmus=${FMU_DIR:-}
[ -x "$tool" ] && [ -x "$peer" ] && [ -d "$fmus" ] ||
    { echo "kelva_fmu_run_test: KELVA_FMU, KELVA_PEER and FMU_DIR must name the tools and the FMUs" >&2; exit 2; }

if [ "${KELVA_FMU_RUN_TEST_IN_NAMESPACE:-}" != 1 ]; then
    export KELVA_FMU_RUN_TEST_IN_NAMESPACE=1
    exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
fi
# Never on the machine's own network: this script listens on port 5000.
if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
    echo "kelva_fmu_run_test: refusing to run in the machine's own network namespace" >&2
    exit 2
fi
ip link set lo up 2>/dev/null
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"

work=$PWD/kelva_fmu_run
rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
printf 'this is text, not a zip\n' >"$work/text.fmu"

# nothing_left ROW: the temporary folder is empty and no kelva-fmu runs.
nothing_left() {
    local left
    left=$(ls -A "$TMPDIR")
    [ -z "$left" ] || { fail "$1: left in TMPDIR: $left"; rm -rf "${TMPDIR:?}"/*; }
    if pgrep -f "^$tool " >/dev/null; then
        fail "$1: a kelva-fmu run is still running"
    fi
}

# ---------------------------------------------------------------- table --
# NAME | FMU (in FMU_DIR, or a path) | OPTIONS | PEER (kelva-peer options, or -) |
# STATUS | LINE that the output must hold; kelva-peer must end with 0, except
# in peer-closes, where it says that the host went on after its last step
common="--port 5000 --send T --receive T_other"
peer_echo="--port 5000 --init 293.15 --echo --count 1 --timeout 30"
while IFS='|' read -r name fmu options peer_options status line; do
    name=$(echo $name)
    [ -n "$name" ] && [ "${name#\#}" = "$name" ] || continue
    fmu=$(eval echo "$fmu")
    case "$fmu" in /*) ;; *) fmu=$fmus/$fmu ;; esac
    options=$(eval echo "$options")
    peer_options=$(eval echo "$peer_options")
    status=$(echo $status)
    line=${line# }
    line=${line//@FMU@/$fmu}
    peer_pid=""
    if [ "$peer_options" != "-" ]; then
        # shellcheck disable=SC2086
        timeout 40 "$peer" $peer_options >"$work/$name.peer" 2>&1 &
        peer_pid=$!
    fi
    # shellcheck disable=SC2086
    timeout 40 "$tool" run "$fmu" $options >"$work/$name.out" 2>&1
    got=$?
    if [ -n "$peer_pid" ]; then
        wait "$peer_pid"
        peer_status=$?
        expected_peer=0
        [ "$name" = peer-closes ] && expected_peer=1
        [ $peer_status = $expected_peer ] || fail "$name: kelva-peer ended with $peer_status: $(tail -3 "$work/$name.peer")"
    fi
    [ "$got" = "$status" ] || fail "$name: exit status $got, expected $status"
    grep -qF -- "$line" "$work/$name.out" || { fail "$name: no line '$line' in:"; sed 's/^/    /' "$work/$name.out"; }
    nothing_left "$name"
    echo "row $name: status $got"
done <<'TABLE'
# The FMU itself
no-file          | Missing.fmu           | $common | - | 1 | kelva-fmu run: @FMU@: no such file
not-a-zip        | $work/text.fmu        | $common | - | 1 | kelva-fmu run: @FMU@: not an FMU: it cannot be read as a zip archive (Not a zip archive)
no-description   | NoDescription.fmu     | $common | - | 1 | kelva-fmu run: @FMU@: not an FMU: it has no modelDescription.xml
not-well-formed  | NotWellFormed.fmu     | $common | - | 1 | kelva-fmu run: @FMU@: its modelDescription.xml is not well-formed XML: line 4, column 3: mismatched tag
fmi-1.0          | OldVersion.fmu        | $common | - | 1 | kelva-fmu run: @FMU@: its modelDescription.xml is for FMI version "1.0"; kelva-fmu runs FMI 2.0 and 3.0
no-co-simulation | ModelExchangeOnly.fmu | $common | - | 1 | kelva-fmu run: @FMU@: the FMU has no co-simulation interface (it offers model exchange only); kelva-fmu runs co-simulation FMUs
other-platform   | OtherPlatform.fmu     | $common | - | 1 | kelva-fmu run: @FMU@: the FMU has no binary for this platform (binaries/linux64/OtherPlatform.so); it has binaries for darwin64, win64
no-binaries      | NoBinaries.fmu        | $common | - | 1 | kelva-fmu run: @FMU@: the FMU has no binary for this platform (binaries/linux64/NoBinaries.so); it has no binaries at all
not-loadable     | BrokenBinary.fmu      | $common | - | 1 | kelva-fmu run: @FMU@: binaries/linux64/BrokenBinary.so cannot be loaded: invalid ELF header
no-fmi2-functions| MissingFunctions.fmu  | $common | - | 1 | kelva-fmu run: @FMU@: binaries/linux64/MissingFunctions.so lacks the functions fmi2Instantiate, fmi2FreeInstance, fmi2SetupExperiment, fmi2EnterInitializationMode, fmi2ExitInitializationMode, fmi2Terminate, fmi2GetReal, fmi2SetReal, fmi2DoStep
escaping-entry   | Escaping.fmu          | $common | - | 1 | kelva-fmu run: @FMU@: not an FMU: its entry ../escaped.txt would be written outside the folder it is unpacked into
escaping-deep    | EscapingDeep.fmu      | $common | - | 1 | kelva-fmu run: @FMU@: not an FMU: its entry resources/../../escaped.txt would be written outside the folder it is unpacked into
escaping-root    | EscapingAbsolute.fmu  | $common | - | 1 | kelva-fmu run: @FMU@: not an FMU: its entry /tmp/escaped.txt would be written outside the folder it is unpacked into
help             | HeatBody.fmu          | --help  | - | 0 | Usage: kelva-fmu run MODEL.fmu --port PORT --send NAMES --receive NAMES [OPTION...]
# The variables named
no-such-variable | HeatBody.fmu  | --port 5000 --send Q --receive T_other       | - | 1 | kelva-fmu run: @FMU@: --send names "Q", which the FMU does not have
send-an-input    | HeatBody.fmu  | --port 5000 --send T_other --receive T_other | - | 1 | kelva-fmu run: @FMU@: --send names "T_other", an input variable; what is sent must be an output
receive-output   | HeatBody.fmu  | --port 5000 --send T --receive T             | - | 1 | kelva-fmu run: @FMU@: --receive names "T", an output variable; what is received must be an input
receive-param    | HeatBody3.fmu | --port 5000 --send T --receive C             | - | 1 | kelva-fmu run: @FMU@: --receive names "C", a parameter variable; what is received must be an input
wrong-type       | HeatBody.fmu  | --port 5000 --send steps --receive T_other   | - | 1 | kelva-fmu run: @FMU@: --send names "steps", a variable of type Integer; only Real scalars are coupled
wrong-type-fmi3  | HeatBody3.fmu | --port 5000 --send steps --receive T_other   | - | 1 | kelva-fmu run: @FMU@: --send names "steps", a variable of type Int32; only Float64 scalars are coupled
an-array         | HeatBody3.fmu | --port 5000 --send history --receive T_other | - | 1 | kelva-fmu run: @FMU@: --send names "history", an array of Float64; only Float64 scalars are coupled
wrong-variable   | WrongVariable.fmu | $common                                  | - | 1 | kelva-fmu run: @FMU@: --receive names "T_other", an output variable; what is received must be an input
initial-input    | HeatBody.fmu  | $common --initial T,T_other                  | - | 1 | kelva-fmu run: @FMU@: --initial names "T_other", an input variable; initial values come from outputs and parameters
set-an-output    | HeatBody.fmu  | $common --set T=300                          | - | 1 | kelva-fmu run: @FMU@: --set names "T", an output variable; only parameters and inputs can be set
# Usage
no-port          | HeatBody.fmu  | --send T --receive T_other                   | - | 2 | kelva-fmu run: no --port given
no-receive       | HeatBody.fmu  | --port 5000 --send T                         | - | 2 | kelva-fmu run: no --receive given: name the inputs that the peer's values go to
bad-port         | HeatBody.fmu  | $common --port 100000                        | - | 2 | kelva-fmu run: --port takes a whole number from 1 to 99999, not '100000'
bad-set          | HeatBody.fmu  | $common --set C                              | - | 2 | kelva-fmu run: --set takes NAME=VALUE with a number, not 'C'
stop-off-step    | HeatBody.fmu  | $common --step 0.3 --stop 1                  | - | 2 | kelva-fmu run: the stop time 1 s is no whole number of steps of 0.3 s
map-and-host     | HeatBody.fmu  | $common --map x.map --host other             | - | 2 | kelva-fmu run: --map and --host exclude each other: the mapping file names the computers
unknown-option   | HeatBody.fmu  | $common --fast                               | - | 2 | kelva-fmu run: unknown option '--fast'
# During the run, with kelva-peer as the other case
dostep-fails     | FailingBody.fmu  | $common | $peer_echo | 1 | kelva-fmu run: FailingBody: fmi2DoStep from t = 4 s by 1 s returned fmi2Error (step 5 of 10); its log lines are above
dostep-log       | FailingBody.fmu  | $common | $peer_echo | 1 | FailingBody: Error [logStatusError] heat body: step 5 fails, as the FMU was built to
dostep-fails-3   | FailingBody3.fmu | $common | $peer_echo | 1 | kelva-fmu run: FailingBody3: fmi3DoStep from t = 4 s by 1 s returned fmi3Error (step 5 of 10); its log lines are above
dostep-log-3     | FailingBody3.fmu | $common | $peer_echo | 1 | FailingBody3: Error [logStatusError] heat body: step 5 fails, as the FMU was built to
fmu-ends         | EndingBody.fmu   | $common | $peer_echo | 1 | kelva-fmu run: EndingBody: fmi2DoStep from t = 2 s by 1 s asked to end the simulation (step 3 of 10); its log lines are above
fmu-ends-3       | EndingBody3.fmu  | $common | $peer_echo | 1 | kelva-fmu run: EndingBody3: fmi3DoStep from t = 2 s by 1 s asked to end the simulation (step 3 of 10); its log lines are above
peer-closes      | HeatBody.fmu     | $common | --port 5000 --init 293.15 --constant 293.15 --count 1 --steps 3 --timeout 30 | 1 | kelva-fmu run: the peer closed port 5000 at t = 3 s (exchange 4 of 11), before the stop time
initial-count    | HeatBody.fmu     | $common --initial T,C,G | --port 5000 --init 293.15,897,10 --echo --count 1 --timeout 30 | 0 | kelva-fmu run: initial values: sent T = 373.15, C = 385, G = 10; received 293.15, 897, 10; the peer's time step 1 s
whole-run        | HeatBody3.fmu    | $common | $peer_echo | 0 | kelva-fmu run: done: 10 steps of 1 s to t = 10 s in
TABLE

# ---------------------------------------------------------------- values --
# expected C G T0 TOTHER STEPS: the example's Euler steps, one per line.
expected() {
    awk -v c="$1" -v g="$2" -v t="$3" -v other="$4" -v n="$5" 'BEGIN {
        for (k = 0; k <= n; k++) {
            printf "%.17g\n", t
            heat = g * (other - t) * 1.0
            t += heat / c
        }
    }'
}
for variant in "HeatBody.fmu||385 10 373.15" "HeatBody3.fmu||385 10 373.15" \
    "HeatBody.fmu|--set C=897 --set G=4.5 --set T0=250|897 4.5 250"; do
    IFS='|' read -r fmu extra physics <<<"$variant"
    # shellcheck disable=SC2086
    timeout 40 "$peer" --port 5000 --init 300 --constant 300 --count 1 --steps 11 --timeout 30 \
        --log "$work/values.csv" >"$work/values.peer" 2>&1 &
    peer_pid=$!
    # shellcheck disable=SC2086
    timeout 40 "$tool" run "$fmus/$fmu" $common $extra --quiet >"$work/values.out" 2>&1
    got=$?
    wait "$peer_pid" || fail "values $fmu $extra: kelva-peer failed: $(tail -3 "$work/values.peer")"
    [ $got = 0 ] || { fail "values $fmu $extra: exit status $got"; cat "$work/values.out"; }
    # shellcheck disable=SC2086
    expected $physics 300 10 >"$work/values.expected"
    grep -v '^#' "$work/values.csv" >"$work/values.got"
    if ! diff "$work/values.expected" "$work/values.got" >"$work/values.diff"; then
        fail "values $fmu $extra: the temperatures sent are not the Euler steps (< expected, > sent):"
        cat "$work/values.diff"
    fi
    [ -s "$work/values.out" ] && { fail "values: --quiet still printed:"; cat "$work/values.out"; }
    nothing_left "values $fmu"
    echo "values $fmu $extra: 11 temperatures as expected"
done

# -------------------------------------------------------------- progress --
# on_terminal COMMAND...: runs it with a terminal as its standard output.
on_terminal() { script -qec "$(printf '%q ' "$@")" /dev/null; }
for mode in terminal pipe quiet; do
    timeout 40 "$peer" $peer_echo >"$work/progress.peer" 2>&1 &
    peer_pid=$!
    case $mode in
        terminal) on_terminal timeout 40 "$tool" run "$fmus/HeatBody.fmu" $common >"$work/progress.out" 2>&1 ;;
        pipe) timeout 40 "$tool" run "$fmus/HeatBody.fmu" $common >"$work/progress.out" 2>&1 ;;
        quiet) on_terminal timeout 40 "$tool" run "$fmus/HeatBody.fmu" $common --quiet >"$work/progress.out" 2>&1 ;;
    esac
    got=$?
    wait "$peer_pid"
    [ $got = 0 ] || fail "progress ($mode): exit status $got"
    if grep -q 'kelva-fmu run: t = 10 s of 10 s, [0-9]* steps/s' "$work/progress.out"; then
        [ $mode = terminal ] || fail "progress ($mode): a progress line where none belongs"
    else
        [ $mode != terminal ] || { fail "progress ($mode): no progress line in:"; cat "$work/progress.out"; }
    fi
    nothing_left "progress $mode"
    echo "progress $mode: as expected"
done

# --------------------------------------------------------- initial-reset --
# A peer that resets the connection once the FMU's initial values are in,
# before it sends its own: the library's start-up ends the process (status
# 1, a second later), and the temporary folder goes with it.
python3 - >"$work/reset.peer" 2>&1 <<'PEER' &
import socket, struct, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 5000))
listener.listen(1)
listener.settimeout(30)
print("LISTENING", flush=True)
connection, _ = listener.accept()
connection.settimeout(30)
connection.sendall(struct.pack("<dii", 1.0, 7, 1))  # time step, identity, program source
def take(n):
    data = b""
    while len(data) < n:
        more = connection.recv(n - len(data))
        if not more:
            sys.exit("the case closed early")
        data += more
    return data
take(16)  # the case's handshake
print("initial values in:", struct.unpack("<d", take(8))[0], flush=True)
connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
connection.close()
PEER
peer_pid=$!
wait_line "$work/reset.peer" LISTENING 10 || fail "initial-reset: the peer does not listen"
timeout 40 "$tool" run "$fmus/HeatBody.fmu" $common --connect-only >"$work/reset.out" 2>&1
got=$?
wait "$peer_pid" || fail "initial-reset: the peer failed: $(cat "$work/reset.peer")"
grep -q '^initial values in: 373.15' "$work/reset.peer" || fail "initial-reset: the peer saw no initial value 373.15"
[ $got = 1 ] || fail "initial-reset: exit status $got, expected the library's 1"
grep -qF 'kelvaplus: ** In KELVA_COM_INIT_Cpp' "$work/reset.out" ||
    { fail "initial-reset: no line of the library's failed receive in:"; cat "$work/reset.out"; }
nothing_left initial-reset
echo "initial-reset: status $got, nothing left"

# ------------------------------------------------------------- interrupt --
"$tool" run "$fmus/HeatBody.fmu" $common >"$work/interrupt.out" 2>&1 &
pid=$!
# Listening, so the FMU is unpacked and loaded, and the start-up waits.
wait_listening 5000 10 || fail "interrupt: the run does not listen on port 5000"
[ -n "$(ls -A "$TMPDIR")" ] || fail "interrupt: no temporary folder while the run waits"
kill -TERM "$pid"
wait_pid "$pid" 10
got=$?
[ $got = 143 ] || fail "interrupt: exit status $got, expected 143"
nothing_left interrupt
echo "interrupt: status $got, nothing left"

if [ $failures -gt 0 ]; then
    echo "kelva_fmu_run_test: $failures failures"
    exit 1
fi
echo "kelva_fmu_run_test: all rows passed"
