#!/usr/bin/env bash
# Builds Kelva Plus and its example, then runs the example's two coupled
# cases, A and B, as two processes on this computer and shows what they print.
#
#   bash scripts/run-example.sh              install what is missing, build, run
#   bash scripts/run-example.sh --windows    case B as the Windows build under Wine
#
# Options:
#   --windows                run case B as heat_case.exe under Wine (builds the win32 preset too)
#   --no-install             do not install packages (fail when one is missing)
#   --no-build               run what is built already
#   --build-dir DIR          the native build (default build/linux)
#   --windows-build-dir DIR  the Windows build (default build/win32)
#   --timeout SECONDS        time limit of the run (default 120)
#
# On a fresh Debian machine, as root, it installs what the native build needs
# (cmake, ninja, g++, GoogleTest's sources for the test targets, iproute2 and
# util-linux for the namespace; with --windows the mingw-w64 compiler and
# Wine). The cases run in a private network namespace that talks only to its
# own loopback when one can be made (as root, or through a user namespace);
# otherwise they run on this computer's network, and the script says so.
# Each case is bounded by the time limit and ended by its pid when it
# overruns. Exit status: 0 when both cases finished and passed their own
# checks; 1 when one did not; 2 when the build or the set-up failed; 77 when
# --no-build finds nothing to run.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
windows=false
install=true
build=true
build_dir=$root/build/linux
windows_build_dir=$root/build/win32
limit=120
inside=false
while [ $# -gt 0 ]; do
    case "$1" in
        --windows) windows=true ;;
        --no-install) install=false ;;
        --no-build) build=false ;;
        --build-dir) build_dir=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --windows-build-dir) windows_build_dir=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --timeout) limit=$2; shift ;;
        --inside) inside=true ;;  # set by this script when it runs itself in the namespace
        -h | --help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "run-example: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
say() { printf 'run-example: %s\n' "$*"; }
case_a=$build_dir/examples/heat_case
case_b_windows=$windows_build_dir/examples/heat_case.exe

if ! $inside; then
    # ------------------------------------------------------------ packages --
    packages=(cmake ninja-build g++ googletest iproute2 util-linux)
    if $windows; then packages+=(g++-mingw-w64-i686 wine wine32:i386); fi
    missing=()
    for package in "${packages[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        if ! $install; then
            say "missing packages: ${missing[*]}" >&2
            exit 2
        fi
        if [ "$(id -u)" != 0 ]; then
            say "missing packages, and only root can install them: ${missing[*]}" >&2
            exit 2
        fi
        say "installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        if $windows && ! dpkg --print-foreign-architectures | grep -qx i386; then
            dpkg --add-architecture i386 || exit 2
        fi
        apt-get update -qq || exit 2
        apt-get install -y -qq "${missing[@]}" || exit 2
    fi

    # --------------------------------------------------------------- build --
    build_preset() {
        local preset=$1
        say "building the library and the example ($preset preset)"
        if ! (cd "$root" && cmake --preset "$preset" >/dev/null); then
            say "configuring the $preset preset failed" >&2
            exit 2
        fi
        if ! (cd "$root" && cmake --build --preset "$preset" --target heat_case); then
            say "building heat_case ($preset) failed; if the target is unknown, examples/ is not part of the build:" >&2
            say "CMakeLists.txt needs the line add_subdirectory(examples)" >&2
            exit 2
        fi
    }
    if $build; then
        build_preset linux
        build_dir=$root/build/linux
        case_a=$build_dir/examples/heat_case
        if $windows; then
            build_preset win32
            windows_build_dir=$root/build/win32
            case_b_windows=$windows_build_dir/examples/heat_case.exe
        fi
    fi
    if [ ! -x "$case_a" ]; then
        say "no example in $build_dir (build it first: cmake --build --preset linux --target heat_case)" >&2
        exit 77
    fi
    if $windows && [ ! -f "$case_b_windows" ]; then
        say "no Windows example in $windows_build_dir (cmake --build --preset win32 --target heat_case)" >&2
        exit 77
    fi

    # ----------------------------------------------------------- namespace --
    args=(--inside --no-install --no-build --build-dir "$build_dir" --windows-build-dir "$windows_build_dir"
          --timeout "$limit")
    if $windows; then args+=(--windows); fi
    if [ "$(id -u)" = 0 ]; then userns=(); else userns=(--user --map-root-user); fi
    if unshare "${userns[@]}" --net true 2>/dev/null; then
        say "running cases A and B in a private network namespace"
        if $windows; then
            # The Windows case's sockets live in its wineserver, which must
            # run in the namespace too: netns-run.sh starts one there.
            export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
            mkdir -p "$WINEPREFIX" || exit 2
            exec sh "$root/scripts/netns-run.sh" --emulator bash -- "${BASH_SOURCE[0]}" "${args[@]}"
        fi
        exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "${args[@]}"
    fi
    say "cannot make a private network namespace here (neither root nor user namespaces);"
    say "running the two cases directly on this computer's network (port 5000 on its own address)"
    if $windows; then
        say "--windows needs the namespace (its wineserver runs there); running both cases natively" >&2
        windows=false
    fi
fi

# ------------------------------------------------------------------ run --

work=$(mktemp -d "${TMPDIR:-/tmp}/kelva-example.XXXXXX") || exit 2
cd "$work" || exit 2
names=()
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s%N)
"$case_a" A &
names+=(A)
pids+=($!)
if $windows; then
    say "case B is the Windows build, under Wine"
    wine "$case_b_windows" B &
else
    "$case_a" B &
fi
names+=(B)
pids+=($!)

deadline=$((SECONDS + limit))
status=0
for i in "${!pids[@]}"; do
    while kill -0 "${pids[$i]}" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if kill -0 "${pids[$i]}" 2>/dev/null; then
        say "case ${names[$i]} is still running after $limit s; ending it (pid ${pids[$i]})"
        kill -TERM "${pids[$i]}" 2>/dev/null
        sleep 1
        kill -KILL "${pids[$i]}" 2>/dev/null
    fi
    wait "${pids[$i]}"
    code=$?
    if [ $code = 0 ]; then
        say "case ${names[$i]} finished and passed its checks"
    else
        say "case ${names[$i]} FAILED (exit status $code)"
        status=1
    fi
done
pids=()
if [ $status = 0 ]; then
    elapsed=$((($(date +%s%N) - started) / 1000000))
    say "both cases passed; the run took $((elapsed / 1000)).$(printf '%03d' $((elapsed % 1000))) s"
else
    say "FAILED"
fi
exit $status
