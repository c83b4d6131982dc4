#!/usr/bin/env bash
# Builds Kelva Plus and its example, then runs the example's two coupled
# cases, A and B, as two processes on this computer and shows what they print.
#
#   bash scripts/run-example.sh              install what is missing, build, run
#   bash scripts/run-example.sh --windows    case B as the Windows build under Wine
#   bash scripts/run-example.sh --case-a fortran --compare
#                                            case A in Fortran, case B in C, and
#                                            check that both saw the same values
#
# Options:
#   --windows                run case B as heat_case.exe under Wine (builds the win32 preset too)
#   --case-a PROGRAM         the program of case A (default c), and
#   --case-b PROGRAM         of case B (default c; c-windows with --windows):
#                              c                the C example of the native build
#                              fortran          the Fortran example (heat_case_f90)
#                              python           examples/heat_case.py with the native library
#                              c-windows        heat_case.exe of the Windows build, under Wine
#                              fortran-windows  heat_case_f90.exe of the Windows build, under Wine
#                            or a path: *.exe runs under Wine, *.py with python3
#                            (or $PYTHON)
#   --compare                also check that the two cases report the same
#                            temperatures at every step they show and at the
#                            end, and the same run count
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
# checks (and, with --compare, agree); 1 when one did not; 2 when the build or
# the set-up failed; 77 when --no-build finds nothing to run.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
windows=false
install=true
build=true
build_dir=$root/build/linux
windows_build_dir=$root/build/win32
limit=120
inside=false
program_a=c
program_b=""
compare=false
while [ $# -gt 0 ]; do
    case "$1" in
        --windows) windows=true ;;
        --no-install) install=false ;;
        --no-build) build=false ;;
        --build-dir) build_dir=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --windows-build-dir) windows_build_dir=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --timeout) limit=$2; shift ;;
        --case-a) program_a=$2; shift ;;
        --case-b) program_b=$2; shift ;;
        --compare) compare=true ;;
        --inside) inside=true ;;  # set by this script when it runs itself in the namespace
        -h | --help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "run-example: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
say() { printf 'run-example: %s\n' "$*"; }
if [ -z "$program_b" ]; then
    if $windows; then program_b=c-windows; else program_b=c; fi
fi
python=${PYTHON:-python3}

# program_path PROGRAM: the file that a --case-a/--case-b value names.
program_path() {
    case "$1" in
        c) echo "$build_dir/examples/heat_case" ;;
        fortran) echo "$build_dir/examples/heat_case_f90" ;;
        python) echo "$root/examples/heat_case.py" ;;
        c-windows) echo "$windows_build_dir/examples/heat_case.exe" ;;
        fortran-windows) echo "$windows_build_dir/examples/heat_case_f90.exe" ;;
        *) echo "$1" ;;
    esac
}
# program_kind PROGRAM: native, wine or python.
program_kind() {
    case "$(program_path "$1")" in
        *.exe) echo wine ;;
        *.py) echo python ;;
        *) echo native ;;
    esac
}
# What the two programs need: Wine (and so the win32 preset), Python, Fortran.
needs_wine=false
needs_python=false
# The tools too: the guide's trace walk-through uses build/linux/tools/ after a run.
linux_targets=(heat_case kelva-check kelva-peer kelva-trace)
win32_targets=()
for program in "$program_a" "$program_b"; do
    case "$(program_kind "$program")" in
        wine) needs_wine=true ;;
        python) needs_python=true; linux_targets+=(kelvaplus) ;;
    esac
    case "$program" in
        fortran) linux_targets+=(heat_case_f90) ;;
        c-windows) win32_targets+=(heat_case) ;;
        fortran-windows) win32_targets+=(heat_case_f90) ;;
    esac
done

