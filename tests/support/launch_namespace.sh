# Sourced by the launch test scripts that make computers of their own: the
# run moves into a private network namespace first, and its work folder.
#
#   in_private_namespace NAME SCRIPT MODE
#
# Outside a namespace of the test's own, runs SCRIPT MODE again inside one
# (through scripts/netns-run.sh, with a wineserver there for MODE wine) and
# does not return. Inside, refuses a namespace that has addresses of its own
# (the machine's), then makes the empty folder NAME_MODE under the current
# one, cds into it and sets work to it.
in_private_namespace() {
    local name=$1 script=$2 mode=$3 root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    if [ "${LAUNCH_TEST_IN_NAMESPACE:-}" != 1 ]; then
        export LAUNCH_TEST_IN_NAMESPACE=1
        if [ "$mode" = wine ]; then
            exec sh "$root/scripts/netns-run.sh" --emulator bash -- "$script" "$mode"
        fi
        exec sh "$root/scripts/netns-run.sh" -- bash "$script" "$mode"
    fi
    # Links and addresses are made here: never on the machine's own network.
    # A namespace of our own has no address but loopback yet.
    if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
        echo "$name: refusing to run in the machine's own network namespace" >&2
        exit 2
    fi
    work=$PWD/${name}_$mode
    rm -rf "$work"
    mkdir -p "$work"
    cd "$work" || exit 1
}
