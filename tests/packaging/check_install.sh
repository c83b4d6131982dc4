#!/usr/bin/env bash
# Checks what `cmake --install` puts in place, the way a host project uses it:
#
#   check_install.sh --build-dir DIR --source-dir DIR --generator NAME --c-compiler CC
#                    --version X.Y.Z --copyright TEXT [--python PYTHON]
#                    [--fortran-compiler FC] [--windows --toolchain-file FILE]
#
# 1. installs the build into DIR/packaging-test/install and checks the files
#    (library, header, Fortran module, CMake package, pkg-config file, Python
#    package, guide; natively libkelvaplus.so.X.Y.Z with the soname
#    libkelvaplus.so.X and the links libkelvaplus.so.X and libkelvaplus.so;
#    for Windows the DLL in bin/ and the import library libkelvaplus.dll.a,
#    and the DLL's version resource, read back from the file: versions X.Y.Z,
#    product name, description and copyright TEXT);
# 2. configures tests/packaging/consumer against that tree with
#    find_package(kelvaplus 1.0), builds it and runs it (it must print
#    "consumer: OK" and exit 0); find_package of the next major version, and
#    of the one before, must be refused;
# 3. builds and runs the same program the two ways the guide shows for
#    pkg-config: with a run path to the library's directory, and without one
#    under LD_LIBRARY_PATH (under Wine: the DLL beside the program); the
#    .pc file's version must be X.Y.Z;
# 4. natively, imports the installed Python package, which must load the
#    installed library by itself and tell the version X.Y.Z, and runs the
#    installed tools' --version;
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
version=""
copyright=""
python=${PYTHON:-python3}
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift ;;
        --source-dir) source_dir=$2; shift ;;
        --generator) generator=$2; shift ;;
        --c-compiler) c_compiler=$2; shift ;;
        --fortran-compiler) fortran_compiler=$2; shift ;;
        --windows) windows=true ;;
        --toolchain-file) toolchain_file=$2; shift ;;
        --version) version=$2; shift ;;
        --copyright) copyright=$2; shift ;;
        --python) python=$2; shift ;;
        *) echo "check_install: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$build_dir" ] && [ -n "$source_dir" ] && [ -n "$version" ] ||
    { echo "check_install: --build-dir, --source-dir and --version are needed" >&2; exit 2; }
major=${version%%.*}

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
          "$libdir/pkgconfig/kelvaplus.pc" share/doc/KelvaPlus/guide.md
          share/kelvaplus/python/kelvaplus/__init__.py share/kelvaplus/python/kelvaplus/__main__.py
          share/kelvaplus/python/kelvaplus/_version.py)
if $windows; then
    expected+=(bin/kelvaplus.dll "$libdir/libkelvaplus.dll.a" bin/kelva-check.exe bin/kelva-peer.exe)
else
    expected+=("$libdir/libkelvaplus.so.$version" bin/kelva-check bin/kelva-peer)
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

# ---------------------------------------------------------------- versions --
if $windows; then
    # The version resource, as Windows' file properties show it.
    say "the version resource of bin/kelvaplus.dll"
    if ! "$python" "$source_dir/tests/packaging/read_version_resource.py" "$prefix/bin/kelvaplus.dll" \
        >"$work/version-resource.txt" 2>&1; then
        cat "$work/version-resource.txt" >&2
        fail "bin/kelvaplus.dll has no readable version resource"
    else
        sed 's/^/check_install:   /' "$work/version-resource.txt"
        for line in "FixedFileVersion: $version.0" "FixedProductVersion: $version.0" "FileType: DLL" \
            "FileVersion: $version" "ProductVersion: $version" "ProductName: Kelva Plus" \
            "FileDescription: Kelva Plus coupling library" "LegalCopyright: $copyright" \
            "OriginalFilename: kelvaplus.dll"; do
            grep -qxF -- "$line" "$work/version-resource.txt" || fail "the version resource has no line '$line'"
        done
    fi
else
    # The file, its soname, and the links a loader and a linker look for.
    say "libkelvaplus.so.$version, soname libkelvaplus.so.$major"
    soname=$(objdump -p "$prefix/$libdir/libkelvaplus.so.$version" | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = "libkelvaplus.so.$major" ] || fail "the library's soname is '$soname', not libkelvaplus.so.$major"
    [ "$(readlink "$prefix/$libdir/libkelvaplus.so.$major")" = "libkelvaplus.so.$version" ] ||
        fail "$libdir/libkelvaplus.so.$major is no link to libkelvaplus.so.$version"
    [ "$(readlink "$prefix/$libdir/libkelvaplus.so")" = "libkelvaplus.so.$major" ] ||
        fail "$libdir/libkelvaplus.so is no link to libkelvaplus.so.$major"
    for tool in kelva-check kelva-peer; do
        shown=$("$prefix/bin/$tool" --version 2>&1)
        [ "$shown" = "$tool (Kelva Plus) $version" ] || fail "$tool --version printed '$shown'"
    done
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
# Another major version is refused: a program built for it expects its calls.
for refused in "$((major + 1)).0" "$((major - 1)).0"; do
    [ "${refused%%.*}" -ge 0 ] || continue
    say "find_package(kelvaplus $refused) must refuse version $version"
    if "${configure[@]}" -B "$work/consumer-$refused" "-DKELVA_WANTED_VERSION=$refused" \
        >"$work/consumer-$refused.log" 2>&1; then
        cat "$work/consumer-$refused.log" >&2
        fail "find_package(kelvaplus $refused) took version $version"
    elif ! grep -q "$version" "$work/consumer-$refused.log"; then
        cat "$work/consumer-$refused.log" >&2
        fail "find_package(kelvaplus $refused) failed, but not for the version"
    fi
