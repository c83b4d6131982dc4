#!/usr/bin/env bash
# Exported FMUs, end to end, in a private network namespace of this script's
# own: kelva-fmu build makes the FMUs, the test importer (fmu_importer)
# drives their binaries in the standard's call order against real peers.
#
#   fmu_export_test.sh native|wine
#
#   native  usage errors of kelva-fmu build; the zip's files and
#           modelDescription.xml of both FMI versions (xmllint: well formed,
#           and the rules of causality, start values, structure and flags);
#           the binary's exports; then for FMI 2.0 and 3.0: the example's
#           heat case B coupled with the copper block simulated through an
#           FMU (both energy checks hold); a fault peer that resets during
#           the initial values (leaving initialization mode gives Error
#           with the library's line, the importer lives); a peer that
#           resets, and one that ends its side, at step 3 (that step gives
#           Error, every earlier value bit for bit); a second instance
#           refused; two different FMUs in one process, each with its own
#           peer, the second's port changed as a parameter
#   wine    the win32 binaries in FMUs made by the native kelva-fmu, driven
#           by the importer built for Windows under Wine, against native
#           peers (the linux preset's; exit 77 when it is not built)
#
# Every process is started with a time limit and killed by its pid when it
# overruns. Exit 0 when every check held.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:-}
case "$mode" in
    native) wine_needed=false ;;
    wine) wine_needed=true ;;
    *) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac

importer=${FMU_IMPORTER:-}
binaries=${FMU_BINARIES:-}
native=${FMU_NATIVE_BUILD:-}
kelva_fmu=$native/tools/kelva-fmu
heat_case=$native/examples/heat_case
fault_peer=$native/programs/fault_peer
for program in "$kelva_fmu" "$heat_case" "$fault_peer"; do
    if [ ! -x "$program" ]; then
        echo "fmu_export: SKIPPED: $program is not built; build the linux preset first" >&2
        exit 77
    fi
done
[ -f "$importer" ] || { echo "fmu_export: $importer is not built" >&2; exit 77; }
command -v xmllint > /dev/null || { echo "fmu_export: xmllint is missing (Debian: libxml2-utils)" >&2; exit 1; }

# ------------------------------------------------------------ namespace --

# shellcheck source=../support/test_namespace.sh
. "$root/tests/support/test_namespace.sh"
enter_test_namespace fmu_export FMU_TEST_IN_NAMESPACE "$wine_needed" "${BASH_SOURCE[0]}" "$@"

work=$PWD/fmu_export_$mode
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }

started=()  # every pid this script started, killed on exit
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_line, wait_listening, wait_pid
# shellcheck source=../support/process_waits.sh
. "$root/tests/support/process_waits.sh"

# run_importer LOG ARGS...: the test importer, natively or under Wine, in
# the background; its pid in importer_pid.
run_importer() {
    local log=$1
    shift
    if $wine_needed; then
        wine "$importer" "$@" > "$log" 2>&1 &
    else
        "$importer" "$@" > "$log" 2>&1 &
    fi
    importer_pid=$!
    started+=("$importer_pid")
}

# The FMU's folder as the importer names it: a Wine program sees / as Z:.
importer_path() { if $wine_needed; then echo "Z:$1"; else echo "$1"; fi; }

# make_fmu NAME DIR VERSION MAP OPTIONS...: builds DIR.fmu and unpacks it to DIR.
make_fmu() {
    local name=$1 dir=$2 version=$3 map=$4
    shift 4
    if ! "$kelva_fmu" build --name "$name" --map "$map" --fmi "$version" --binaries "$binaries" \
            -o "$dir.fmu" "$@" > "$dir.build.log" 2>&1; then
        fail "kelva-fmu build $name: $(cat "$dir.build.log")"
        return 1
    fi
    rm -rf "$dir"
    python3 -m zipfile -e "$dir.fmu" "$dir"
}

# vr DIR NAME: the variable's value reference, from the model description.
vr() { xmllint --xpath "string(/fmiModelDescription/ModelVariables/*[@name='$2']/@valueReference)" "$1/modelDescription.xml"; }
# token DIR VERSION: the guid or the instantiation token.
token() {
    local attribute=guid
    [ "$2" = 3 ] && attribute=instantiationToken
    xmllint --xpath "string(/fmiModelDescription/@$attribute)" "$1/modelDescription.xml"
}
fmu_spec() { echo "$(importer_path "$PWD/$1"),$2,$(token "$1" "$3")"; }

