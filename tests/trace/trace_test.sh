#!/usr/bin/env bash
# The trace that KELVA_PLUS_TRACE asks for, on real couplings in a private
# network namespace, and kelva-trace on the files it gives.
#
#   trace_test.sh SCENARIO
#
#   example        the example (scripts/run-example.sh) with tracing on: two
#                  files in the Trace Event Format, 402 writes and 402 reads
#                  each, one launch per port; kelva-trace merges them
#   slow-case      coupling_host on two ports, case B (KELVA_PLUS_CASE=plant)
#                  sleeping 20 ms per step, case A named by its program: the
#                  files are named by the cases and count steps times ports
#                  writes, and kelva-trace summary names plant as the one A
#                  waits for; kelva-trace timeline draws them (HTML and SVG),
#                  and a headless Chromium's screenshot of the page shows
#                  every row where the page says (check_timeline.py)
#   even           two made-up files with the same waiting share: the summary
#                  names no case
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
    example | slow-case | bad-directory | no-shutdown | wine | even) ;;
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

    even)
        need KELVA_TRACE
        # Two cases that each wait 40 of 100 us: none holds the other up.
        for pid in 11 12; do
            cat >"$work/even-$pid.json" <<EOF
{"traceEvents":[
{"name":"process_name","ph":"M","ts":0,"pid":$pid,"tid":$pid,"args":{"name":"case even$pid (vm:$pid)"}},
{"name":"kelva_com_write_c","ph":"X","ts":0,"dur":10,"pid":$pid,"tid":$pid,"args":{"port":5000,"count":1,"result":1}},
{"name":"kelva_com_read_c","ph":"X","ts":60,"dur":40,"pid":$pid,"tid":$pid,"args":{"port":5000,"count":1,"result":1}}
]}
EOF
        done
        "$KELVA_TRACE" summary "$work"/even-*.json >"$work/summary.log" 2>&1
        cat "$work/summary.log"
        grep -qxF "No case clearly waits less than the others (40.0 % to 40.0 % of wall time waiting in reads): none of them holds the others up." \
            "$work/summary.log" || { say "FAILED: the summary names a case where none waits less"; exit 1; }
        ! grep -q "^The others wait for" "$work/summary.log" || { say "FAILED: a case is named"; exit 1; }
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
            # A is named by its program, B by the variable.
            run A "$work/trace" env -u KELVA_PLUS_CASE "$COUPLING_HOST" --scenario ports --role A --ports 5001,5002 \
                --steps $steps
            run B "$work/trace" env KELVA_PLUS_CASE=plant "$COUPLING_HOST" --scenario ports --role B --ports 5001,5002 \
                --steps $steps --sleep-ms 20
            slow_pid=${pids[1]}
            wait_cases
            host=$(hostname)
            for file in "coupling_host-${host}-${pids[0]}" "plant-${host}-$slow_pid"; do
                [ -f "$work/trace/kelvaplus-$file.json" ] ||
                    { say "FAILED: no trace file kelvaplus-$file.json: $(ls "$work/trace")"; exit 1; }
            done
            files=("$work"/trace/kelvaplus-*.json)
            # Steps times ports writes; the reads one more, at the end time.
            check files $((steps * 2)) $((steps * 2 + 1)) 5001,5002 "${files[@]}"
            "$KELVA_TRACE" summary "${files[@]}" >"$work/summary.log" 2>&1
            cat "$work/summary.log"
            if ! grep -q "^The others wait for case plant ($host:$slow_pid): " "$work/summary.log" ||
                ! grep -q "^case coupling_host ($host:${pids[0]}) (" "$work/summary.log"; then
                say "FAILED: the summary does not name case plant (pid $slow_pid) as the one the others wait for"
                exit 1
            fi
            # The picture, as a page and as an SVG file, each self-contained.
            for kind in html svg; do
                "$KELVA_TRACE" timeline "${files[@]}" -o "$work/timeline.$kind" >"$work/timeline.log" 2>&1 ||
                    { cat "$work/timeline.log" >&2; say "FAILED: kelva-trace timeline -o timeline.$kind"; exit 1; }
                # Nothing to fetch: no address but the SVG namespace's name,
                # no reference but to its own clip path.
                if sed 's|xmlns="http://www.w3.org/2000/svg"||; s|url(#plot)||g' "$work/timeline.$kind" |
                    grep -Eq 'https?:|(src|href)=|url\(|@import'; then
                    say "FAILED: timeline.$kind refers to something outside itself"
                    exit 1
                fi
            done
            python3 -c 'import sys, xml.etree.ElementTree as t; t.parse(sys.argv[1])' "$work/timeline.svg" ||
                { say "FAILED: timeline.svg is not well-formed XML"; exit 1; }
            grep -q '<title>step 3, port 5001: kelva_com_read_c waited ' "$work/timeline.html" ||
                { say "FAILED: the timeline has no hover text for the reads"; exit 1; }
            size=$(sed -n 's/.*<svg [^>]*id="timeline" width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$work/timeline.html")
            chromium=$(command -v chromium || command -v chromium-browser) ||
                { say "FAILED: no chromium to render the timeline (Debian: chromium)"; exit 1; }
            # Bounded, and ended by its process id; it needs no network.
            HOME=$work "$chromium" --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$work/chromium" \
                --force-device-scale-factor=1 --window-size="$size" --screenshot="$work/timeline.png" \
                "file://$work/timeline.html" >"$work/chromium.log" 2>&1 &
            browser=$!
            pids+=("$browser")
            deadline=$((SECONDS + 60))
            while kill -0 "$browser" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
            kill -0 "$browser" 2>/dev/null && { say "chromium overran; ending it"; kill -KILL "$browser"; }
            wait "$browser"
            [ -s "$work/timeline.png" ] || { cat "$work/chromium.log" >&2; say "FAILED: chromium took no screenshot"; exit 1; }
            python3 "$here/check_timeline.py" "$work/timeline.html" "$work/timeline.png" coupling_host plant ||
                { say "FAILED: the rendered timeline"; exit 1; }
            grep -qF "The others wait for case plant ($host:$slow_pid)" "$work/timeline.html" ||
                { say "FAILED: the timeline's top line does not name case plant"; exit 1; }
            [ -z "${KELVA_TIMELINE_PICTURE:-}" ] || cp "$work/timeline.png" "$KELVA_TIMELINE_PICTURE"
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
