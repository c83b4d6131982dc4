#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ for a bounded time, in a private network
# namespace that this script makes (two of the targets open loopback
# connections).
#
#   bash fuzz/run.sh [SECONDS]      SECONDS per target, default 20
#
# Builds the fuzz preset first (clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; on Debian the packages clang and
# libclang-rt-14-dev). Each target starts from its regression inputs in
# fuzz/corpus/NAME/ and its dictionary fuzz/NAME.dict; what it learns goes
# to build/fuzz/corpus/NAME/, never into the source tree. An input that
# makes a target fail is written to build/fuzz/artifacts/NAME/: the script
# then fails and names it. Copy it into fuzz/corpus/NAME/ (with a name that
# says what it shows) and it is replayed by the test fuzz_replay_NAME of
# every native build from then on.
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 2
seconds=${1:-20}
case "$seconds" in
    '' | *[!0-9]*) echo "fuzz/run.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
targets=(reader_stream text_receive mapping_file)

if [ "${FUZZ_IN_NAMESPACE:-}" != 1 ]; then
    cmake --preset fuzz >/dev/null || { echo "fuzz/run.sh: configuring the fuzz preset failed" >&2; exit 1; }
    cmake --build --preset fuzz --parallel "$(nproc 2>/dev/null || echo 2)" || {
        echo "fuzz/run.sh: building the fuzz targets failed" >&2
        exit 1
    }
    export FUZZ_IN_NAMESPACE=1
    if [ "$(id -u)" = 0 ]; then userns=(); else userns=(--user --map-root-user); fi
    exec unshare "${userns[@]}" --net --pid --mount-proc --fork --kill-child \
        bash -c 'ip link set lo up || { echo "fuzz/run.sh: cannot bring up lo" >&2; exit 1; }; exec bash "$0" "$@"' \
        "${BASH_SOURCE[0]}" "$seconds"
fi

build=$root/build/fuzz
status=0
for name in "${targets[@]}"; do
    program=$build/fuzz/fuzz_$name
    learnt=$build/corpus/$name
    artifacts=$build/artifacts/$name
    work=$build/work/$name
    mkdir -p "$learnt" "$artifacts" "$work"
    rm -f "$artifacts"/*
    echo "== fuzz_$name for $seconds s"
    # -timeout: an input that takes 10 s hangs somewhere; the targets bound
    # every wait of their own well below that.
    (cd "$work" && "$program" "$learnt" "$root/fuzz/corpus/$name" -dict="$root/fuzz/$name.dict" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -artifact_prefix="$artifacts/" -print_final_stats=1) > "$build/fuzz_$name.log" 2>&1
    result=$?
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz_$name.log"
    found=$(ls "$artifacts" 2>/dev/null)
    if [ $result != 0 ] || [ -n "$found" ]; then
        status=1
        tail -40 "$build/fuzz_$name.log"
        echo "FAIL fuzz_$name (status $result); the input that shows it:"
        for f in $found; do echo "  $artifacts/$f  (copy it into fuzz/corpus/$name/ to keep it as a regression case)"; done
    else
        echo "fuzz_$name: no failure in $seconds s"
    fi
done
exit $status
