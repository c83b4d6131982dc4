#!/usr/bin/env bash
# Checks what `cmake --install` puts in place, the way a host project uses it:
#
#   check_install.sh --build-dir DIR --source-dir DIR --generator NAME --c-compiler CC
#                    [--fortran-compiler FC] [--windows --toolchain-file FILE]
#
# 1. installs the build into DIR/packaging-test/install and checks the files
#    (library, header, Fortran module, CMake package, pkg-config file, Python
#    module, guide; for Windows the DLL in bin/ and the import library
#    libkelvaplus.dll.a);
# 2. configures tests/packaging/consumer against that tree with
#    find_package(kelvaplus), builds it and runs it (it must print
#    "consumer: OK" and exit 0);
# 3. asks pkg-config for --cflags --libs kelvaplus in that tree, compiles the
#    same program with exactly those flags and runs it;
# 4. natively, imports the installed Python module, which must load the
#    installed library by itself;
# 5. compiles the installed Fortran module, when a Fortran compiler is given.
# Windows programs run under Wine through scripts/netns-run.sh, as the other
# Windows tests do. The programs open no socket. Exit status 0 when all holds.
set -uo pipefail

build_dir=""
source_dir=""
generator=Ninja
c_compiler=cc
fortran_compiler=""
windows=false
toolchain_file=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift ;;
        --source-dir) source_dir=$2; shift ;;
        --generator) generator=$2; shift ;;
        --c-compiler) c_compiler=$2; shift ;;
        --fortran-compiler) fortran_compiler=$2; shift ;;
        --windows) windows=true ;;
        --toolchain-file) toolchain_file=$2; shift ;;
        *) echo "check_install: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$build_dir" ] && [ -n "$source_dir" ] || { echo "check_install: --build-dir and --source-dir are needed" >&2; exit 2; }

failures=0
say() { printf 'check_install: %s\n' "$*"; }
fail() {
    printf 'check_install: FAILED: %s\n' "$*" >&2
    failures=$((failures + 1))
}

work=$build_dir/packaging-test
prefix=$work/install
rm -rf "$work"
mkdir -p "$work" || exit 2

# ---------------------------------------------------------------- install --
say "cmake --install $build_dir --prefix $prefix"
if ! cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install failed"
    exit 1
fi
libdir=lib
[ -d "$prefix/lib" ] || libdir=$(cd "$prefix" && ls -d lib* | head -n 1)
expected=(include/kelvaplus.h include/kelvaplus.f90
          "$libdir/cmake/kelvaplus/kelvaplusConfig.cmake" "$libdir/cmake/kelvaplus/kelvaplusConfigVersion.cmake"
          "$libdir/pkgconfig/kelvaplus.pc" share/kelvaplus/python/kelvaplus.py share/doc/KelvaPlus/guide.md)
if $windows; then
    expected+=(bin/kelvaplus.dll "$libdir/libkelvaplus.dll.a")
else
    expected+=("$libdir/libkelvaplus.so")
fi
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "the installed tree has no $file"
done
for file in kelvaplus.h kelvaplus.f90; do
    cmp -s "$source_dir/include/$file" "$prefix/include/$file" || fail "include/$file differs from the source"
done
if [ $failures -gt 0 ]; then
    say "installed:"
    (cd "$prefix" && find . -type f | sort) >&2
    exit 1
fi

# run NAME PROGRAM [ENVIRONMENT...]: runs a consumer program, natively or
# under Wine, and checks its exit status and its OK line.
run() {
    local name=$1 program=$2 code
    shift 2
    if $windows; then
        env "$@" sh "$source_dir/scripts/netns-run.sh" --emulator wine -- "$program" >"$work/$name.out" 2>&1
    else
        env "$@" "$program" >"$work/$name.out" 2>&1
    fi
    code=$?
    cat "$work/$name.out"
    if [ $code != 0 ]; then
        fail "$name exited with status $code"
    elif ! tr -d '\r' <"$work/$name.out" | grep -qx 'consumer: OK'; then
        fail "$name did not print 'consumer: OK'"
    fi
}

