#!/usr/bin/env bash
# The Python package the way a user gets it, with pip, offline:
#
#   check_wheel.sh --source-dir DIR --build-dir DIR --version X.Y.Z [--python PYTHON]
#   check_wheel.sh --source-dir DIR --build-dir DIR --version X.Y.Z --dll FILE [--python PYTHON]
#
# 1. makes a fresh virtual environment (python -m venv; its pip comes from
#    ensurepip, no index is asked) in BUILD/wheel-test;
# 2. builds the wheel from the source tree with that pip (pip wheel --no-deps
#    --no-index: the in-tree backend runs this project's CMake) and checks it:
#    kelvaplus-X.Y.Z-py3-none-PLATFORM.whl, holding the package and
#    libkelvaplus.so.1 with that soname, and a RECORD whose hashes and sizes
#    are those of the files;
# 3. installs it with pip install --no-index;
# 4. with no PYTHONPATH, LD_LIBRARY_PATH or KELVAPLUS_LIBRARY, from a
#    directory outside the source tree: python -m kelvaplus --version prints
#    "kelvaplus X.Y.Z", kelvaplus.__version__ is X.Y.Z, and the library that
#    load() takes is the one inside the installed package;
# 5. the tools are commands of the environment: with only its bin/ added to
#    PATH, kelva-check, kelva-peer, kelva-trace and kelva-fmu tell their
#    version, and each does one real piece of work (kelva-check reads a map,
#    kelva-trace sums up a trace file, two kelva-peers couple with each other
#    in a private network namespace, kelva-fmu builds an FMU with the generic
#    binaries installed beside it);
#    kelva-fmu is optional (the backend's OPTIONAL_TOOLS): the wheel must hold
#    it, and its binaries, exactly when BUILD has it, as the same machine's
#    configuration found its libraries or not; where it has it, a second
#    wheel whose configuration is kept from finding expat must go without
#    kelva-fmu and its binaries, say so, and hold the rest;
# 6. runs the Python example case (examples/heat_case.py, with the installed
#    package) against the C case of BUILD, through scripts/run-example.sh
#    --compare (in a private network namespace that it makes).
# With --dll (the Windows build), step 2 packages that kelvaplus.dll instead
# (--config-settings dll=FILE): the wheel is kelvaplus-X.Y.Z-py3-none-win32.whl
# and must hold the DLL unchanged, and the tools' .exe files; steps 3 to 6 need a 32-bit Windows Python
# and are left out.
# Exit status 0 when all holds.
set -uo pipefail

source_dir=""
build_dir=""
version=""
python=python3
dll=""
# The tools the wheel installs as commands: the backend's one list (TOOLS);
# each must tell its version as "TOOL (Kelva Plus) VERSION".
while [ $# -gt 0 ]; do
    case "$1" in
        --source-dir) source_dir=$2; shift ;;
        --build-dir) build_dir=$2; shift ;;
        --version) version=$2; shift ;;
        --python) python=$2; shift ;;
        --dll) dll=$2; shift ;;
        *) echo "check_wheel: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$source_dir" ] && [ -n "$build_dir" ] && [ -n "$version" ] ||
    { echo "check_wheel: --source-dir, --build-dir and --version are needed" >&2; exit 2; }
