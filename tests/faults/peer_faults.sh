#!/usr/bin/env bash
# Couplings whose other case fails, many at once in one private network
# namespace, each pair on ports of its own. The surviving case (fault_case
# --peer-ends) checks every value it reads bit for bit, every result and
# every line; this script checks that it ended well, that each of its ports
# answered 0 or -1 within one second of the fault, and that nothing hung.
#
#   peer_faults.sh native|wine
#
#   native  FAULT_RUNS (default 200) pairs of fault_case whose second case
#           is killed with SIGKILL at a random step: half of them kill
#           themselves at a chosen place of a chosen step, half are killed
#           by this script a random time into their steps; who listens and
#           the counts per port are drawn too. Then fault_peer against a
#           fault_case: connections reset (SO_LINGER 0), send sides shut
#           down early, and one pause of 11 s (the read warns once, then
#           "Connection restored.").
#           With nft (Debian: nftables), two more pairs of fault_case that
#           step every 10 ms: the first port's packets dropped for 11 s by a
#           rule in this namespace (each read of it warns once, then
#           "Connection restored.", every value intact), and both ports'
#           packets rejected with a TCP reset (0 or -1 within a second).
#   wine    a few of the same with one case under Wine, the other native
#           (the linux preset's programs; exit 77 when they are not built);
#           a Windows case that dies ends itself with TerminateProcess
#   stress, stress-wine
#           the reads under load: one busy process per core, and beside them
#           many couplings at once (stress-wine: one case of each under
#           Wine), some relaunched on the same ports, some whose host stays
#           away between steps, some whose peer is killed or ends. Every read
#           whose values came may take at most STRESS_READ_LIMIT_MS (2000),
#           a hang bound: such a read's values were sent before it began or
#           right after, by a peer that waits for nothing else. The longest
#           such read of every case is reported.
#
# The draws come from FAULT_SEED (printed; set it to repeat a run). Every
# process is started with a time limit and killed by its pid when it
# overruns; the namespace goes with the script. Exit 0 when every run held.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:-}
case "$mode" in
    native | stress) wine_needed=false ;;
    wine | stress-wine) wine_needed=true ;;
    *) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac

# ------------------------------------------------------------ namespace --

# shellcheck source=../support/test_namespace.sh
. "$root/tests/support/test_namespace.sh"
enter_test_namespace peer_faults FAULT_TEST_IN_NAMESPACE "$wine_needed" "${BASH_SOURCE[0]}" "$@"

# ------------------------------------------------------------- programs --

case_program=${FAULT_CASE:-}
peer_program=${FAULT_PEER:-}
if $wine_needed; then
    windows_case=$case_program
    case_program=${FAULT_NATIVE_CASE:-}
    peer_program=${FAULT_NATIVE_PEER:-}
    if [ ! -f "$windows_case" ]; then echo "peer_faults: $windows_case is not built" >&2; exit 77; fi
    if [ ! -x "$case_program" ] || [ ! -x "$peer_program" ]; then
        echo "peer_faults: SKIPPED: the native programs '$case_program' and '$peer_program' are not built; build the linux preset first" >&2
        exit 77
    fi
fi
for program in "$case_program" "$peer_program"; do
    [ -x "$program" ] || { echo "peer_faults: '$program' is not built" >&2; exit 77; }
done

work=$PWD/peer_faults_$mode
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

seed=${FAULT_SEED:-$(( $(date +%s) % 30000 ))}
RANDOM=$seed
echo "== peer_faults $mode: seed $seed (FAULT_SEED=$seed repeats the draws)"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -ge 2 ] || jobs=2
[ "$jobs" -le 12 ] || jobs=12

started=()  # every pid this script started, killed on exit
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_listening, wait_line, wait_pid
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"

# field LINE NAME: the value of NAME=... in a line.
field() { sed -n "s/.*[ ]$2=\([-0-9]*\).*/\1/p" <<< " $1"; }

