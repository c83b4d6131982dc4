# Bounded waits for the test scripts that start processes (bash; sourced).
#
#   wait_line FILE PATTERN SECONDS  until a line of FILE matches
#   wait_listening PORT SECONDS     until something listens on the port here
#                                   (in this network namespace)
#   wait_pid PID SECONDS            the process's exit status, or 124 after
#                                   killing it by its pid when it overran

wait_line() {
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -lt $deadline ]; do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    return 1
}

wait_listening() {
    local hex deadline=$((SECONDS + $2))
    hex=$(printf ':%04X' "$1")
    while [ $SECONDS -lt $deadline ]; do
        awk -v p="$hex" 'substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
            /proc/net/tcp && return 0
        sleep 0.02
    done
    return 1
}

wait_pid() {
    local deadline=$((SECONDS + $2))
    while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.02; done
    if kill -0 "$1" 2>/dev/null; then
        kill -KILL "$1" 2>/dev/null
        wait "$1" 2>/dev/null
        return 124
    fi
    # (Quietly: the shell would say "Killed" of the victims.)
    wait "$1" 2>/dev/null
}
