#!/usr/bin/env bash
# kelva-check, case by case: each case is a mapping file's content, the
# arguments, the exact output expected and the exit status. The cases run on
# a computer of their own: a private network namespace (with a wineserver in
# it for the Windows build), a host name of its own (UTS namespace) and an
# /etc/hosts of its own (mount namespace, bind mount):
#
#   alpha 10.77.0.1 (this computer; the address is on lo)   beta 10.77.0.2
#   gamma 10.77.0.3   loopy 127.0.1.1   delta, nowhere: no address
#
#   kelva_check_test.sh
#
# Environment (CTest sets it, see tests/tools/CMakeLists.txt): KELVA_CHECK
# and KELVA_PEER, the tools of this build (.exe: run under Wine; kelva-peer
# holds a port open for the case of a port in use), WINEPREFIX.
# Exit status 0 when every case passed, 1 otherwise.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
check=${KELVA_CHECK:-}
peer=${KELVA_PEER:-}
[ -n "$check" ] && [ -n "$peer" ] || { echo "kelva_check_test: KELVA_CHECK and KELVA_PEER must name the tools" >&2; exit 2; }
case "$check" in
    *.exe) wine=wine ;;
    *) wine="" ;;
esac

# ------------------------------------------------------------ the computer --

case "${KELVA_CHECK_TEST_STAGE:-}" in
    "")
        export KELVA_CHECK_TEST_STAGE=network
        if [ -n "$wine" ]; then
            # Windows sockets live in the wineserver: it must run in the namespace.
            exec sh "$root/scripts/netns-run.sh" --emulator bash -- "${BASH_SOURCE[0]}" "$@"
        fi
        exec sh "$root/scripts/netns-run.sh" -- bash "${BASH_SOURCE[0]}" "$@"
        ;;
    network)
        # Never on the machine's own network: an address goes on lo here. A
        # namespace of our own has no address but loopback yet.
        if [ -n "$(ip -4 -o addr show scope global 2>/dev/null)" ]; then
            echo "kelva_check_test: refusing to run in the machine's own network namespace" >&2
            exit 2
        fi
        export KELVA_CHECK_TEST_STAGE=computer
        # scope host: the address is no outside address of the namespace, which
        # the Windows tests share one after another.
        ip addr add 10.77.0.1/32 dev lo scope host || { echo "kelva_check_test: cannot add 10.77.0.1 to lo" >&2; exit 1; }
        unshare --uts --mount bash "${BASH_SOURCE[0]}" "$@"
        status=$?
        ip addr del 10.77.0.1/32 dev lo scope host
        exit $status
        ;;
esac

work=$PWD/kelva_check
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
cat > hosts <<'EOF'
127.0.0.1 localhost
10.77.0.1 alpha
10.77.0.2 beta
10.77.0.3 gamma
127.0.1.1 loopy
EOF
printf 'hosts: files\n' > nsswitch.conf
hostname alpha && mount --bind "$work/hosts" /etc/hosts && mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf ||
    { echo "kelva_check_test: cannot make the test computer" >&2; exit 1; }

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
cases=0

# expect TITLE STATUS ARGS... < EXPECTED: writes $MAP (printf %b) to
# network.map, runs kelva-check network.map ARGS..., and compares its status
# and its whole output with EXPECTED; the error output must stay empty.
# With TAIL=N set, only the output's last N lines are compared.
expect() {
    local title=$1 want=$2
    shift 2
    cases=$((cases + 1))
    printf '%b' "$MAP" > network.map
    cat > expected
    timeout -k 5 60 $wine "$check" network.map "$@" > got.raw 2> err.raw
    local status=$?
    tr -d '\r' < got.raw > got
    [ -n "${TAIL:-}" ] && { tail -n "$TAIL" got > got.tail; mv got.tail got; }
    local ok=true
    if [ "$status" != "$want" ]; then
        echo "FAIL: $title: exit status $status, expected $want"
        ok=false
    fi
    if ! diff -u expected got > diff; then
        echo "FAIL: $title: other output than expected:"
        cat diff
        ok=false
    fi
    if [ -s err.raw ]; then
        echo "FAIL: $title: wrote to the error output:"
        cat err.raw
        ok=false
    fi
    if $ok; then echo "ok: $title"; else failures=$((failures + 1)); fi
}

