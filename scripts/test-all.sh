#!/usr/bin/env bash
# Builds Kelva Plus natively and for 32-bit Windows and runs every test: the
# native tests directly, the Windows tests under Wine, all inside one private
# network namespace that talks only to its own loopback. Then the same tests
# of the native build with AddressSanitizer and UndefinedBehaviorSanitizer
# (asan) and with ThreadSanitizer (tsan), and every fuzz target for a short
# while (fuzz: fuzz/run.sh, KELVA_FUZZ_SECONDS per target, default 20).
# Before the builds, scripts/check-format.sh checks the house format.
#
#   bash scripts/test-all.sh                 linux, win32, asan, tsan and fuzz
#   bash scripts/test-all.sh linux           one preset (also: win32, asan, tsan, fuzz)
#   bash scripts/test-all.sh linux asan      several
#
# On a fresh Debian 12 machine, as root, it first installs what it needs.
# Exits non-zero when a build or a test fails.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 2

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux win32 asan tsan fuzz)
want_wine=false
want_fuzz=false
for preset in "${presets[@]}"; do
    case "$preset" in
        linux | asan | tsan) ;;
        win32) want_wine=true ;;
        fuzz) want_fuzz=true ;;
        *) echo "test-all: unknown preset '$preset' (linux, win32, asan, tsan, fuzz)" >&2; exit 2 ;;
    esac
done

started=$SECONDS
say() { printf '== [%4ds] %s\n' "$((SECONDS - started))" "$*"; }
jobs=$(nproc 2>/dev/null || echo 2)

# ---------------------------------------------------------------- packages --

# gfortran and python3 for the Fortran and Python example cases, pkg-config for
# the packaging test, python3-venv for the wheel test's virtual environment
# (its pip comes from ensurepip, offline).
packages=(cmake ninja-build g++ googletest libgtest-dev iproute2 util-linux gfortran python3 python3-venv pkg-config)
# nftables for the fault tests that drop or reset packets in their namespace.
packages+=(nftables)
# libzip and expat for kelva-fmu run, which unpacks FMUs and reads their
# modelDescription.xml.
packages+=(libzip-dev libexpat1-dev)
# tcpdump and tshark for the tests of the Wireshark dissector.
packages+=(tcpdump tshark)
# chromium renders kelva-trace's timeline in its test; python3-numpy for the
# Python module's tests with numpy arrays.
packages+=(chromium python3-numpy)
# libzip for kelva-fmu, xmllint for the tests of the FMUs it makes.
packages+=(libzip-dev libxml2-utils)
if $want_wine; then
    packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686 gfortran-mingw-w64-i686 wine wine32:i386)
fi
# clang-format for the format check, where the run can install it (as root);
# without it the check is skipped with a line.
if [ "$(id -u)" = 0 ]; then
    packages+=(clang-format)
fi
# The fuzz targets need clang and its libFuzzer runtime.
if $want_fuzz; then
    packages+=(clang libclang-rt-14-dev)
fi
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    if [ "$(id -u)" != 0 ]; then
        echo "test-all: these packages are missing and only root can install them: ${missing[*]}" >&2
        exit 2
    fi
    export DEBIAN_FRONTEND=noninteractive
    if $want_wine && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386 || exit 2
    fi
    apt-get update || exit 2
    apt-get install -y "${missing[@]}" || exit 2
else
    say "packages present"
fi

# ----------------------------------------------------------------- format --

status=0
say "format check"
bash "$root/scripts/check-format.sh" || status=1

# ----------------------------------------------------------------- builds --

built=()
for preset in "${presets[@]}"; do
    # fuzz/run.sh builds the fuzz targets itself.
    [ "$preset" = fuzz ] && continue
    say "configure $preset"
    if ! cmake --preset "$preset"; then
        echo "test-all: configuring $preset failed" >&2
        status=1
        continue
    fi
    say "build $preset"
    # Keep going past a failing file, so that everything that compiles is
    # built and its tests run; the failure still fails the run.
    if ! cmake --build --preset "$preset" --parallel "$jobs" -- -k 0; then
        echo "test-all: building $preset failed (see the errors above); running the tests anyway" >&2
        status=1
    fi
    built+=("$preset")