# ---------------------------------------------------------- find_package --
consumer_build=$work/consumer-build
configure=(cmake -S "$source_dir/tests/packaging/consumer" -B "$consumer_build" -G "$generator"
           -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=$prefix")
if $windows; then configure+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain_file"); fi
say "configuring the consumer project against the installed tree"
if ! "${configure[@]}" >"$work/consumer-configure.log" 2>&1; then
    cat "$work/consumer-configure.log" >&2
    fail "the consumer project does not configure with find_package(kelvaplus)"
elif ! grep -q "kelvaplus 0\.1: $prefix/" "$work/consumer-configure.log"; then
    cat "$work/consumer-configure.log" >&2
    fail "find_package(kelvaplus) did not take the library from $prefix"
elif ! cmake --build "$consumer_build" >"$work/consumer-build.log" 2>&1; then
    cat "$work/consumer-build.log" >&2
    fail "the consumer project does not build"
else
    if $windows; then
        run consumer "$consumer_build/consumer.exe"
    else
        # The library is found through the program's run path to the tree.
        run consumer "$consumer_build/consumer"
    fi
fi

# ------------------------------------------------------------- pkg-config --
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
unset PKG_CONFIG_PATH
say "pkg-config --cflags --libs kelvaplus (PKG_CONFIG_LIBDIR=$PKG_CONFIG_LIBDIR)"
if ! flags=$(pkg-config --cflags --libs kelvaplus 2>"$work/pkg-config.err"); then
    cat "$work/pkg-config.err" >&2
    fail "pkg-config does not know kelvaplus in the installed tree"
else
    say "  $flags"
    version=$(pkg-config --modversion kelvaplus)
    [ "$version" = 0.1 ] || fail "pkg-config gives the version '$version', not 0.1"
    # The flags must name the installed tree's include and library
    # directories, whatever spelling pkg-config chooses for them.
    include_dir=$(printf '%s\n' $flags | sed -n 's/^-I//p' | head -n 1)
    library_dir=$(printf '%s\n' $flags | sed -n 's/^-L//p' | head -n 1)
    [ -n "$include_dir" ] && [ "$(cd "$include_dir" 2>/dev/null && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
        fail "the -I flag does not name $prefix/include"
    [ -n "$library_dir" ] && [ "$(cd "$library_dir" 2>/dev/null && pwd -P)" = "$(cd "$prefix/$libdir" && pwd -P)" ] ||
        fail "the -L flag does not name $prefix/$libdir"
    printf '%s\n' $flags | grep -qx -- -lkelvaplus || fail "the flags do not link -lkelvaplus"

    program=$work/pkg-config-consumer
    extra=()
    # Without the compiler's runtime DLLs under Wine.
    if $windows; then program=$program.exe; extra=(-static-libgcc); fi
    # shellcheck disable=SC2086
    if ! "$c_compiler" -o "$program" "$source_dir/tests/packaging/consumer/main.c" $flags "${extra[@]}" \
        >"$work/pkg-config-compile.log" 2>&1; then
        cat "$work/pkg-config-compile.log" >&2
        fail "the consumer does not compile with the pkg-config flags"
    elif $windows; then
        cp "$prefix/bin/kelvaplus.dll" "$work/" && run pkg-config-consumer "$program"
    else
        run pkg-config-consumer "$program" "LD_LIBRARY_PATH=$prefix/$libdir"
    fi
fi

# ---------------------------------------------------------- Python module --
# The installed module finds the installed library by itself.
python=${PYTHON:-python3}
if ! $windows && command -v "$python" >/dev/null; then
    say "loading the installed Python module"
    found=$(cd "$work" && env -u KELVAPLUS_LIBRARY PYTHONPATH="$prefix/share/kelvaplus/python" "$python" -c '
import kelvaplus
kv = kelvaplus.load(handler=None)
assert kv.synchronize() is None
kv.cputime_spent(1)
assert kv.cputime_spent(0) >= 0.0
print(kelvaplus.__file__)
print(kv.path)' 2>&1)
    expected_lines="$prefix/share/kelvaplus/python/kelvaplus.py
$prefix/$libdir/libkelvaplus.so"
    [ "$found" = "$expected_lines" ] || fail "the installed Python module did not load the installed library: $found"
fi

# ---------------------------------------------------------- Fortran module --
if [ -n "$fortran_compiler" ]; then
    say "compiling the installed Fortran module with $fortran_compiler"
    if ! (cd "$work" && "$fortran_compiler" -std=f2018 -Wall -c "$prefix/include/kelvaplus.f90" -o kelvaplus_module.o) \
        >"$work/fortran.log" 2>&1; then
        cat "$work/fortran.log" >&2
        fail "the installed Fortran module does not compile"
    fi
fi

if [ $failures -gt 0 ]; then
    say "$failures check(s) failed"
    exit 1
fi
say "the installed tree works with find_package and with pkg-config"