if ! $inside; then
    # ------------------------------------------------------------ packages --
    packages=(cmake ninja-build g++ googletest iproute2 util-linux)
    if $needs_wine; then packages+=(g++-mingw-w64-i686 wine wine32:i386); fi
    if [ "$program_a" = fortran ] || [ "$program_b" = fortran ]; then packages+=(gfortran); fi
    if [ "$program_a" = fortran-windows ] || [ "$program_b" = fortran-windows ]; then
        packages+=(gfortran-mingw-w64-i686)
    fi
    if $needs_python && [ -z "${PYTHON:-}" ] && ! command -v python3 >/dev/null; then packages+=(python3); fi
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
        if $needs_wine && ! dpkg --print-foreign-architectures | grep -qx i386; then
            dpkg --add-architecture i386 || exit 2
        fi
        apt-get update -qq || exit 2
        apt-get install -y -qq "${missing[@]}" || exit 2
    fi

    # --------------------------------------------------------------- build --
    build_preset() {
        local preset=$1
        shift
        say "building the library and the example ($preset preset: $*)"
        if ! (cd "$root" && cmake --preset "$preset" >/dev/null); then
            say "configuring the $preset preset failed" >&2
            exit 2
        fi
        # kelva-fmu and its FMU binaries, for docs/fmi.md, where the build has
        # them (they need libzip and expat).
        if [ "$preset" = linux ] && (cd "$root" && cmake --build --preset linux --target help 2>/dev/null) |
            grep -q '^kelva-fmu:'; then
            set -- "$@" kelva-fmu kelvaplus-fmi2 kelvaplus-fmi3
        fi
        if ! (cd "$root" && cmake --build --preset "$preset" --target "$@"); then
            say "building $* ($preset) failed; if a target is unknown, examples/ is not part of the build" >&2
            say "(CMakeLists.txt needs the line add_subdirectory(examples)), or no Fortran compiler was found" >&2
            exit 2
        fi
    }
    if $build; then
        build_preset linux "${linux_targets[@]}"
        build_dir=$root/build/linux
        if [ ${#win32_targets[@]} -gt 0 ]; then
            build_preset win32 "${win32_targets[@]}"
            windows_build_dir=$root/build/win32
        fi
    fi
    for program in "$program_a" "$program_b"; do
        path=$(program_path "$program")
        if [ ! -f "$path" ]; then
            say "no program $path for '$program' (build it first: cmake --build --preset linux or win32)" >&2
            exit 77
        fi
        if [ "$(program_kind "$program")" = python ] && [ ! -f "$build_dir/libkelvaplus.so" ] &&
            [ -z "${KELVAPLUS_LIBRARY:-}" ]; then
            say "no library $build_dir/libkelvaplus.so for the Python case (build the linux preset)" >&2
            exit 77
        fi
    done
    if $needs_python && ! command -v "$python" >/dev/null; then
        say "no Python interpreter '$python' for the Python case" >&2
        exit 77
    fi

    # ----------------------------------------------------------- namespace --
    args=(--inside --no-install --no-build --build-dir "$build_dir" --windows-build-dir "$windows_build_dir"
          --timeout "$limit" --case-a "$program_a" --case-b "$program_b")
    if $compare; then args+=(--compare); fi
    if [ "$(id -u)" = 0 ]; then userns=(); else userns=(--user --map-root-user); fi
    if unshare "${userns[@]}" --net true 2>/dev/null; then
        say "running cases A and B in a private network namespace"
        if $needs_wine; then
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
    if $needs_wine; then
        say "a Windows case needs the namespace (its wineserver runs there); cannot run it here" >&2
        exit 2
    fi
fi

# ------------------------------------------------------------------ run --

work=$(mktemp -d "${TMPDIR:-/tmp}/kelva-example.XXXXXX") || exit 2
cd "$work" || exit 2
names=()
pids=()
shows=()
cleanup() {
    local pid
    for pid in "${pids[@]}" "${shows[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${pids[@]}" "${shows[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_case NAME PROGRAM: starts the case in the background, its output in
# NAME.log (read by --compare) and shown as it comes by tail, which ends with
# the case.
start_case() {
    local name=$1 program=$2 path
    path=$(program_path "$program")
    : >"$work/$name.log"
    # The case's name in its trace file (KELVA_PLUS_TRACE): A or B, as here.
    export KELVA_PLUS_CASE=$name
    case "$(program_kind "$program")" in
        wine)
            say "case $name is $path, under Wine"
            wine "$path" "$name" >"$work/$name.log" 2>&1 &
            ;;
        python)
            say "case $name is $path, in Python"
            # KELVAPLUS_LIBRARY set but empty: the module takes the library
            # it finds itself (that of a pip-installed package).
            KELVAPLUS_LIBRARY=${KELVAPLUS_LIBRARY-$build_dir/libkelvaplus.so} \
                "$python" "$path" "$name" >"$work/$name.log" 2>&1 &
            ;;
        *)
            [ "$program" = c ] || say "case $name is $path"
            "$path" "$name" >"$work/$name.log" 2>&1 &
            ;;
    esac
    names+=("$name")
    pids+=($!)
    tail -n +1 -f --pid="$!" "$work/$name.log" &
    shows+=($!)
}

started=$(date +%s%N)
start_case A "$program_a"
start_case B "$program_b"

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
    wait "${shows[$i]}" 2>/dev/null
    if [ $code = 0 ]; then
        say "case ${names[$i]} finished and passed its checks"
    else
        say "case ${names[$i]} FAILED (exit status $code)"
        status=1
    fi
done
pids=()
shows=()

# values LOG: what a case says it exchanged, one line per shown step, the
# final temperatures and the agreed run count, whichever case wrote it (case
# A names its own body first, case B the other way round).
values() {
    tr -d '\r' <"$1" | awk '
        function temperatures(    i, a, b) {
            for (i = 1; i < NF; i++) {
                if ($i == "T_A" && $(i + 1) == "=") a = $(i + 2)
                if ($i == "T_B" && $(i + 1) == "=") b = $(i + 2)
            }
            return "T_A=" a " T_B=" b
        }
        $2 == "step" { print "step " $3 " " temperatures(); next }
        / wall time; / { print "end " temperatures(); next }
        /: run count agreed: / { print "run count " $5 }'
}
if [ $status = 0 ] && $compare; then
    values "$work/A.log" >"$work/A.values"
    values "$work/B.log" >"$work/B.values"
    shown=$(grep -c '^step ' "$work/A.values")
    if [ "$shown" -lt 2 ] || ! grep -q '^end T_A=[0-9.]* T_B=[0-9.]*$' "$work/A.values" ||
        ! grep -q '^run count [0-9]' "$work/A.values"; then
        say "FAILED: case A did not report its steps, final temperatures and run count:" >&2
        cat "$work/A.values" >&2
        status=1
    elif ! diff "$work/A.values" "$work/B.values" >"$work/values.diff"; then
        say "FAILED: the two cases report different values (< case A, > case B):" >&2
        cat "$work/values.diff" >&2
        status=1
    else
        say "both cases report the same temperatures at $shown steps and at the end" \
            "($(sed -n 's/^end //p' "$work/A.values")), and the same $(grep '^run count' "$work/A.values")"
    fi
fi
if [ $status = 0 ]; then
    elapsed=$((($(date +%s%N) - started) / 1000000))
    say "both cases passed; the run took $((elapsed / 1000)).$(printf '%03d' $((elapsed % 1000))) s"
else
    say "FAILED"
fi
exit $status