# usage TITLE STATUS LINE ARGS...: a command line alone; LINE must be on the
# standard output (status 0) or the error output (otherwise).
usage() {
    local title=$1 want=$2 line=$3
    shift 3
    cases=$((cases + 1))
    timeout -k 5 60 $wine "$check" "$@" > got.raw 2> err.raw
    local status=$? ok=true stream=err.raw
    [ "$want" = 0 ] && stream=got.raw
    if [ "$status" != "$want" ]; then
        echo "FAIL: $title: exit status $status, expected $want"
        ok=false
    fi
    if ! tr -d '\r' < "$stream" | grep -qxF -- "$line"; then
        echo "FAIL: $title: no line \"$line\" in the $([ "$want" = 0 ] && echo standard || echo error) output:"
        cat "$stream"
        ok=false
    fi
    if [ "$want" != 0 ] && [ -s got.raw ]; then
        echo "FAIL: $title: wrote to the standard output"
        ok=false
    fi
    if $ok; then echo "ok: $title"; else failures=$((failures + 1)); fi
}

# ------------------------------------------------------------------ cases --

MAP='! Kelva Plus Computer/Socket Mapping\n   alpha   beta   5101\nbeta alpha:5102\ngamma delta 5103\n\nLocalHost localhost 5104\n127.0.0.1 gamma 5105\n'
expect "a sound map: comment, blanks, colon, a line for others, localhost, 127.0.0.1" 0 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: comment
line 2: "alpha" "beta" port 5101 -> kept: remote computer beta (10.77.0.2)
line 3: "beta" "alpha" port 5102 -> kept: remote computer beta (10.77.0.2)
line 4: "gamma" "delta" port 5103 -> not for this computer
line 5: blank
line 6: "LocalHost" "localhost" port 5104 -> kept: remote computer alpha (this computer, 10.77.0.1)
line 7: "127.0.0.1" "gamma" port 5105 -> kept: remote computer gamma (10.77.0.3)
kelva-check: 4 entries kept, no problems
EOF

MAP='alpha beta 5101\r\nbeta alpha:5102\r\n'
expect "line ends of carriage return and line feed" 0 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta" port 5101 -> kept: remote computer beta (10.77.0.2)
line 2: "beta" "alpha" port 5102 -> kept: remote computer beta (10.77.0.2)
kelva-check: 2 entries kept, no problems
EOF

# A carriage return right before the line feed is dropped, as a Windows text
# stream drops it; a second one before it stays in the name, a byte like any
# other. Only the native reader is checked here: the Windows build's reader
# drops that second one too (its stream and its own reading each drop one),
# which a text stream does not do.
if [ -z "$wine" ]; then
MAP='alpha beta\r\r\nalpha gamma 5105\r\r\nbeta\r\r\n'
expect "two carriage returns before a line feed: the first stays in the name" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta\r\n" port 0 -> kept: remote computer "beta\r\n" (no address)
  problem: the name "beta\r\n" holds the control character 0x0d: the name will never match a computer; fix: remove the control character
line 2: "alpha" "gamma" port 5105 -> kept: remote computer gamma (10.77.0.3)
line 3: "beta\r\n" "" port 0 -> refused by the library
  problem: the name "beta\r\n" holds the control character 0x0d: the name will never match a computer; fix: remove the control character
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
kelva-check: 2 entries kept, 2 problems; 1 line refused as a follow-up of a missing port
EOF
fi

MAP='gamma delta 5201\nalpha beta 5201\ngamma delta 5201\nalpha gamma 5201\n'
expect "a port listed twice: refused after a kept line, even for other computers" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "gamma" "delta" port 5201 -> not for this computer
line 2: "alpha" "beta" port 5201 -> kept: remote computer beta (10.77.0.2)
line 3: "gamma" "delta" port 5201 -> refused by the library
  problem: port 5201 is listed twice (kept from line 2): the library refuses this line with two error lines; fix: give each pair of cases a port of its own
line 4: "alpha" "gamma" port 5201 -> refused by the library
  problem: port 5201 is listed twice (kept from line 2): the library refuses this line with two error lines; fix: give each pair of cases a port of its own
