#!/usr/bin/env bash
# The life cycle under misuse, two cases in one network namespace of its
# own: every export called before the start-up, after a failed start-up,
# between start-ups and after a completed shutdown, then couplings in the
# same processes (tests/programs/lifecycle_host.cpp plays each case).
#
#   lifecycle_test.sh lifecycle | wine-lifecycle
#
# A connects only (program source 2) and fails its first start-up while B
# is not there yet; B starts once A has failed. Natively each case also
# counts its descriptors and threads after every coupling: they must not
# grow. KELVA_LIFECYCLE_CYCLES couplings are made (3 unless set; 100 for the
# long run).
#
# Environment (CTest sets it): LIFECYCLE_HOST, the helper of this build;
# WINEPREFIX for wine-lifecycle. Exit status 0 when both cases passed, 77
# when the helper is not built, 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
scenario=${1:-}
case "$scenario" in
    lifecycle) wine_needed=false ;;
    wine-lifecycle) wine_needed=true ;;
    *) echo "lifecycle_test: scenario lifecycle or wine-lifecycle" >&2; exit 2 ;;
esac

if [ "${LIFECYCLE_TEST_IN_NAMESPACE:-}" != 1 ]; then
    export LIFECYCLE_TEST_IN_NAMESPACE=1
    if $wine_needed; then
        exec sh "$root/scripts/netns-run.sh" --emulator bash -- "${BASH_SOURCE[0]}" "$@"
    fi
    exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
fi

host=${LIFECYCLE_HOST:-}
[ -n "$host" ] || { echo "lifecycle_test: LIFECYCLE_HOST names no helper program" >&2; exit 2; }
[ -f "$host" ] || { echo "lifecycle_test: the helper $host is not built" >&2; exit 77; }
cycles=${KELVA_LIFECYCLE_CYCLES:-3}
if $wine_needed; then
    runner=(wine "$host") port=5261 extra=() limit=$((300 + cycles * 10))
else
    runner=("$host") port=5061 extra=(--count-resources) limit=$((120 + cycles * 2))
fi

work=$PWD/$scenario
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for who in A B; do
    "${runner[@]}" --role $who --port $port --cycles "$cycles" "${extra[@]}" > "$work/$who.log" 2>&1 &
    pids+=($!)
done

status=0
deadline=$((SECONDS + limit))
i=0
for who in A B; do
    pid=${pids[$i]}
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: $who still running after $limit s; killing pid $pid"
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid"
    rc=$?
    if [ $rc != 0 ]; then
        echo "FAIL: $who exited with status $rc"
        status=1
    elif ! tr -d '\r' < "$work/$who.log" | grep -q "^PASS role $who$"; then
        echo "FAIL: $who exited 0 without its PASS line"
        status=1
    fi
    i=$((i + 1))
done
for who in A B; do
    echo "== $who: the calls made out of order"
    tr -d '\r' < "$work/$who.log" | grep '^ROW ' | sed 's/^ROW //'
    tr -d '\r' < "$work/$who.log" | grep -E '^(RESOURCES|FAIL)' | sed "s/^/[$who] /"
done
if [ $status != 0 ]; then
    for who in A B; do sed "s/^/[$who] /" "$work/$who.log"; done
fi
echo "lifecycle_test $scenario: $([ $status = 0 ] && echo PASS || echo FAIL)"
exit $status
