#!/usr/bin/env bash
# The trace that KELVA_PLUS_TRACE asks for, on real couplings in a private
# network namespace, and kelva-trace on the files it gives.
#
#   trace_test.sh SCENARIO
#
#   example        the example (scripts/run-example.sh) with tracing on: two
#                  files in the Trace Event Format, 402 writes and 402 reads
#                  each, one launch per port; kelva-trace merges them
#   slow-case      coupling_host on two ports, case B sleeping 20 ms per
#                  step: the files count steps times ports writes, and
#                  kelva-trace summary names case B as the one A waits for
#   bad-directory  KELVA_PLUS_TRACE names a missing directory for one case and
#                  a plain file for the other: each says so in one line, and
#                  the coupling runs as without tracing
#   no-shutdown    two cases that exchange a step and end without a shutdown
#                  call (tests/trace/no_shutdown.py): each file is written at
#                  process exit
#   wine           (Windows build) the example with case B under Wine: the DLL
#                  writes its file too
#
# Environment (CTest sets it): HEAT_CASE, COUPLING_HOST, KELVA_TRACE, BUILD_DIR
# (the native build, for run-example.sh), WINDOWS_BUILD_DIR (wine),
# KELVA_LIBRARY (no-shutdown).
# Exit status 0 passed, 1 failed, 77 skipped.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
scenario=${1:-}
case "$scenario" in
    example | slow-case | bad-directory | no-shutdown | wine) ;;
    *) echo "trace_test: unknown scenario '$scenario'" >&2; exit 2 ;;
esac
say() { printf 'trace_test: %s\n' "$*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelva-trace-test.XXXXXX") || exit 1
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/trace"

need() {
    if [ -z "${!1:-}" ] || [ ! -f "${!1}" ]; then
        say "$1 '${!1:-}' is not built; skipped" >&2
        exit 77
    fi
}

check() { python3 "$here/check_trace.py" "$@" || { say "FAILED: $scenario"; exit 1; }; }