kelva-check: 1 entry kept, 2 problems
EOF

MAP='alpha beta 5301 and then a long comment that goes on well past the seventy-ninth character 5399\nalpha gamma 5302\n'
expect "a line cut after 79 characters: its rest is a line of its own" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta" port 5301 -> kept: remote computer beta (10.77.0.2)
  problem: longer than 79 characters: the library cuts it after the 79th and reads the rest as a line of its own; fix: shorten the line to 79 characters
  note: text after the port is not read: "and then a long comment that goes on well past the seventy-nint"; the guide asks for comments on lines of their own, starting with "!"
line 1 (rest): "h" "character" port 5399 -> not for this computer
line 2: "alpha" "gamma" port 5302 -> kept: remote computer gamma (10.77.0.3)
kelva-check: 2 entries kept, 1 problem
EOF

MAP="alpha beta 5311$(printf '%69s' '')\n"
expect "a line longer than 79 characters whose rest is only blanks" 0 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta" port 5311 -> kept: remote computer beta (10.77.0.2)
  note: longer than 79 characters: the rest holds only blanks and is read as an empty line of its own
line 1 (rest): blank
kelva-check: 1 entry kept, no problems
EOF

MAP='alpha beta\nbeta alpha 5401\ngamma\nalpha gamma'
expect "names that keep the line feed; a last line without one; port 0 kept, then listed twice" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta\n" port 0 -> kept: remote computer "beta\n" (no address)
  problem: the line ends after the second name, which keeps the line feed, and has no port; fix: write the port after the second name
line 2: "beta" "alpha" port 5401 -> kept: remote computer beta (10.77.0.2)
line 3: "gamma\n" "" port 0 -> refused by the library
  problem: the line ends after the first name, which keeps the line feed, and has no second name and no port; fix: write the second name and the port after the first name
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
line 4: "alpha" "gamma" port 0 -> refused by the library
  problem: no port: the port field holds no digit, or only zeros; fix: write the port after the second name
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
kelva-check: 2 entries kept, 3 problems; 2 lines refused as follow-ups of a missing port
EOF

MAP='alpha beta 0\nalpha beta 50x00\nalpha gamma 100000\nalpha gamma 123456789012\nalpha localhost 70000\ngamma delta 0\n'
expect "ports: 0, digits among letters, outside 1..99999, too large, above 65535" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta" port 0 -> kept: remote computer beta (10.77.0.2)
  problem: no port: the port field holds no digit, or only zeros; fix: write the port after the second name
line 2: "alpha" "beta" port 5000 -> kept: remote computer beta (10.77.0.2)
line 3: "alpha" "gamma" port 100000 -> kept: remote computer gamma (10.77.0.3)
  problem: port 100000 is outside 1..99999: the launch would stop at it (no record); fix: write a port from 1 to 65535
line 4: "alpha" "gamma" port too large -> dropped by the library
  problem: the port field does not fit in a 32-bit integer: the library drops the line with an error; fix: write a port from 1 to 65535
line 5: "alpha" "localhost" port 70000 -> kept: remote computer alpha (this computer, 10.77.0.1)
  problem: port 70000 reaches the network as port 4464 (its low 16 bits); fix: write a port from 1 to 65535
line 6: "gamma" "delta" port 0 -> refused by the library
  problem: no port: the port field holds no digit, or only zeros; fix: write the port after the second name
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
kelva-check: 4 entries kept, 5 problems; 1 line refused as a follow-up of a missing port
EOF

MAP='alpha delta 5501\ngamma delta 5502\nalpha beta:5503\nalpha:beta 5504\n'
expect "names without an address; a colon that empties the second name" 1 --as alpha <<EOF
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "delta" port 5501 -> kept: remote computer delta (no address)
  problem: the remote computer delta has no IPv4 address: the launch would stop here
line 2: "gamma" "delta" port 5502 -> not for this computer
line 3: "alpha" "beta" port 5503 -> kept: remote computer beta (10.77.0.2)
line 4: "alpha" "" port 0 -> kept: remote computer "" (no address)
  problem: the second name is empty: a colon right after the first name starts the port field, which then holds no port; fix: write a blank in place of the colon