echo "localhost localhost 5000" > heat.map

# ------------------------------------------------- kelva-fmu build usage --

if ! $wine_needed; then
    # option sets that must be refused: exit 2 and the line that says why
    while IFS='|' read -r expected args; do
        [ -z "$args" ] && continue
        # shellcheck disable=SC2086
        "$kelva_fmu" build $args > usage.out 2> usage.err
        status=$?
        if [ "$status" != 2 ] || ! grep -qF -- "$expected" usage.err; then
            fail "kelva-fmu build $args: status $status, said: $(cat usage.err)"
        else
            pass "kelva-fmu build refuses: $expected"
        fi
    done <<'TABLE'
no model name given (--name)|--port 5000 --map heat.map --send a --receive b --step 1 -o x.fmu
is not a C name|--name 9lives --port 5000 --map heat.map --send a --receive b --step 1 -o x.fmu
needs a port from 1 to 65535|--name P --port 70000 --map heat.map --send a --receive b --step 1 -o x.fmu
needs a positive number of seconds|--name P --port 5000 --map heat.map --send a --receive b --step -1 -o x.fmu
is given twice|--name P --port 5000 --map heat.map --send a,b --receive a --step 1 -o x.fmu
is the FMU's own variable|--name P --port 5000 --map heat.map --send port --receive b --step 1 -o x.fmu
takes names only|--name P --port 5000 --map heat.map --send a --receive b=3 --step 1 -o x.fmu
sends at least one initial value|--name P --port 5000 --map heat.map --receive b --step 1 -o x.fmu
needs '--initial-send'|--name P --port 5000 --map heat.map --send a --receive b --initial-receive c --step 1 -o x.fmu
option '--fmi' is 2 or 3|--name P --port 5000 --map heat.map --send a --receive b --step 1 --fmi 1 -o x.fmu
TABLE
    "$kelva_fmu" build --name P --port 5000 --map missing.map --send a --receive b --step 1 --binaries "$binaries" \
        -o x.fmu > usage.out 2> usage.err
    status=$?
    if [ "$status" = 1 ] && grep -q "cannot read the mapping file missing.map" usage.err && [ ! -e x.fmu ]; then
        pass "kelva-fmu build: a missing map is an error, no FMU written"
    else
        fail "kelva-fmu build with a missing map: status $status, $(cat usage.err)"
    fi
    # Started through PATH, without --binaries: the generic binary next to the tool.
    (PATH="$(dirname "$kelva_fmu"):$PATH" && cd "$work" &&
        kelva-fmu build --name Found --port 5000 --map heat.map --send a --receive b --step 1 -o found.fmu) > found.log 2>&1
    if python3 -m zipfile -l found.fmu 2>/dev/null | grep -q 'binaries/linux64/Found.so'; then
        pass "kelva-fmu build started through PATH finds the binary next to itself"
    else
        fail "kelva-fmu build through PATH: $(cat found.log)"
    fi
    # The token: the same for the same build, another for another map.
    echo "localhost localhost 5001" > other.map
    for m in heat heat other; do
        "$kelva_fmu" build --name Tok --port 5000 --map $m.map --send a --receive b --step 1 --binaries "$binaries" \
            -o tok.fmu > /dev/null && rm -rf tok && python3 -m zipfile -e tok.fmu tok && echo "$(token tok 2)"
    done > tokens.txt
    if [ "$(sed -n 1p tokens.txt)" = "$(sed -n 2p tokens.txt)" ] && [ "$(sed -n 1p tokens.txt)" != "$(sed -n 3p tokens.txt)" ] &&
        grep -qE '^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$' tokens.txt; then
        pass "the guid is the same for the same build, another for another map"
    else
        fail "the guids of three builds: $(tr '\n' ' ' < tokens.txt)"
    fi
    "$kelva_fmu" --version | grep -q '^kelva-fmu (Kelva Plus) ' || fail "kelva-fmu --version"
    "$kelva_fmu" build --help | grep -q -- '--initial-send' || fail "kelva-fmu build --help"