case "$scenario" in
    example | wine)
        need KELVA_TRACE
        args=(--no-install --no-build --build-dir "$BUILD_DIR")
        if [ "$scenario" = wine ]; then
            args+=(--windows --windows-build-dir "$WINDOWS_BUILD_DIR")
            [ -x "$BUILD_DIR/examples/heat_case" ] || { say "no native build in $BUILD_DIR; skipped" >&2; exit 77; }
        fi
        KELVA_PLUS_TRACE=$work/trace bash "$root/scripts/run-example.sh" "${args[@]}" >"$work/run.log" 2>&1
        code=$?
        if [ $code != 0 ]; then
            cat "$work/run.log" >&2
            [ $code = 77 ] && exit 77
            say "FAILED: the example did not pass with tracing on"
            exit 1
        fi
        files=("$work"/trace/kelvaplus-*.json)
        if [ ${#files[@]} != 2 ] || [ ! -f "${files[0]}" ]; then
            say "FAILED: expected two trace files, found: $(ls "$work/trace")"
            exit 1
        fi
        # 401 steps and the exchange of a token after the run-count
        # agreement, on the one port 5000.
        check files 402 402 5000 "${files[@]}"
        "$KELVA_TRACE" merge "${files[@]}" -o "$work/coupled.json" >"$work/merge.log" 2>&1 ||
            { cat "$work/merge.log" >&2; say "FAILED: kelva-trace merge"; exit 1; }
        check merged "$work/coupled.json" "${files[@]}"
        "$KELVA_TRACE" summary "${files[@]}" >"$work/summary.log" 2>&1 ||
            { cat "$work/summary.log" >&2; say "FAILED: kelva-trace summary"; exit 1; }
        cat "$work/summary.log"
        # The version of the project, as the other tools say it.
        version=$("$KELVA_TRACE" --version)
        case "$version" in
            "kelva-trace (Kelva Plus) "[0-9]*.[0-9]*.[0-9]*) ;;
            *) say "FAILED: kelva-trace --version printed '$version'"; exit 1 ;;
        esac
        # A file that is not a trace is refused by name, with status 1.
        printf '{"traceEvents":[{"name":"x",' >"$work/cut.json"
        "$KELVA_TRACE" summary "${files[0]}" "$work/cut.json" >"$work/cut.log" 2>&1
        code=$?
        if [ $code != 1 ] || ! grep -q "cut.json: not JSON: " "$work/cut.log"; then
            cat "$work/cut.log" >&2
            say "FAILED: kelva-trace summary of a cut file gave status $code"
            exit 1
        fi
        for file in "${files[@]}"; do
            grep -q "port 5000: 402 steps; " "$work/summary.log" ||
                { say "FAILED: the summary does not count 402 steps on port 5000"; exit 1; }
        done
        ;;

    slow-case | bad-directory | no-shutdown)
        need COUPLING_HOST
        need HEAT_CASE
        need KELVA_TRACE
        [ "$scenario" != no-shutdown ] || need KELVA_LIBRARY
        if [ "${TRACE_TEST_IN_NAMESPACE:-}" != 1 ]; then
            export TRACE_TEST_IN_NAMESPACE=1
            rm -rf "$work"
            exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
        fi
        ip link set lo up 2>/dev/null
        cd "$work" || exit 1
        # run NAME TRACE-DIRECTORY COMMAND...: one case in the background.
        run() {
            local name=$1 directory=$2
            shift 2
            KELVA_PLUS_TRACE=$directory "$@" >"$work/$name.log" 2>&1 &
            pids+=($!)
        }
        wait_cases() {
            local status=0 deadline=$((SECONDS + 120)) pid
            for pid in "${pids[@]}"; do
                while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
                kill -0 "$pid" 2>/dev/null && { say "case $pid overran; ending it"; kill -KILL "$pid"; }
                wait "$pid" || status=1
            done
            if [ $status != 0 ]; then
                for log in "$work"/*.log; do echo "--- $log"; tail -20 "$log"; done >&2
                say "FAILED: a case failed"
                exit 1
            fi
        }
        if [ "$scenario" = no-shutdown ]; then
            run A "$work/trace" python3 "$here/no_shutdown.py" "$KELVA_LIBRARY"
            run B "$work/trace" python3 "$here/no_shutdown.py" "$KELVA_LIBRARY"
            wait_cases
            files=("$work"/trace/kelvaplus-*.json)
            [ ${#files[@]} = 2 ] && [ -f "${files[0]}" ] || { say "FAILED: expected two trace files"; exit 1; }
            for file in "${files[@]}"; do
                python3 - "$file" <<'CHECK' || { say "FAILED: $file"; exit 1; }
import json, sys
names = sorted(e["name"] for e in json.load(open(sys.argv[1]))["traceEvents"] if e["ph"] == "X")
want = ["kelva_com_init_c", "kelva_com_read_c", "kelva_com_write_c"]
missing = [n for n in want if n not in names]
if missing or "kelva_com_teardown_c" in names:
    sys.exit(f"{sys.argv[1]}: events {names}: the calls before exit are not all there")
CHECK
            done
        elif [ "$scenario" = slow-case ]; then
            steps=40
            run A "$work/trace" "$COUPLING_HOST" --scenario ports --role A --ports 5001,5002 --steps $steps
            run B "$work/trace" "$COUPLING_HOST" --scenario ports --role B --ports 5001,5002 --steps $steps --sleep-ms 20
            slow_pid=${pids[1]}
            wait_cases
            files=("$work"/trace/kelvaplus-*.json)
            # Steps times ports writes; the reads one more, at the end time.
            check files $((steps * 2)) $((steps * 2 + 1)) 5001,5002 "${files[@]}"
            "$KELVA_TRACE" summary "${files[@]}" >"$work/summary.log" 2>&1
            cat "$work/summary.log"
            slow_name=$(sed -n 's/^\(case [^ ]*:'"$slow_pid"'\) (.*/\1/p' "$work/summary.log")
            if [ -z "$slow_name" ] || ! grep -q "^The others wait for $slow_name: " "$work/summary.log"; then
                say "FAILED: the summary does not name case B (pid $slow_pid) as the one the others wait for"
                exit 1
            fi
        else
            : >"$work/plain-file"
            run A "$work/missing/directory" "$HEAT_CASE" A
            run B "$work/plain-file" "$HEAT_CASE" B
            wait_cases
            for entry in "A:$work/missing/directory:No such file or directory" "B:$work/plain-file:Not a directory"; do
                IFS=: read -r name directory cause <<<"$entry"
                line="$name: Kelva Plus trace: cannot write to the directory $directory ($cause); tracing is off."
                n=$(grep -cxF "$line" "$work/$name.log")
                if [ "$n" != 1 ]; then
                    cat "$work/$name.log" >&2
                    say "FAILED: case $name printed the line \"$line\" $n times, expected once"
                    exit 1
                fi
                grep -q "^$name: .* steps of .* wall time" "$work/$name.log" ||
                    { cat "$work/$name.log" >&2; say "FAILED: case $name did not finish its run"; exit 1; }
            done
            if [ -n "$(ls -A "$work/missing" 2>/dev/null)" ]; then
                say "FAILED: a trace file was written after all"
                exit 1
            fi
        fi
        ;;
esac
say "$scenario passed"
exit 0