backend() { PYTHONPATH=$source_dir/python/backend "$python" -c "import kelvaplus_build as b; print(' '.join($1))"; }
read -r -a listed < <(backend b.TOOLS)
read -r -a optional < <(backend b.OPTIONAL_TOOLS)
[ ${#listed[@]} -ge 3 ] || { echo "check_wheel: the backend lists no tools" >&2; exit 2; }
# The tools this machine builds: every tool that is not optional, and an
# optional one where BUILD has it (beside the DLL for a Windows wheel).
built_tools=$build_dir/tools
suffix=""
module_suffix=.so
if [ -n "$dll" ]; then
    built_tools=$(dirname "$dll")/tools
    suffix=.exe
    module_suffix=.dll
fi
tools=()
left_out=()
for tool in "${listed[@]}"; do
    if [[ " ${optional[*]} " == *" $tool "* ]] && [ ! -e "$built_tools/$tool$suffix" ]; then
        left_out+=("$tool")
    else
        tools+=("$tool")
    fi
done
# The wheel's files of some tools: each program and its companions.
tool_files() {
    local tool companion
    for tool in "$@"; do
        printf '%s%s\n' "$tool" "$suffix"
        for companion in $(backend "b.TOOL_COMPANIONS.get('$tool', [])"); do
            printf '%s%s\n' "$companion" "$module_suffix"
        done
    done
}
mapfile -t wanted_files < <(tool_files "${tools[@]}")
mapfile -t unwanted_files < <(tool_files "${left_out[@]}")

say() { printf 'check_wheel: %s\n' "$*"; }
failed() {
    printf 'check_wheel: FAILED: %s\n' "$*" >&2
    exit 1
}

work=$build_dir/wheel-test
rm -rf "$work"
mkdir -p "$work/wheels" "$work/elsewhere" || exit 2
# Nothing from outside may lead Python or the loader to a library.
unset PYTHONPATH LD_LIBRARY_PATH KELVAPLUS_LIBRARY PYTHONHOME

say "$python -m venv $work/venv"
"$python" -m venv "$work/venv" >"$work/venv.log" 2>&1 ||
    { cat "$work/venv.log" >&2; failed "no virtual environment (Debian: the package python3-venv)"; }
venv_python=$work/venv/bin/python
[ -x "$venv_python" ] || failed "the virtual environment has no bin/python"

# ---------------------------------------------------------------- the wheel --
settings=()
library=libkelvaplus.so.1
if [ -n "$dll" ]; then
    settings=(--config-settings "dll=$dll")
    library=kelvaplus.dll
fi
library_file=$library
say "pip wheel $source_dir --no-deps --no-index ${settings[*]}"
if ! (cd "$work" && "$venv_python" -m pip wheel "$source_dir" --no-deps --no-index --no-cache-dir "${settings[@]}" \
    -w "$work/wheels") >"$work/wheel.log" 2>&1; then
    cat "$work/wheel.log" >&2
    failed "pip could not build the wheel"
fi
wheels=("$work"/wheels/*.whl)
[ ${#wheels[@]} = 1 ] && [ -f "${wheels[0]}" ] || failed "pip built no single wheel: ${wheels[*]}"
wheel=${wheels[0]}
if [ -n "$dll" ]; then
    platform=win32
else
    platform=$("$venv_python" -c 'import re, sysconfig; print(re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform()))')
fi
[ "$(basename "$wheel")" = "kelvaplus-$version-py3-none-$platform.whl" ] ||
    failed "the wheel is $(basename "$wheel"), not kelvaplus-$version-py3-none-$platform.whl"
say "built $(basename "$wheel")"

# The wheel's content and its RECORD, checked with the standard library.
# check_content WHEEL "WANTED..." "UNWANTED...": the wheel holds the package,
# its library and the wanted tool files, none of the unwanted ones, and a
# RECORD that matches.
check_content() {
    "$venv_python" -c "$wheel_content" "$1" "$version" "$library_file" "$dll" "$2" "$3"
}
wheel_content=$(cat <<'EOF'
import base64, csv, hashlib, io, stat, sys, zipfile
path, version, library_name, dll, wanted, unwanted = sys.argv[1:7]
tools = wanted.split()
absent = unwanted.split()
dist_info = "kelvaplus-%s.dist-info" % version
scripts = "kelvaplus-%s.data/scripts/" % version
with zipfile.ZipFile(path) as wheel:
    names = set(wheel.namelist())
    needed = {"kelvaplus/__init__.py", "kelvaplus/__main__.py", "kelvaplus/_version.py", "kelvaplus/" + library_name,
              dist_info + "/METADATA", dist_info + "/WHEEL", dist_info + "/RECORD"}
    needed |= {scripts + tool for tool in tools}
    missing = needed - names
    assert not missing, "the wheel lacks %s" % sorted(missing)
    extra = {scripts + name for name in absent} & names
    assert not extra, "the wheel holds %s, which this build does not make" % sorted(extra)
    metadata = wheel.read(dist_info + "/METADATA").decode()
    assert "\nName: kelvaplus\n" in metadata and "\nVersion: %s\n" % version in metadata, metadata
    assert "\nRoot-Is-Purelib: false\n" in wheel.read(dist_info + "/WHEEL").decode()
    recorded = {}
    for row in csv.reader(io.StringIO(wheel.read(dist_info + "/RECORD").decode())):
        recorded[row[0]] = row[1:]
    assert set(recorded) == names, "RECORD lists %s, the wheel holds %s" % (sorted(recorded), sorted(names))
    assert recorded[dist_info + "/RECORD"] == ["", ""]
    for name in names - {dist_info + "/RECORD"}:
        data = wheel.read(name)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert recorded[name] == ["sha256=" + digest, str(len(data))], "RECORD is wrong for %s" % name
    library = wheel.read("kelvaplus/" + library_name)
    if dll:
        with open(dll, "rb") as given:
            assert library == given.read(), "the wheel's kelvaplus.dll is not the one given"
    else:
        assert library[:4] == b"\x7fELF" and b"libkelvaplus.so.1\0" in library, "no ELF library with the soname"
    for tool in tools:
        name = scripts + tool
        program = wheel.read(name)
        assert program[:2] == b"MZ" if dll else program[:4] == b"\x7fELF", "%s is no program" % name
        if not dll:
            mode = wheel.getinfo(name).external_attr >> 16
            assert stat.S_ISREG(mode) and mode & 0o111, "%s is not an executable file" % name
print("the wheel's files match its RECORD")
EOF
)
if ! check_content "$wheel" "${wanted_files[*]}" "${unwanted_files[*]}" >"$work/record.log" 2>&1
then
    cat "$work/record.log" >&2
    failed "the wheel is not as it should be"
fi
cat "$work/record.log"
if [ -n "$dll" ]; then
    say "the wheel for 32-bit Windows Python holds the DLL (it installs only there)"
    exit 0
fi

# --------------------------------------------------------------- installed --
say "pip install --no-index $(basename "$wheel")"
"$venv_python" -m pip install --no-index --no-cache-dir "$wheel" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; failed "pip could not install the wheel"; }
site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

cd "$work/elsewhere" || exit 2
shown=$("$venv_python" -m kelvaplus --version 2>&1)
[ "$shown" = "kelvaplus $version" ] || failed "python -m kelvaplus --version printed '$shown', not 'kelvaplus $version'"
found=$("$venv_python" -c '
import kelvaplus
kv = kelvaplus.load(handler=None)
assert kv.synchronize() is None
print(kelvaplus.__version__)
print(kelvaplus.__file__)
print(kv.path)' 2>&1)
expected="$version
$site/kelvaplus/__init__.py
$site/kelvaplus/libkelvaplus.so.1"
[ "$found" = "$expected" ] || failed "the installed package does not load its own library:
$found
(expected:
$expected)"
library=$("$venv_python" -m kelvaplus --library 2>&1)
[ "$library" = "$site/kelvaplus/libkelvaplus.so.1" ] || failed "python -m kelvaplus --library printed '$library'"
say "the installed package is $version and loads $library"

# ------------------------------------------------------------- the tools --
# Only the environment's bin/ leads to them, as after "activate".
tool_path="$work/venv/bin:/usr/local/bin:/usr/bin:/bin"
for tool in "${tools[@]}"; do
    found=$(PATH=$tool_path command -v "$tool")
    [ "$found" = "$work/venv/bin/$tool" ] || failed "the command $tool is not in the environment's bin/ (found: '$found')"
    shown=$(PATH=$tool_path "$tool" --version 2>&1)
    [ "$shown" = "$tool (Kelva Plus) $version" ] ||
        failed "$tool --version printed '$shown', not '$tool (Kelva Plus) $version'"
done
printf 'localhost localhost 5101\n' >"$work/elsewhere/one.map"
checked=$(PATH=$tool_path kelva-check one.map 2>&1) || failed "kelva-check one.map failed:
$checked"
grep -q '^line 1: "localhost" "localhost" port 5101 -> kept' <<<"$checked" ||
    failed "kelva-check did not read the map:
$checked"
cat >"$work/elsewhere/one.json" <<'EOF'
{"traceEvents":[
{"name":"process_name","ph":"M","ts":0,"pid":7,"tid":7,"args":{"name":"case wheel (vm:7)"}},
{"name":"kelva_com_write_c","cat":"kelvaplus","ph":"X","ts":100,"dur":5,"pid":7,"tid":7,"args":{"port":5101,"count":1,"result":1}},
{"name":"kelva_com_read_c","cat":"kelvaplus","ph":"X","ts":110,"dur":40,"pid":7,"tid":7,"args":{"port":5101,"count":1,"result":1,"returned":"values"}}
]}
EOF
summed=$(PATH=$tool_path kelva-trace summary one.json 2>&1) || failed "kelva-trace summary failed:
$summed"
grep -q '^  port 5101: 1 step; writes 5.0 us; reads waited 40.0 us' <<<"$summed" ||
    failed "kelva-trace did not sum the trace up:
$summed"
# Two stand-ins couple with each other: the first finds nobody and listens,
# the second connects; both send a constant for three steps and close.
# shellcheck disable=SC2016
peers='
ip link set lo up || exit 1
kelva-peer --port 5101 --init 1 --constant 2 --count 1 --steps 3 --timeout 20 >first.log 2>&1 &
first=$!
sleep 0.5
kelva-peer --port 5101 --init 1 --constant 3 --count 1 --steps 3 --timeout 20 >second.log 2>&1
second=$?
wait $first
echo "$? $second"'
statuses=$(PATH=$tool_path timeout -k 5 60 unshare --net --pid --fork --kill-child bash -c "$peers" 2>&1)
[ "$statuses" = "0 0" ] && grep -q '^done: 3 steps' first.log && grep -q '^done: 3 steps' second.log ||
    failed "two kelva-peers did not couple (exit statuses '$statuses'):
$(cat first.log second.log 2>&1)"
if [[ " ${tools[*]} " == *" kelva-fmu "* ]]; then
    # kelva-fmu takes the generic binaries from beside itself, in bin/: the
    # FMU's binary must be the installed kelvaplus-fmi2.so.
    made=$(PATH=$tool_path kelva-fmu build --name wheel_case --port 5101 --map one.map --send u --receive y \
        --step 0.1 -o wheel_case.fmu 2>&1) || failed "kelva-fmu build failed:
$made"
    "$venv_python" -c '
import sys, zipfile
with zipfile.ZipFile("wheel_case.fmu") as fmu, open(sys.argv[1], "rb") as generic:
    assert fmu.read("binaries/linux64/wheel_case.so") == generic.read(), "the FMU does not hold the installed binary"
' "$work/venv/bin/kelvaplus-fmi2.so" >"$work/fmu.log" 2>&1 ||
        failed "kelva-fmu did not build its FMU with the binary beside it:
$made
$(cat "$work/fmu.log")"
fi
say "the tools run as commands of the environment: ${tools[*]}"

# ------------------------------------------------ without an optional tool --
if [[ " ${tools[*]} " == *" kelva-fmu "* ]]; then
    # The same machine, with the configuration kept from finding expat: the
    # backend leaves kelva-fmu out, says so, and the wheel holds the rest.
    say "pip wheel without expat: a wheel without kelva-fmu"
    mkdir -p "$work/without" || exit 2
    if ! (cd "$work" && "$venv_python" -m pip wheel "$source_dir" --no-deps --no-index --no-cache-dir -v \
        --config-settings define=CMAKE_DISABLE_FIND_PACKAGE_EXPAT=ON -w "$work/without") >"$work/without.log" 2>&1; then
        cat "$work/without.log" >&2
        failed "pip could not build the wheel without expat"
    fi
    grep -q "kelvaplus_build: the wheel goes without kelva-fmu: it was not built (it needs libzip and expat" \
        "$work/without.log" || { cat "$work/without.log" >&2; failed "the backend did not say it left kelva-fmu out"; }
    others=()
    for tool in "${tools[@]}"; do [ "$tool" = kelva-fmu ] || others+=("$tool"); done
    mapfile -t kept < <(tool_files "${others[@]}")
    mapfile -t dropped < <(tool_files kelva-fmu)
    check_content "$work/without/$(basename "$wheel")" "${kept[*]}" "${dropped[*]}" >"$work/without-record.log" 2>&1 ||
        { cat "$work/without-record.log" >&2; failed "the wheel without expat is not as it should be"; }
    say "the wheel without expat holds ${kept[*]} and no ${dropped[*]}"
fi

# ------------------------------------------------------------ the example --
say "the Python example case with the installed package against the C case"
# KELVAPLUS_LIBRARY empty: run-example.sh then leaves the choice of the
# library to the package.
if ! KELVAPLUS_LIBRARY="" PYTHON="$venv_python" bash "$source_dir/scripts/run-example.sh" --no-install --no-build \
    --compare --case-a "$source_dir/examples/heat_case.py" --case-b c --build-dir "$build_dir" \
    >"$work/example.log" 2>&1; then
    cat "$work/example.log" >&2
    failed "the example with the installed package failed"
fi
grep -F 'run-example: both cases report the same temperatures' "$work/example.log" ||
    { cat "$work/example.log" >&2; failed "the example did not compare the two cases"; }
say "the wheel builds, installs and couples"