kelva-check: 3 entries kept, 2 problems
EOF

MAP='\talpha beta 5801\n  ! alpha beta 5802\nalpha\tbeta 5803\n'
expect "a tab is no blank; a \"!\" after blanks is no comment" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "\talpha" "beta" port 5801 -> not for this computer
  problem: the name "\talpha" holds a tab: only blanks separate the fields, so the name will never match a computer; fix: remove the tab
line 2: "!" "alpha" port 0 -> kept: remote computer ! (no address)
  problem: a "!" after blanks does not start a comment: only one in the first column does; fix: move the "!" to the first column
line 3: "alpha\tbeta" "5803\n" port 0 -> refused by the library
  problem: the name "alpha\tbeta" holds a tab: only blanks separate the fields, so the name will never match a computer; fix: write a blank in place of the tab
  follow-up: port 0 is already kept from line 2, which has no port: the library refuses this line with two error lines
kelva-check: 1 entry kept, 3 problems; 1 line refused as a follow-up of a missing port
EOF

MAP='loopy beta 5601\n'
expect "a host name that resolves to a loopback address, with another computer in the map" 1 --as loopy <<'EOF'
network.map, as kelva_plus_fileread reads it on loopy (127.0.1.1):
line 1: "loopy" "beta" port 5601 -> kept: remote computer beta (10.77.0.2)
this computer:
  problem: the host name loopy resolves to 127.0.1.1, a loopback address: the listeners of a case here open there, where the other computers of the map (beta) cannot reach them; fix: give the host name the computer's network address (in /etc/hosts, for instance)
kelva-check: 1 entry kept, 1 problem
EOF

MAP='loopy localhost 5602\n127.0.0.1 loopy 5603\n'
expect "a loopback host name is fine when every case runs on this computer" 0 --as loopy <<'EOF'
network.map, as kelva_plus_fileread reads it on loopy (127.0.1.1):
line 1: "loopy" "localhost" port 5602 -> kept: remote computer loopy (this computer, 127.0.1.1)
line 2: "127.0.0.1" "loopy" port 5603 -> kept: remote computer loopy (this computer, 127.0.1.1)
kelva-check: 2 entries kept, no problems
EOF

MAP='alpha beta 5701\n'
expect "--as a host name without an address: the library refuses every line" 1 --as nowhere <<'EOF'
network.map, as kelva_plus_fileread reads it on nowhere:
line 1: "alpha" "beta" port 5701 -> refused by the library
this computer:
  problem: the library cannot tell this computer's names and refuses every line (255): the host name nowhere has no IPv4 address here: Looking up the host name : Host not found
kelva-check: 0 entries kept, 1 problem
EOF

MAP='alpha beta 5702\n'
expect "--as another computer: its ports are not checked for listeners" 0 --as beta <<'EOF'
network.map, as kelva_plus_fileread reads it on beta (10.77.0.2):
line 1: "alpha" "beta" port 5702 -> kept: remote computer alpha (10.77.0.1)
this computer:
  note: ports not checked for listeners: 10.77.0.2 is not an address of this computer
kelva-check: 1 entry kept, no problems
EOF

MAP=''
expect "an empty file" 0 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
this computer:
  note: no line names alpha (10.77.0.1): a start-up there would open no connection
kelva-check: 0 entries kept, no problems
EOF

MAP='localhost localhost 6001\nalpha beta 6002\n'
expect "this computer's own names (no --as)" 0 <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "localhost" "localhost" port 6001 -> kept: remote computer alpha (this computer, 10.77.0.1)
line 2: "alpha" "beta" port 6002 -> kept: remote computer beta (10.77.0.2)
kelva-check: 2 entries kept, no problems
EOF

