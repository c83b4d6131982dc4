#!/bin/sh
# Runs one test executable in a private network namespace, so that whatever it
# opens talks only to that namespace's loopback. CTest calls this for every
# GoogleTest executable.
#
#   netns-run.sh -- PROGRAM [ARGS...]                  native
#   netns-run.sh --emulator wine -- PROGRAM [ARGS...]  Windows build
#
# Native: a new network and PID namespace for the one run (as root, or in an
# unprivileged user namespace). The namespace's first process is a shell that
# waits for the program; when it ends, or the run is killed, the kernel ends
# every process left in the namespace, so no helper outlives its test.
#
# Under Wine the sockets live in the wineserver process, so the wineserver
# must run in the namespace too. scripts/test-all.sh starts one for the whole
# run and puts that namespace's id in KELVA_WINE_NETNS; inside it the program
# just runs. Anywhere else this script makes the namespace itself, starts a
# wineserver for WINEPREFIX in it, runs the program and stops the wineserver,
# all under a lock on the prefix (test-all.sh takes the same lock), since one
# prefix can have only one wineserver.
set -u

emulator=""
while [ $# -gt 0 ]; do
    case "$1" in
        --emulator)
            shift
            while [ $# -gt 0 ] && [ "$1" != "--" ]; do
                emulator="$emulator $1"
                shift
            done
            ;;
        --) shift; break ;;
        *) echo "netns-run: unexpected argument '$1'" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "netns-run: no program given" >&2; exit 2; }

if [ "$(id -u)" = 0 ]; then
    userns=""
else
    userns="--user --map-root-user"
fi

if [ -z "$emulator" ]; then
    # shellcheck disable=SC2086
    exec unshare $userns --net --pid --mount-proc --fork --kill-child sh -c '
        ip link set lo up || { echo "netns-run: cannot bring up lo" >&2; exit 125; }
        "$@"' netns-run "$@"
fi

here=$(readlink /proc/self/ns/net)
if [ -n "${KELVA_WINE_NETNS:-}" ] && [ "$KELVA_WINE_NETNS" = "$here" ]; then
    # shellcheck disable=SC2086
    exec $emulator "$@"
fi

: "${WINEPREFIX:?netns-run: WINEPREFIX must name the prefix of the Windows tests}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
lock="$WINEPREFIX.lock"
export KELVA_EMULATOR="$emulator"
# shellcheck disable=SC2086
exec flock -w 900 "$lock" unshare $userns --net --pid --mount-proc --fork --kill-child sh -c '
    ip link set lo up || { echo "netns-run: cannot bring up lo" >&2; exit 125; }
    # A wineserver of this prefix outside would be found through its socket
    # file and would make the sockets outside the namespace.
    wineserver -k >/dev/null 2>&1
    wineserver -p || { echo "netns-run: cannot start wineserver" >&2; exit 125; }
    # Boot first, with the output elsewhere: the system processes that the
    # first Wine process starts would otherwise hold the caller'"'"'s output
    # pipes open.
    if [ -f "$WINEPREFIX/system.reg" ]; then boot=""; else boot="-i"; fi
    timeout -k 10 600 wineboot $boot </dev/null >/dev/null 2>&1 || echo "netns-run: wineboot $boot failed" >&2
    $KELVA_EMULATOR "$@"
    rc=$?
    wineserver -k >/dev/null 2>&1
    exit $rc' netns-run "$@"
