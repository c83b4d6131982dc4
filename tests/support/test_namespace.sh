# The private network namespace of a test script that couples processes
# (bash; sourced), so that it talks only to its own loopback.
#
#   enter_test_namespace NAME FLAG WINE SCRIPT ARGS...
#
# Outside the namespace (FLAG not 1 in the environment) runs SCRIPT ARGS
# again inside a new one, with FLAG=1: through scripts/netns-run.sh when WINE
# is true (Wine needs its setup there), otherwise in a network and PID
# namespace with lo up. Inside, refuses (exit 2) a namespace with outside
# addresses. NAME starts the script's error lines.

enter_test_namespace() {
    local name=$1 flag=$2 wine=$3 script=$4
    shift 4
    if [ "${!flag:-}" != 1 ]; then
        export "$flag=1"
        if $wine; then
            exec sh "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns-run.sh" --emulator bash -- "$script" "$@"
        fi
        local userns
        if [ "$(id -u)" = 0 ]; then userns=(); else userns=(--user --map-root-user); fi
        exec unshare "${userns[@]}" --net --pid --mount-proc --fork --kill-child \
            bash -c "ip link set lo up || { echo '$name: cannot bring up lo' >&2; exit 1; }; exec bash \"\$0\" \"\$@\"" \
            "$script" "$@"
    fi
    if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
        echo "$name: refusing to run in a namespace with outside addresses" >&2
        exit 2
    fi
}