# The same map on a computer whose host name resolves to a loopback address,
# and on one whose host name has no address at all.
hostname loopy
expect "this computer's host name resolves to a loopback address (no --as)" 0 <<'EOF'
network.map, as kelva_plus_fileread reads it on loopy (127.0.1.1):
line 1: "localhost" "localhost" port 6001 -> kept: remote computer loopy (this computer, 127.0.1.1)
line 2: "alpha" "beta" port 6002 -> not for this computer
kelva-check: 1 entry kept, no problems
EOF
MAP='localhost beta 6003\n'
expect "this computer's loopback host name with another computer in the map (no --as)" 1 <<'EOF'
network.map, as kelva_plus_fileread reads it on loopy (127.0.1.1):
line 1: "localhost" "beta" port 6003 -> kept: remote computer beta (10.77.0.2)
this computer:
  problem: the host name loopy resolves to 127.0.1.1, a loopback address: the listeners of a case here open there, where the other computers of the map (beta) cannot reach them; fix: give the host name the computer's network address (in /etc/hosts, for instance)
kelva-check: 1 entry kept, 1 problem
EOF
hostname nowhere
expect "this computer's host name has no address (no --as)" 1 <<'EOF'
network.map, as kelva_plus_fileread reads it on this computer:
line 1: "localhost" "beta" port 6003 -> refused by the library
this computer:
  problem: the library cannot tell this computer's names and refuses every line (255): *** ERROR in Kelva Plus: The local host name nowhere has no IPv4 address: Looking up the local host name : Host not found
kelva-check: 0 entries kept, 1 problem
EOF
hostname alpha

# A port that another process listens on: kelva-peer waits for its host
# there (nobody connects), on this computer's address.
port=6101
timeout -k 5 60 $wine "$peer" --port $port --echo --count 1 --init 1 --timeout 50 > peer.out 2>&1 &
pids+=($!)
listening=false
deadline=$((SECONDS + 40))
hex=$(printf ':%04X' $port)
while [ $SECONDS -lt $deadline ]; do
    if awk -v p="$hex" 'substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp; then
        listening=true
        break
    fi
    sleep 0.1
done
$listening || { echo "FAIL: kelva-peer does not listen on port $port:"; cat peer.out; failures=$((failures + 1)); }
MAP='alpha beta 6101\nlocalhost localhost 6102\n'
expect "a port that another process on this computer listens on" 1 <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta" port 6101 -> kept: remote computer beta (10.77.0.2)
  problem: another process on this computer already listens on 10.77.0.1:6101; fix: end that process, or give this pair of cases another port
line 2: "localhost" "localhost" port 6102 -> kept: remote computer alpha (this computer, 10.77.0.1)
kelva-check: 2 entries kept, 1 problem
EOF
kill -TERM "${pids[-1]}" 2>/dev/null

# One cause, reported once: the first line without a port keeps port 0, and
# every later line without one (a blank line too) is refused as a duplicate
# of it. Those refusals are shown as follow-ups and not counted; a follow-up
# line that lacks a port of its own still has that problem.
MAP='alpha beta\nalpha gamma 5102\n\ngamma delta\nbeta alpha\n'
expect "a missing port is the problem; the refusals after it are its follow-ups" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta\n" port 0 -> kept: remote computer "beta\n" (no address)
  problem: the line ends after the second name, which keeps the line feed, and has no port; fix: write the port after the second name
line 2: "alpha" "gamma" port 5102 -> kept: remote computer gamma (10.77.0.3)
line 3: blank -> refused by the library
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
line 4: "gamma" "delta\n" port 0 -> refused by the library
  problem: the line ends after the second name, which keeps the line feed, and has no port; fix: write the port after the second name
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
line 5: "beta" "alpha\n" port 0 -> refused by the library
  problem: the line ends after the second name, which keeps the line feed, and has no port; fix: write the port after the second name
  follow-up: port 0 is already kept from line 1, which has no port: the library refuses this line with two error lines
kelva-check: 2 entries kept, 3 problems; 3 lines refused as follow-ups of a missing port
EOF

MAP='alpha beta\t5901\n'
expect "a tab between the second name and the port: the tab is the cause" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta\t5901\n" port 0 -> kept: remote computer "beta\t5901\n" (no address)
  problem: the name "beta\t5901\n" holds a tab: only blanks separate the fields, so the name will never match a computer; fix: write a blank in place of the tab
kelva-check: 1 entry kept, 1 problem
EOF