# check_ends DIR LOG FAULT_BEGIN FAULT_END PORTS EXPECTED: every port of the
# survivor ended once, no earlier than the fault began and at most one second
# after it was done; EXPECTED (0, -1 or "any") is the result that ends it.
check_ends() {
    local dir=$1 log=$2 begin=$3 done_at=$4 ports=$5 expected=$6 port line at result n
    for port in ${ports//,/ }; do
        n=$(grep -c "^END port=$port " "$log")
        if [ "$n" != 1 ]; then echo "FAIL $dir: port $port ended $n times"; return 1; fi
        line=$(grep "^END port=$port " "$log")
        at=$(field "$line" at)
        result=$(field "$line" result)
        if [ "$at" -lt "$begin" ]; then
            echo "FAIL $dir: port $port answered $result $(( (begin - at) / 1000 )) ms before the fault"
            return 1
        fi
        if [ $((at - done_at)) -gt 1000000 ]; then
            echo "FAIL $dir: port $port answered $result $(( (at - done_at) / 1000 )) ms after the fault (more than 1 s)"
            return 1
        fi
        if [ "$expected" != any ] && [ "$result" != "$expected" ]; then
            echo "FAIL $dir: port $port answered $result, expected $expected"
            return 1
        fi
        echo "$port:$result:$(( (at - done_at) / 1000 ))ms" >> "$dir/ends"
    done
}

# show DIR: the logs of a failed run.
show() {
    local f
    for f in "$1"/*.log; do sed "s|^|[$(basename "$1")/$(basename "$f" .log)] |" "$f"; done
}

counts_table=("1,7" "7,300" "300,3" "16,1" "256,257")

# kill_run N LISTENER HOW STEP PLACE DELAY_MS COUNTS SURVIVOR VICTIM: one
# pair; the victim (role B) dies by SIGKILL. LISTENER survivor|victim: the
# end that starts first and listens, the other connects only (source 2).
# HOW self|external. SURVIVOR and VICTIM: native|wine.
kill_run() {
    local n=$1 listener=$2 how=$3 step=$4 place=$5 delay=$6 counts=$7 survivor_kind=$8 victim_kind=$9
    local dir=$work/kill$n p1=$((base + 2 * n)) p2=$((base + 2 * n + 1))
    local -a survivor=("$case_program") victim=("$case_program")
    [ "$survivor_kind" = wine ] && survivor=(wine "$windows_case")
    [ "$victim_kind" = wine ] && victim=(wine "$windows_case")
    mkdir -p "$dir/A" "$dir/B"
    echo "listener=$listener how=$how step=$step place=$place delay=${delay}ms counts=$counts ports=$p1,$p2 survivor=$survivor_kind victim=$victim_kind" > "$dir/draw"
    local s_source=1 v_source=2
    [ "$listener" = victim ] && s_source=2 v_source=1
    local -a v_args=(--role B --ports "$p1,$p2" --counts "$counts" --source "$v_source" "${read_limit[@]}")
    [ "$how" = self ] && v_args+=(--die-at "$step:$place")
    local spid vpid
    start_a() { (cd "$dir/A" && exec "${survivor[@]}" --role A --ports "$p1,$p2" --counts "$counts" --source "$s_source" --peer-ends "${read_limit[@]}") > "$dir/A.log" 2>&1 & spid=$!; }
    start_b() { (cd "$dir/B" && exec "${victim[@]}" "${v_args[@]}") > "$dir/B.log" 2>&1 & vpid=$!; }
    if [ "$listener" = survivor ]; then
        start_a
        wait_listening "$p1" 60 || { echo "FAIL kill$n: the survivor never listened"; kill -KILL "$spid"; show "$dir"; return 1; }
        start_b
    else
        start_b
        wait_listening "$p1" 60 || { echo "FAIL kill$n: the victim never listened"; kill -KILL "$vpid"; show "$dir"; return 1; }
        start_a
    fi
    local begin done_at
    if [ "$how" = external ]; then
        if ! wait_line "$dir/B.log" '^\[phase\] B: steps' 60; then
            echo "FAIL kill$n: the victim never reached its steps"
            kill -KILL "$vpid" "$spid" 2>/dev/null
            show "$dir"
            return 1
        fi
        sleep "$(printf '0.%03d' "$delay")"
        begin=${EPOCHREALTIME/./}
        kill -KILL "$vpid"
        done_at=${EPOCHREALTIME/./}
    fi
    local vstatus sstatus
    wait_pid "$vpid" 60
    vstatus=$?
    wait_pid "$spid" 60
    sstatus=$?
    local ok=0
    if [ "$vstatus" != 137 ]; then echo "FAIL kill$n: the victim ended with status $vstatus, not by SIGKILL"; ok=1; fi
    if grep -q '^FAIL' "$dir/B.log"; then echo "FAIL kill$n: the victim saw a fault before it died"; ok=1; fi
    if [ "$sstatus" = 124 ]; then
        echo "FAIL kill$n: the survivor hung (killed after 60 s)"
        ok=1
    elif [ "$sstatus" != 0 ] || ! grep -q '^PASS role A' "$dir/A.log"; then
        echo "FAIL kill$n: the survivor ended with status $sstatus without its PASS line"
        ok=1
    fi
    if [ "$how" = self ]; then
        local line
        line=$(grep '^DYING ' "$dir/B.log")
        if [ -z "$line" ]; then
            echo "FAIL kill$n: the victim died before its chosen step"
            ok=1
        else
            begin=$(field "$line" at)
            done_at=$begin
        fi
    fi
    [ $ok = 0 ] && { check_ends "kill$n" "$dir/A.log" "$begin" "$done_at" "$p1,$p2" any || ok=1; }
    [ $ok = 0 ] || show "$dir"
    return $ok
}

# peer_run N FAULT STEP COUNTS SURVIVOR: fault_peer does FAULT before STEP.
peer_run() {
    local n=$1 fault=$2 step=$3 counts=$4 survivor_kind=$5
    local dir=$work/$fault$n p1=$((base + 2 * n)) p2=$((base + 2 * n + 1))
    local -a survivor=("$case_program")
    [ "$survivor_kind" = wine ] && survivor=(wine "$windows_case")
    mkdir -p "$dir/A"
    echo "fault=$fault step=$step counts=$counts ports=$p1,$p2 survivor=$survivor_kind" > "$dir/draw"
    local -a peer_args=(--ports "$p1,$p2" --counts "$counts" --fault "$fault" --at "$step")
    local -a case_args=(--role A --ports "$p1,$p2" --counts "$counts" --source 2)
    if [ "$fault" = pause ]; then
        peer_args+=(--steps $((step + 5)))
        case_args+=(--steps $((step + 5)) --pause-at "$step")
    else
        case_args+=(--peer-ends)
    fi
    "$peer_program" "${peer_args[@]}" > "$dir/peer.log" 2>&1 &
    local ppid=$!
    if ! wait_line "$dir/peer.log" '^LISTENING' 30; then
        echo "FAIL $fault$n: the peer never listened"
        kill -KILL "$ppid" 2>/dev/null
        show "$dir"
        return 1
    fi
    (cd "$dir/A" && exec "${survivor[@]}" "${case_args[@]}") > "$dir/A.log" 2>&1 &
    local spid=$!
    local pstatus sstatus ok=0
    wait_pid "$spid" 90
    sstatus=$?
    wait_pid "$ppid" 30
    pstatus=$?
    if [ "$pstatus" != 0 ] || ! grep -q '^PASS peer' "$dir/peer.log"; then
        echo "FAIL $fault$n: the peer ended with status $pstatus without its PASS line"
        ok=1
    fi
    if [ "$sstatus" = 124 ]; then
        echo "FAIL $fault$n: the case hung (killed after 90 s)"
        ok=1
    elif [ "$sstatus" != 0 ] || ! grep -q '^PASS role A' "$dir/A.log"; then
        echo "FAIL $fault$n: the case ended with status $sstatus without its PASS line"
        ok=1
    fi
    if [ $ok = 0 ] && [ "$fault" != pause ]; then
        local line at expected=0
        line=$(grep '^FAULT ' "$dir/peer.log")
        at=$(field "$line" at)
        # A reset is told to whichever call meets it first: a read (-1 and
        # its line) or a write (-1 and its two lines), after which a read
        # finds the connection ended (0). A Windows case ends its lines
        # with a carriage return.
        # Under Wine a reset that arrives before the receive, at a message
        # boundary, comes back as the end of the stream with no error: the
        # library can tell only that, a read result 0 with the line of an
        # end without the closing message, which counts as told there.
        if [ "$fault" = reset ]; then
            expected=any
            local -a told=(-e '^\[msg\] An error occurred while reading from port ' -e $'^\\[msg\\] Sending : Connection reset by peer\r\\?$')
            [ "$survivor_kind" = wine ] && told+=(-e '^\[msg\] The connection on port [0-9]* ended without the closing message')
            if ! grep -q "${told[@]}" "$dir/A.log"; then
                echo "FAIL $fault$n: no read or write told of the reset"
                ok=1
            fi
        fi
        check_ends "$fault$n" "$dir/A.log" "$at" "$at" "$p1,$p2" "$expected" || ok=1
    fi
    if [ $ok = 0 ] && [ "$fault" = pause ] && ! grep -q '^PAUSE ' "$dir/A.log"; then
        echo "FAIL $fault$n: the pause was not seen"
        ok=1
    fi
    [ $ok = 0 ] || show "$dir"
    return $ok
}

# nft_run N drop|reset: two fault_case hosts, one step every 10 ms, while
# nftables in this namespace drops the packets of the first port for eleven
# seconds (each case's read of it warns once, then "Connection restored.",
# every value intact), or rejects every packet of both ports with a reset
# while both cases hold before a step, so that each meets it with its next
# send (both cases' ports answer 0 or -1 within a second of the hold).
nft_run() {
    local n=$1 fault=$2 dir=$work/nft_$2$1 p1=$((base + 2 * $1)) p2=$((base + 2 * $1 + 1))
    local table=kelva_fault_$1
    mkdir -p "$dir/A" "$dir/B"
    echo "nft $fault ports=$p1,$p2" > "$dir/draw"
    local -a extra=(--steps 1500 --pause-at -1)
    [ "$fault" = reset ] && extra=(--peer-ends --hold-at 20)
    (cd "$dir/A" && exec "$case_program" --role A --ports "$p1,$p2" --counts 7,3 --source 1 --step-pause 10 "${extra[@]}") > "$dir/A.log" 2>&1 &
    local apid=$!
    wait_listening "$p1" 30 || { echo "FAIL nft_$fault$n: A never listened"; kill -KILL "$apid"; show "$dir"; return 1; }
    (cd "$dir/B" && exec "$case_program" --role B --ports "$p1,$p2" --counts 7,3 --source 2 --step-pause 10 "${extra[@]}") > "$dir/B.log" 2>&1 &
    local bpid=$!
    local ok=0 begin done_at
    local ready_a='^\[phase\] A: steps' ready_b='^\[phase\] B: steps'
    [ "$fault" = reset ] && ready_a='^HOLD ' ready_b='^HOLD '
    if wait_line "$dir/A.log" "$ready_a" 30 && wait_line "$dir/B.log" "$ready_b" 30; then
        [ "$fault" = drop ] && sleep 0.5
        nft add table inet "$table" && nft add chain inet "$table" out '{ type filter hook output priority 0; }' || ok=1
        begin=${EPOCHREALTIME/./}
        if [ "$fault" = drop ]; then
            nft add rule inet "$table" out tcp dport "$p1" drop && nft add rule inet "$table" out tcp sport "$p1" drop || ok=1
            sleep 11
            nft delete table inet "$table"
        else
            # Both directions, each case's own sends; the resets themselves pass.
            nft add rule inet "$table" out tcp dport "{ $p1, $p2 }" tcp flags '&' rst == 0 reject with tcp reset &&
                nft add rule inet "$table" out tcp sport "{ $p1, $p2 }" tcp flags '&' rst == 0 reject with tcp reset || ok=1
        fi
        done_at=${EPOCHREALTIME/./}
        if [ "$fault" = reset ]; then
            # The cases meet the reset when their hold of two seconds ends.
            local a_hold b_hold
            a_hold=$(field "$(grep '^HOLD ' "$dir/A.log")" at)
            b_hold=$(field "$(grep '^HOLD ' "$dir/B.log")" at)
            [ "$a_hold" -gt "$b_hold" ] && done_at=$((a_hold + 2000000)) || done_at=$((b_hold + 2000000))
        fi
    else
        echo "FAIL nft_$fault$n: the cases never reached their steps"
        ok=1
    fi
    local astatus bstatus
    wait_pid "$apid" 60
    astatus=$?
    wait_pid "$bpid" 60
    bstatus=$?
    nft delete table inet "$table" 2>/dev/null
    for who in A B; do
        local status=$astatus
        [ $who = B ] && status=$bstatus
        if [ "$status" != 0 ] || ! grep -q "^PASS role $who" "$dir/$who.log"; then
            echo "FAIL nft_$fault$n: $who ended with status $status without its PASS line"
            ok=1
        elif [ "$fault" = drop ] && ! grep -q '^PAUSE ' "$dir/$who.log"; then
            echo "FAIL nft_$fault$n: $who saw no pause"
            ok=1
        elif [ "$fault" = reset ]; then
            check_ends "nft_$fault$n" "$dir/$who.log" "$begin" "$done_at" "$p1,$p2" any || ok=1
        fi
    done
    [ $ok = 0 ] || show "$dir"
    return $ok
}

# ----------------------------------------------------------------- draws --

# pair_run N HOW STEPS COUNTS KIND_A KIND_B: a coupling of two fault_case
# that both run STEPS steps and shut down, with every read bounded. HOW
# plain; relaunch: six couplings one after the other on the same ports;
# away: two couplings where both cases sleep 30 ms before every step, longer
# than a parked reader waits before it takes the socket back: each read
# comes after the host stayed away, to a reader that receives, while the
# peer's array arrives.
pair_run() {
    local n=$1 how=$2 steps=$3 counts=$4 a_kind=$5 b_kind=$6
    # Eight ports to a relaunched coupling: each start is eight first reads
    # a side, whose values are there before the read (ports of their own,
    # apart from the kill runs').
    local width=2 k
    [ "$how" = relaunch ] && width=8
    local dir=$work/pair$n p1=$((base + 1000 + 8 * n)) list
    list=$p1
    for ((k = 1; k < width; ++k)); do list+=",$((p1 + k))"; done
    local -a a_case=("$case_program") b_case=("$case_program") a_extra=()
    [ "$a_kind" = wine ] && a_case=(wine "$windows_case")
    [ "$b_kind" = wine ] && b_case=(wine "$windows_case")
    [ "$how" = away ] && a_extra=(--step-pause 30)
    local rounds=1 round ok=0
    # Each coupling begins with first reads, where a lost wake-up was likeliest.
    [ "$how" = relaunch ] && rounds=6
    [ "$how" = away ] && rounds=2
    mkdir -p "$dir/A" "$dir/B"
    echo "how=$how steps=$steps counts=$counts ports=$list A=$a_kind B=$b_kind" > "$dir/draw"
    for ((round = 1; round <= rounds; ++round)); do
        local apid bpid astatus bstatus
        (cd "$dir/A" && exec "${a_case[@]}" --role A --ports "$list" --counts "$counts" --source 1 --steps "$steps" "${a_extra[@]}" "${read_limit[@]}") > "$dir/A$round.log" 2>&1 &
        apid=$!
        if ! wait_listening "$p1" 60; then
            echo "FAIL pair$n: A never listened (round $round)"
            kill -KILL "$apid" 2>/dev/null
            show "$dir"
            return 1
        fi
        (cd "$dir/B" && exec "${b_case[@]}" --role B --ports "$list" --counts "$counts" --source 2 --steps "$steps" "${a_extra[@]}" "${read_limit[@]}") > "$dir/B$round.log" 2>&1 &
        bpid=$!
        wait_pid "$bpid" 120
        bstatus=$?
        wait_pid "$apid" 120
        astatus=$?
        for side in A B; do
            local status=$astatus
            [ $side = B ] && status=$bstatus
            if [ "$status" = 124 ]; then
                echo "FAIL pair$n: $side hung (killed after 120 s, round $round)"
                ok=1
            elif [ "$status" != 0 ] || ! grep -q "^PASS role $side" "$dir/$side$round.log"; then
                echo "FAIL pair$n: $side ended with status $status without its PASS line (round $round)"
                grep -h '^FAIL\|took' "$dir/$side$round.log" | head -3
                ok=1
            fi
        done
        [ $ok = 0 ] || break
    done
    [ $ok = 0 ] || show "$dir"
    return $ok
}

runs=()  # one command line per run
read_limit=()
if [ "$mode" = stress ] || [ "$mode" = stress-wine ]; then
    read_limit=(--read-limit-ms "${STRESS_READ_LIMIT_MS:-2000}")
    # One busy process per core: an idle machine hides the races.
    for ((i = 0; i < $(nproc); ++i)); do
        bash -c 'while :; do :; done' &
        started+=($!)
    done
    echo "== $(nproc) busy processes beside the couplings"
fi
if [ "$mode" = stress ]; then
    base=26000
    # Eight couplings at a time: enough to keep the cores contended, few
    # enough that every coupling's threads still get to run in bursts.
    jobs=${STRESS_JOBS:-8}
    for ((i = 0; i < ${STRESS_PAIRS:-96}; ++i)); do
        counts=${counts_table[RANDOM % ${#counts_table[@]}]}
        case $((i % 4)) in
            0) runs+=("pair_run $i plain 30 $counts native native") ;&
            1) runs+=("pair_run $((i + 200)) relaunch 5 $counts native native") ;;
            2) runs+=("pair_run $i away 15 $counts native native") ;;
            3) runs+=("kill_run $((i + 100)) survivor self $((RANDOM % 20)) $((RANDOM % 5)) 0 $counts native native") ;;
        esac
    done
elif [ "$mode" = stress-wine ]; then
    base=27000
    jobs=4
    for ((i = 0; i < ${STRESS_PAIRS:-24}; ++i)); do
        counts=${counts_table[RANDOM % ${#counts_table[@]}]}
        if ((i % 2)); then kinds="wine native"; else kinds="native wine"; fi
        case $((i % 4)) in
            0) runs+=("pair_run $i plain 20 $counts $kinds") ;;
            1) runs+=("pair_run $i relaunch 8 $counts $kinds") ;;
            2) runs+=("pair_run $i away 10 $counts $kinds") ;;
            3) runs+=("kill_run $((i + 100)) survivor self $((RANDOM % 10)) $((RANDOM % 5)) 0 $counts $kinds") ;;
        esac
    done
elif [ "$mode" = native ]; then
    base=20000
    total=${FAULT_RUNS:-200}
    # The pause first: it takes eleven seconds, while the rest run beside it.
    runs+=("peer_run 0 pause $((RANDOM % 50)) ${counts_table[RANDOM % ${#counts_table[@]}]} native")
    # nftables in this namespace: packets dropped for a while, and a reset.
    if command -v nft >/dev/null 2>&1; then
        runs+=("nft_run 30 drop" "nft_run 31 reset")
    else
        echo "== SKIPPED: the nftables runs (no nft; Debian: apt-get install nftables)"
    fi
    for ((i = 1; i <= 10; ++i)); do
        runs+=("peer_run $i reset $((RANDOM % 300)) ${counts_table[RANDOM % ${#counts_table[@]}]} native")
        runs+=("peer_run $((i + 10)) halfclose $((RANDOM % 300)) ${counts_table[RANDOM % ${#counts_table[@]}]} native")
    done
    for ((i = 0; i < total; ++i)); do
        listener=survivor
        ((RANDOM % 2)) && listener=victim
        how=self
        ((i % 2)) && how=external
        runs+=("kill_run $((i + 100)) $listener $how $((RANDOM % 400)) $((RANDOM % 5)) $((RANDOM % 200)) ${counts_table[RANDOM % ${#counts_table[@]}]} native native")
    done
else
    base=23000
    jobs=2  # one wineserver for every Windows case
    for ((i = 1; i <= 8; ++i)); do
        listener=survivor
        ((RANDOM % 2)) && listener=victim
        if ((i % 2)); then kinds="wine native"; else kinds="native wine"; fi
        runs+=("kill_run $i $listener self $((RANDOM % 200)) $((RANDOM % 5)) 0 ${counts_table[RANDOM % ${#counts_table[@]}]} $kinds")
    done
    for ((i = 9; i <= 10; ++i)); do
        runs+=("peer_run $i reset $((RANDOM % 100)) ${counts_table[RANDOM % ${#counts_table[@]}]} wine")
        runs+=("peer_run $((i + 2)) halfclose $((RANDOM % 100)) ${counts_table[RANDOM % ${#counts_table[@]}]} wine")
    done
fi

# ------------------------------------------------------------------ runs --

echo "== ${#runs[@]} runs, $jobs at a time"
declare -A running=()  # pid -> run
failures=0
finish_one() {
    local pid status
    wait -n -p pid "${!running[@]}"
    status=$?
    [ "$status" = 0 ] || failures=$((failures + 1))
    unset "running[$pid]"
}
for run in "${runs[@]}"; do
    while [ ${#running[@]} -ge "$jobs" ]; do finish_one; done
    ( $run ) > "$work/$(echo "$run" | awk '{ print $2 }').out" 2>&1 &
    running[$!]=$run
    started+=($!)
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done

# ---------------------------------------------------------------- report --

for out in "$work"/*.out; do
    # (Without the shell's notes of the victims it killed.)
    [ -s "$out" ] && grep -v ' Killed  *( cd ' "$out"
done
if [ ${#read_limit[@]} -gt 0 ]; then
    # shellcheck disable=SC2046
    longest=$(cat /dev/null $(ls "$work"/*/*.log 2>/dev/null) | sed -n 's/^LONGEST read_us=\([0-9]*\).*/\1/p' | sort -n | tail -1)
    echo "== the longest read that got its values, of $(grep -l '^LONGEST' "$work"/*/*.log 2>/dev/null | wc -l) cases: ${longest:-none} us"
fi
echo "== what the surviving cases answered (port:result:ms after the fault)"
for kind in kill reset halfclose nft_reset; do
    files=$(ls -d "$work"/$kind*/ends 2>/dev/null)
    [ -n "$files" ] || continue
    # shellcheck disable=SC2086
    awk -F: -v kind=$kind '{ n[$2]++; ms = $3 + 0; if (ms > max) max = ms }
        END { printf "%s: %d port ends:", kind, NR; for (r in n) printf " result %s x%d", r, n[r]; printf ", latest %d ms after the fault\n", max }' $files
done
if [ $failures = 0 ]; then
    echo "peer_faults $mode: PASS, ${#runs[@]} runs"
else
    echo "peer_faults $mode: FAIL, $failures of ${#runs[@]} runs failed (seed $seed)"
fi
[ $failures = 0 ]