done
say "configuring the consumer project against the installed tree: find_package(kelvaplus 1.0)"
if ! "${configure[@]}" -DKELVA_WANTED_VERSION=1.0 >"$work/consumer-configure.log" 2>&1; then
    cat "$work/consumer-configure.log" >&2
    fail "the consumer project does not configure with find_package(kelvaplus 1.0)"
elif ! grep -qF "kelvaplus $version: $prefix/" "$work/consumer-configure.log"; then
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
    pc_version=$(pkg-config --modversion kelvaplus)
    [ "$pc_version" = "$version" ] || fail "pkg-config gives the version '$pc_version', not $version"
    # The flags must name the installed tree's include and library
    # directories, whatever spelling pkg-config chooses for them.
    include_dir=$(printf '%s\n' $flags | sed -n 's/^-I//p' | head -n 1)
    library_dir=$(printf '%s\n' $flags | sed -n 's/^-L//p' | head -n 1)
    [ -n "$include_dir" ] && [ "$(cd "$include_dir" 2>/dev/null && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
        fail "the -I flag does not name $prefix/include"
    [ -n "$library_dir" ] && [ "$(cd "$library_dir" 2>/dev/null && pwd -P)" = "$(cd "$prefix/$libdir" && pwd -P)" ] ||
        fail "the -L flag does not name $prefix/$libdir"
    printf '%s\n' $flags | grep -qx -- -lkelvaplus || fail "the flags do not link -lkelvaplus"

    if $windows; then
        # Without the compiler's runtime DLLs under Wine; the DLL beside it.
        program=$work/pkg-config-consumer.exe
        # shellcheck disable=SC2086
        if ! "$c_compiler" -o "$program" "$source_dir/tests/packaging/consumer/main.c" $flags -static-libgcc \
            >"$work/pkg-config-compile.log" 2>&1; then
            cat "$work/pkg-config-compile.log" >&2
            fail "the consumer does not compile with the pkg-config flags"
        else
            cp "$prefix/bin/kelvaplus.dll" "$work/" && run pkg-config-consumer "$program"
        fi
    else
        # The guide's two ways (docs/guide.md, "Building with pkg-config"),
        # command for command, in a directory of their own.
        mkdir -p "$work/guide" && cp "$source_dir/tests/packaging/consumer/main.c" "$work/guide/my_host.c"
        (
            cd "$work/guide" || exit 1
            export CC=$c_compiler
            unset LD_LIBRARY_PATH
            # With a run path: the program finds the library by itself.
            $CC -o my_host my_host.c $(pkg-config --cflags --libs kelvaplus) \
                -Wl,-rpath,$(pkg-config --variable=libdir kelvaplus) || exit 1
            # Without one: LD_LIBRARY_PATH names the directory at run time.
            $CC -o my_host_plain my_host.c $(pkg-config --cflags --libs kelvaplus) || exit 1
        ) >"$work/pkg-config-compile.log" 2>&1
        if [ $? != 0 ]; then
            cat "$work/pkg-config-compile.log" >&2
            fail "the consumer does not build as the guide shows"
        else
            needed=$(objdump -p "$work/guide/my_host" | awk '$1 == "NEEDED" && $2 ~ /kelvaplus/ { print $2 }')
            [ "$needed" = "libkelvaplus.so.$major" ] || fail "the program needs '$needed', not libkelvaplus.so.$major"
            run pkg-config-rpath "$work/guide/my_host" -u LD_LIBRARY_PATH
            run pkg-config-ld-library-path "$work/guide/my_host_plain" \
                "LD_LIBRARY_PATH=$(pkg-config --variable=libdir kelvaplus)"
        fi
    fi
fi

# --------------------------------------------------------- Python package --
# The installed package finds the installed library by itself.
if ! $windows && command -v "$python" >/dev/null; then
    say "loading the installed Python package"
    found=$(cd "$work" && env -u KELVAPLUS_LIBRARY PYTHONPATH="$prefix/share/kelvaplus/python" "$python" -c '
import kelvaplus
kv = kelvaplus.load(handler=None)
assert kv.synchronize() is None
kv.cputime_spent(1)
assert kv.cputime_spent(0) >= 0.0
print(kelvaplus.__version__)
print(kelvaplus.__file__)
print(kv.path)' 2>&1)
    expected_lines="$version
$prefix/share/kelvaplus/python/kelvaplus/__init__.py
$prefix/$libdir/libkelvaplus.so.$major"
    [ "$found" = "$expected_lines" ] || fail "the installed Python package did not load the installed library: $found"
    shown=$(cd "$work" && PYTHONPATH="$prefix/share/kelvaplus/python" "$python" -m kelvaplus --version 2>&1)
    [ "$shown" = "kelvaplus $version" ] || fail "python -m kelvaplus --version printed '$shown'"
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