MAP='alpha beta 5101 ! the solver port\nalpha gamma 5102!main\n'
expect "comments after the port are noted" 0 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "beta" port 5101 -> kept: remote computer beta (10.77.0.2)
  note: text after the port is not read: "! the solver port"; the guide asks for comments on lines of their own, starting with "!"
line 2: "alpha" "gamma" port 5102 -> kept: remote computer gamma (10.77.0.3)
  note: a comment right after the port is read into the port field (the library passes over its letters); the guide asks for comments on lines of their own, starting with "!"
kelva-check: 2 entries kept, no problems
EOF

MAP='alpha gamma 5103!line2\n'
expect "a comment against the port whose digits join it" 1 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "gamma" port 51032 -> kept: remote computer gamma (10.77.0.3)
  problem: a comment right after the port is read into the port field, and its digits join the port; fix: write the comment on a line of its own, starting with "!"
kelva-check: 1 entry kept, 1 problem
EOF

# --as another computer: a name that resolves to a loopback address here is
# this computer, not the one named; --as this computer's own name keeps it.
MAP='beta loopy 5001\nbeta localhost 5002\nalpha beta 5003\n'
expect "--as another computer: a loopback name here is not that computer" 0 --as beta <<'EOF'
network.map, as kelva_plus_fileread reads it on beta (10.77.0.2):
line 1: "beta" "loopy" port 5001 -> kept: remote computer loopy (127.0.1.1)
  note: loopy resolves to 127.0.1.1 here, a loopback address of this computer, which is not beta: what it names there is for beta to resolve
line 2: "beta" "localhost" port 5002 -> kept: remote computer beta (this computer, 10.77.0.2)
line 3: "alpha" "beta" port 5003 -> kept: remote computer alpha (10.77.0.1)
this computer:
  note: ports not checked for listeners: 10.77.0.2 is not an address of this computer
kelva-check: 3 entries kept, no problems
EOF
MAP='alpha loopy 5001\nbeta localhost 5002\n'
expect "--as this computer: a loopback name is this computer" 0 --as alpha <<'EOF'
network.map, as kelva_plus_fileread reads it on alpha (10.77.0.1):
line 1: "alpha" "loopy" port 5001 -> kept: remote computer loopy (this computer, 127.0.1.1)
line 2: "beta" "localhost" port 5002 -> kept: remote computer beta (10.77.0.2)
kelva-check: 2 entries kept, no problems
EOF

# The map holds 1024 entries: the 1025th kept line is refused.
MAP=$(for p in $(seq 10001 11025); do printf 'alpha beta %d\\n' "$p"; done)
TAIL=4 expect "the 1025th kept line is refused" 1 --as alpha <<'EOF'
line 1024: "alpha" "beta" port 11024 -> kept: remote computer beta (10.77.0.2)
line 1025: "alpha" "beta" port 11025 -> refused by the library
  problem: the map holds at most 1024 entries: the library refuses this line
kelva-check: 1024 entries kept, 1 problem
EOF

usage "--help" 0 "Usage: kelva-check MAPFILE [--as HOSTNAME]" --help
usage "-h" 0 "Usage: kelva-check MAPFILE [--as HOSTNAME]" -h
usage "--help lists --version" 0 "  --version      show the version and exit" --help
usage "--version" 0 "kelva-check (Kelva Plus) ${KELVA_VERSION:?KELVA_VERSION names the version}" --version
usage "no mapping file" 2 "kelva-check: no mapping file given"
usage "two mapping files" 2 "kelva-check: more than one mapping file: other.map" network.map other.map
usage "unknown option" 2 "kelva-check: unknown option '--bogus'" network.map --bogus
usage "--as without a name" 2 "kelva-check: option '--as' needs a host name" network.map --as
usage "--as with an empty name" 2 "kelva-check: option '--as' needs a host name of 1 to 599 bytes" network.map --as=
usage "a pointer to --help" 2 "Try 'kelva-check --help' for more information." --bogus
usage "a file that cannot be opened" 2 "kelva-check: cannot open the mapping file missing.map: No such file or directory" missing.map

if [ $failures = 0 ]; then
    echo "kelva_check_test: PASS ($cases cases)"
    exit 0
fi
echo "kelva_check_test: FAIL ($failures of $cases cases)"
exit 1