done
[ ${#built[@]} -gt 0 ] || $want_fuzz || { say "nothing was configured"; exit 1; }

# ------------------------------------------------------------------ tests --

export WINEPREFIX="$root/build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if $want_wine; then
    mkdir -p "$WINEPREFIX"
    # A wineserver of this prefix outside the namespace would be found through
    # its socket file, and the Windows tests' sockets would be made outside.
    wineserver -k >/dev/null 2>&1
fi

[ ${#built[@]} -gt 0 ] && say "tests (${built[*]}) in a private network namespace"
# shellcheck disable=SC2016
inner='
set -u
elapsed=$1
jobs=$2
shift 2
say() { printf "== [%4ds] %s\n" "$((SECONDS + elapsed))" "$*"; }
ip link set lo up || { echo "test-all: cannot bring up lo in the namespace" >&2; exit 1; }
status=0
for preset in "$@"; do
    if [ "$preset" = win32 ]; then
        exec 9>"$WINEPREFIX.lock"
        flock -w 900 9 || { echo "test-all: the Wine prefix stays locked" >&2; status=1; continue; }
        wineserver -k >/dev/null 2>&1
        wineserver -p 9>&- || { echo "test-all: cannot start wineserver" >&2; status=1; continue; }
        KELVA_WINE_NETNS=$(readlink /proc/self/ns/net)
        export KELVA_WINE_NETNS
        # Boot Wine before the tests: the first Wine process starts the
        # system processes (services.exe and the rest), which the persistent
        # wineserver keeps. Started from a test, they would hold on to the
        # output pipes of CTest, which then waits for them until the timeout.
        if [ -f "$WINEPREFIX/system.reg" ]; then
            say "starting Wine in $WINEPREFIX"
            boot=""
        else
            say "creating the Wine prefix $WINEPREFIX"
            boot="-i"
        fi
        if ! timeout -k 10 600 wineboot $boot </dev/null >"$WINEPREFIX.boot.log" 2>&1 9>&-; then
            echo "test-all: wineboot $boot failed:" >&2
            cat "$WINEPREFIX.boot.log" >&2
        fi
        say "ctest --preset win32"
        ctest --preset win32 --output-on-failure || status=1
        wineserver -k >/dev/null 2>&1
        exec 9>&-
    elif [ "$preset" = tsan ]; then
        # ThreadSanitizer cannot map its shadow memory where the address
        # space is randomised with many bits: run the tests without it.
        say "ctest --preset tsan (address space randomisation off)"
        setarch "$(uname -m)" -R ctest --preset tsan --output-on-failure --parallel "$jobs" || status=1
    else
        say "ctest --preset $preset"
        ctest --preset "$preset" --output-on-failure --parallel "$jobs" || status=1
    fi
done
exit $status
'
if [ ${#built[@]} -gt 0 ]; then
    unshare --net --pid --mount-proc --fork --kill-child bash -c "$inner" test-all "$((SECONDS - started))" "$jobs" "${built[@]}" ||
        status=1
fi

# ------------------------------------------------------------------- fuzz --

if $want_fuzz; then
    # Builds the fuzz preset and runs each target in a network namespace of
    # its own; an input that fails a target is named in its output.
    say "fuzz targets, ${KELVA_FUZZ_SECONDS:-20} s each"
    bash "$root/fuzz/run.sh" "${KELVA_FUZZ_SECONDS:-20}" || status=1
fi

if [ $status -eq 0 ]; then
    say "all builds and tests passed"
else
    say "FAILED: a build or a test failed (see above)"
fi
exit $status