fi

# ------------------------------------------------ the FMU and its model --

# check_model DIR VERSION NAME: the zip's layout and the model description.
check_model() {
    local dir=$1 version=$2 name=$3 md=$1/modelDescription.xml ok=0 problems
    if ! xmllint --noout "$md" 2> "$dir.xmllint"; then
        fail "$name: modelDescription.xml is not well formed: $(cat "$dir.xmllint")"
        return
    fi
    local platform suffix
    if $wine_needed; then
        suffix=.dll
        if [ "$version" = 2 ]; then platform=win32; else platform=x86-windows; fi
    else
        suffix=.so
        if [ "$version" = 2 ]; then platform=linux64; else platform=x86_64-linux; fi
    fi
    [ -f "$dir/binaries/$platform/$name$suffix" ] || { fail "$name: no binaries/$platform/$name$suffix"; ok=1; }
    [ -f "$dir/resources/coupling.map" ] || { fail "$name: no resources/coupling.map"; ok=1; }
    cmp -s "$dir/resources/coupling.map" heat.map || { fail "$name: the map in resources/ is not the one given"; ok=1; }
    # Each rule an XPath count that must be 0 (problems) or a value that must match.
    local x="xmllint --xpath"
    problems=$($x "count(/fmiModelDescription/ModelVariables/*[not(@causality='input' or @causality='output' or @causality='parameter' or @causality='calculatedParameter' or @causality='independent')])" "$md")
    [ "$problems" = 0 ] || { fail "$name: $problems variables with another causality"; ok=1; }
    [ "$($x "string(/fmiModelDescription/@fmiVersion)" "$md")" = "$version.0" ] || { fail "$name: fmiVersion"; ok=1; }
    [ "$($x "string(/fmiModelDescription/CoSimulation/@modelIdentifier)" "$md")" = "$name" ] ||
        { fail "$name: the modelIdentifier is not $name"; ok=1; }
    [ "$($x "string(/fmiModelDescription/CoSimulation/@canBeInstantiatedOnlyOncePerProcess)" "$md")" = true ] ||
        { fail "$name: canBeInstantiatedOnlyOncePerProcess is not true"; ok=1; }
    [ "$($x "count(/fmiModelDescription/ModelExchange)" "$md")" = 0 ] || { fail "$name: states model exchange"; ok=1; }
    if [ "$version" = 2 ]; then
        # inputs and parameters have a start value, outputs and calculated parameters none
        problems=$($x "count(//ScalarVariable[(@causality='input' or @causality='parameter') and not(*/@start)] | //ScalarVariable[(@causality='output' or @causality='calculatedParameter') and */@start])" "$md")
        [ "$problems" = 0 ] || { fail "$name: $problems variables with a wrong start value"; ok=1; }
        # Outputs lists exactly the outputs (by index), InitialUnknowns the outputs and calculated parameters
        local want got i=0 outputs="" unknowns=""
        while read -r causality; do
            i=$((i + 1))
            [ "$causality" = output ] && outputs="$outputs $i"
            { [ "$causality" = output ] || [ "$causality" = calculatedParameter ]; } && unknowns="$unknowns $i"
        done < <($x "//ScalarVariable/@causality" "$md" | sed 's/ *causality="\([^"]*\)"/\1\n/g' | sed '/^$/d')
        got=$($x "//ModelStructure/Outputs/Unknown/@index" "$md" 2>/dev/null | grep -o '[0-9]*' | tr '\n' ' ')
        [ "$got" = "${outputs# } " ] || { fail "$name: Outputs lists '$got', the outputs are '$outputs'"; ok=1; }
        got=$($x "//ModelStructure/InitialUnknowns/Unknown/@index" "$md" 2>/dev/null | grep -o '[0-9]*' | tr '\n' ' ')
        [ "$got" = "${unknowns# } " ] || { fail "$name: InitialUnknowns lists '$got', want '$unknowns'"; ok=1; }
        [ "$($x "string(/fmiModelDescription/CoSimulation/@canHandleVariableCommunicationStepSize)" "$md")" = false ] ||
            { fail "$name: claims variable step sizes"; ok=1; }
    else
        problems=$($x "count(/fmiModelDescription/ModelVariables/*[(@causality='input' or @causality='parameter') and not(@start)] | /fmiModelDescription/ModelVariables/*[(@causality='output' or @causality='calculatedParameter' or @causality='independent') and @start])" "$md")
        [ "$problems" = 0 ] || { fail "$name: $problems variables with a wrong start value"; ok=1; }
        [ "$($x "count(/fmiModelDescription/ModelVariables/*[@causality='independent'])" "$md")" = 1 ] ||
            { fail "$name: not exactly one independent variable"; ok=1; }
        local outputs got
        outputs=$($x "/fmiModelDescription/ModelVariables/*[@causality='output']/@valueReference" "$md" | grep -o '[0-9]*' | tr '\n' ' ')
        got=$($x "//ModelStructure/Output/@valueReference" "$md" 2>/dev/null | grep -o '[0-9]*' | tr '\n' ' ')
        [ "$got" = "$outputs" ] || { fail "$name: Output lists '$got', the outputs are '$outputs'"; ok=1; }
        outputs=$($x "/fmiModelDescription/ModelVariables/*[@causality='output' or @causality='calculatedParameter']/@valueReference" "$md" | grep -o '[0-9]*' | tr '\n' ' ')
        got=$($x "//ModelStructure/InitialUnknown/@valueReference" "$md" 2>/dev/null | grep -o '[0-9]*' | tr '\n' ' ')
        [ "$got" = "$outputs" ] || { fail "$name: InitialUnknown lists '$got', want '$outputs'"; ok=1; }
        for flag in hasEventMode mightReturnEarlyFromDoStep providesIntermediateUpdate canHandleVariableCommunicationStepSize; do
            [ "$($x "string(/fmiModelDescription/CoSimulation/@$flag)" "$md")" = false ] ||
                { fail "$name: $flag is not false"; ok=1; }
        done
    fi
    # The binary exports the version's functions and nothing else.
    local exported want
    if $wine_needed; then
        exported=$(i686-w64-mingw32-objdump -p "$dir/binaries/$platform/$name$suffix" |
            awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' | sort)
    else
        exported=$(nm -D --defined-only "$dir/binaries/$platform/$name$suffix" | awk '{print $3}' | sort)
    fi
    want=$(grep "^fmi$version" "$root/fmi/kelva_fmi$version.def" | sort)
    [ "$exported" = "$want" ] || { fail "$name: the binary's exports differ from fmi/kelva_fmi$version.def: $(diff <(echo "$want") <(echo "$exported") | grep '^[<>]' | tr '\n' ' ')"; ok=1; }
    [ $ok = 0 ] && pass "$name: the zip, modelDescription.xml (FMI $version.0) and the exports"
}

# ---------------------------------------------------- the heat example --

# heat_run VERSION: heat_case B against the copper block through an FMU.
heat_run() {
    local version=$1 dir=heat$1
    make_fmu Aluminium$version "$dir" "$version" heat.map --port 5000 --step 1 --send T_A=373.15 --receive T_B \
        --initial-send T0_A,C_A --initial-receive T0_B,C_B || return
    check_model "$dir" "$version" Aluminium$version
    "$heat_case" B heat.map > "$dir.B.log" 2>&1 &
    local bpid=$!
    started+=("$bpid")
    if ! wait_listening 5000 20; then
        fail "heat FMI $version: heat_case B never listened"
        return
    fi
    run_importer "$dir.importer.log" heat --fmi "$version" --fmu "$(fmu_spec "$dir" Aluminium$version "$version")" \
        --in "$(vr "$dir" T_A)" --out "$(vr "$dir" T_B)" --init-in "$(vr "$dir" T0_A),$(vr "$dir" C_A)" \
        --init-out "$(vr "$dir" T0_B),$(vr "$dir" C_B)"
    wait_pid "$importer_pid" 120
    local istatus=$?
    wait_pid "$bpid" 30
    local bstatus=$?
    if [ "$istatus" = 0 ] && grep -q '^PASS importer' "$dir.importer.log" && [ "$bstatus" = 0 ]; then
        pass "heat FMI $version: $(grep 'worst energy drift' "$dir.importer.log")"
        pass "heat FMI $version: case B: $(grep 'worst energy drift' "$dir.B.log" | sed 's/^B: //')"
    else
        fail "heat FMI $version: importer status $istatus, heat_case B status $bstatus"
        tail -n 5 "$dir.importer.log" "$dir.B.log"
    fi
    grep -q '^LOG .* OK kelvaLibrary: ' "$dir.importer.log" || fail "heat FMI $version: no library line reached the logger"
    # Nothing of the FMU's reaches the standard output but through the logger
    # (a Windows program ends its lines with a carriage return).
    local stray
    stray=$(tr -d '\r' < "$dir.importer.log" | grep -v -E "^(LOG |ALIVE\$|PASS importer\$|Aluminium$version: )")
    [ -z "$stray" ] || fail "heat FMI $version: lines outside the logger: $stray"
}

# ---------------------------------------------------------- fault peers --

# fault_run VERSION FAULT STEP PORT: fault_peer does FAULT before STEP; the
# importer expects leaving initialization mode (STEP -1) or that step to fail.
fault_run() {
    local version=$1 fault=$2 step=$3 port=$4 dir=fault$1_$2_$3
    echo "localhost localhost $port" > "$dir.map"
    make_fmu Peer$version "$dir" "$version" "$dir.map" --port "$port" --step 0.001 --send a0,a1,a2 --receive b0,b1,b2 ||
        return
    "$fault_peer" --ports "$port" --counts 3 --fault "$fault" --at "$step" > "$dir.peer.log" 2>&1 &
    local ppid=$!
    started+=("$ppid")
    if ! wait_line "$dir.peer.log" '^LISTENING' 20; then
        fail "$dir: the peer never listened"
        return
    fi
    local -a expect=(--expect-step-error "$step")
    [ "$step" = -1 ] && expect=(--expect-init-error)
    run_importer "$dir.importer.log" values --fmi "$version" --fmu "$(fmu_spec "$dir" Peer$version "$version")" \
        --in "$(vr "$dir" a0),$(vr "$dir" a1),$(vr "$dir" a2)" --out "$(vr "$dir" b0),$(vr "$dir" b1),$(vr "$dir" b2)" \
        --steps 10 --port-vr "$(vr "$dir" port)" --source-vr "$(vr "$dir" programSource)" --set-source 2 "${expect[@]}"
    wait_pid "$importer_pid" 60
    local istatus=$?
    wait_pid "$ppid" 30
    local ok=0
    if [ "$istatus" != 0 ] || ! grep -q '^ALIVE' "$dir.importer.log" || ! grep -q '^PASS importer' "$dir.importer.log"; then
        fail "$dir: importer status $istatus"
        ok=1
    fi
    local line
    if [ "$step" = -1 ]; then
        line="^LOG Peer${version}_0 Error kelvaError: \*\* In KELVA_COM_INIT_Cpp, Error returned from receiveFloatArray for id: 0, port $port"
    elif [ "$fault" = halfclose ]; then
        line="^LOG Peer${version}_0 Error kelvaError: The case on port $port has ended: it closed the port."
        grep -q '^PASS peer' "$dir.peer.log" || { fail "$dir: the peer did not see our arrays and closing message"; ok=1; }
    else
        line="^LOG Peer${version}_0 Error kelvaError: kelva_com_\(read\|write\)_c returned -1 on port $port"
    fi
    grep -q "$line" "$dir.importer.log" || { fail "$dir: no error line like '$line'"; ok=1; }
    if [ "$step" != -1 ] && ! grep -q "^LOG Peer${version}_0 Error kelvaError: A step of 0.002 s was asked for; this FMU steps by its communication step of 0.001 s only." "$dir.importer.log"; then
        fail "$dir: no line for the step of another size"
        ok=1
    fi
    # Only the lines that came with the failure are repeated as errors.
    if [ "$step" = -1 ] && grep -q "Error kelvaError: Establishing connection" "$dir.importer.log"; then
        fail "$dir: the launch's lines were repeated as errors"
        ok=1
    fi
    [ $ok = 0 ] && pass "$dir: $(grep -m1 '^INIT\|^STEP' "$dir.importer.log" | sed 's/^STEP/step failed:/;s/^INIT/initialization:/') $(grep "^STEP" "$dir.importer.log" | head -1), the importer lived on"
    [ $ok = 0 ] || tail -n 8 "$dir.importer.log" "$dir.peer.log"
}

# twice_run VERSION: a second instance of one FMU is refused.
twice_run() {
    local version=$1 dir=twice$1
    make_fmu Twice$version "$dir" "$version" heat.map --port 5000 --step 1 --send x --receive y || return
    run_importer "$dir.importer.log" twice --fmi "$version" --fmu "$(fmu_spec "$dir" Twice$version "$version")"
    wait_pid "$importer_pid" 30
    local istatus=$?
    if [ "$istatus" = 0 ] && grep -q '^SECOND refused' "$dir.importer.log" &&
        grep -q "^LOG Twice${version}_0 Error kelvaError: A step is not allowed now: the instance is instantiated." "$dir.importer.log" &&
        grep -q "^LOG Twice${version}_0 Error kelvaError: This FMU is instantiated already in this process" "$dir.importer.log"; then
        pass "twice FMI $version: a step before initialization refused; the second instance refused with its line, a new one made once the first was freed"
    else
        fail "twice FMI $version: importer status $istatus"
        tail -n 5 "$dir.importer.log"
    fi
}

# two_run VERSION: two different FMUs in one process, each with its own
# peer; the second FMU is built for port P1 and set to P2 by the importer.
two_run() {
    local version=$1 p1=$((6100 + 10 * $1)) p2=$((6101 + 10 * $1))
    echo "localhost localhost $p1" > two$version.first.map
    echo "localhost localhost $p2" > two$version.second.map
    make_fmu First$version two${version}_first "$version" two$version.first.map --port "$p1" --step 0.001 \
        --send a0,a1 --receive b0,b1 || return
    make_fmu Second$version two${version}_second "$version" two$version.second.map --port "$p1" --step 0.001 \
        --send a0,a1 --receive b0,b1 || return
    "$fault_peer" --ports "$p1" --counts 2 --fault halfclose --at 6 > two$version.peer1.log 2>&1 &
    local pid1=$!
    "$fault_peer" --ports "$p2" --counts 2 --fault halfclose --at 6 > two$version.peer2.log 2>&1 &
    local pid2=$!
    started+=("$pid1" "$pid2")
    wait_line two$version.peer1.log '^LISTENING' 20 && wait_line two$version.peer2.log '^LISTENING' 20 ||
        { fail "two FMI $version: a peer never listened"; return; }
    local d=two${version}_first
    run_importer two$version.importer.log values --fmi "$version" \
        --fmu "$(fmu_spec two${version}_first First$version "$version")" \
        --fmu "$(fmu_spec two${version}_second Second$version "$version")" \
        --in "$(vr $d a0),$(vr $d a1)" --out "$(vr $d b0),$(vr $d b1)" --port-vr "$(vr $d port)" \
        --set-port "$p1" --set-port "$p2" --steps 10 --expect-step-error 6
    wait_pid "$importer_pid" 60
    local istatus=$?
    wait_pid "$pid1" 30
    local s1=$?
    wait_pid "$pid2" 30
    local s2=$?
    if [ "$istatus" = 0 ] && grep -q '^PASS importer' two$version.importer.log && [ "$s1" = 0 ] && [ "$s2" = 0 ]; then
        pass "two FMI $version: two FMUs in one process, each coupled with its own peer, every value bit for bit"
    else
        fail "two FMI $version: importer status $istatus, peers $s1 and $s2"
        tail -n 6 two$version.importer.log two$version.peer1.log two$version.peer2.log
    fi
}

for version in 2 3; do
    heat_run "$version"
    # Under Wine a reset that comes while the receive waits is now and then
    # told as the end of the stream, which the start-up takes as received:
    # the case runs natively only.
    $wine_needed || fault_run "$version" reset -1 $((6000 + version))
    fault_run "$version" reset 3 $((6010 + version))
    fault_run "$version" halfclose 3 $((6020 + version))
    twice_run "$version"
    two_run "$version"
done

if [ "$failures" = 0 ]; then
    echo "PASS fmu_export $mode"
    exit 0
fi
echo "FAIL fmu_export $mode: $failures checks failed"
exit 1
