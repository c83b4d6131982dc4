#!/bin/sh
# Checks what the built library shows to the outside, with binutils on the
# build machine (never under Wine).
#
#   check_exports.sh so-exports  libkelvaplus.so NM
#   check_exports.sh dll-exports kelvaplus.dll   OBJDUMP
#   check_exports.sh dll-imports kelvaplus.dll   OBJDUMP
#   check_exports.sh self-test so|dll FIXTURE TOOL
#
# The export table must hold exactly the names of exports/exports.txt. The DLL may
# import only system DLLs: a mingw runtime DLL (libgcc_s, libstdc++,
# libwinpthread) would have to travel with it to every host. self-test runs
# the checks on a library that is wrong on purpose (tests/exports/
# leaky_library.cpp) and passes only if they fail and name the faults.
set -u

# The expected names: the one list of exports (name and argument count per
# line, exports/exports.txt).
list=$(cd "$(dirname "$0")/../.." && pwd)/exports/exports.txt
[ -f "$list" ] || { echo "check_exports: no list of exports at $list" >&2; exit 2; }
expected=$(sed -e 's/#.*//' "$list" | awk 'NF == 2 { print $1 }' | LC_ALL=C sort)
expected_count=$(printf '%s\n' "$expected" | wc -l | tr -d ' ')

die() {
    echo "check_exports: $*" >&2
    exit 2
}

# compare_names WHAT FILE < names: the sorted names against the expected list.
compare_names() {
    what=$1
    file=$2
    actual=$(LC_ALL=C sort -u)
    printf '%s\n' "$actual" | sed '/^$/d' >"$tmp/actual"
    missing=$(printf '%s\n' "$expected" | LC_ALL=C comm -23 - "$tmp/actual")
    extra=$(printf '%s\n' "$expected" | LC_ALL=C comm -13 - "$tmp/actual")
    count=$(wc -l <"$tmp/actual" | tr -d ' ')
    if [ -z "$missing" ] && [ -z "$extra" ]; then
        echo "$what of $file: the $expected_count expected names, nothing else"
        return 0
    fi
    echo "$what of $file: wrong ($count names, $expected_count expected)"
    for name in $missing; do echo "  missing: $name"; done
    for name in $extra; do echo "  unexpected: $name"; done
    return 1
}

so_exports() {
    file=$1
    nm=$2
    [ -f "$file" ] || die "no such library: $file"
    "$nm" -D --defined-only "$file" >"$tmp/nm" || die "$nm -D failed on $file"
    # "address type name[@version]". Every defined dynamic symbol counts, code
    # (T, W, i) and data (D, B, R, V, u) alike, except absolute symbols (A)
    # and the linker's own section markers.
    awk 'NF >= 3 && $2 != "A" { sub(/@.*/, "", $3); print $3 }' "$tmp/nm" |
        grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' |
        compare_names "dynamic symbol table" "$file"
}

dll_exports() {
    file=$1
    objdump=$2
    [ -f "$file" ] || die "no such DLL: $file"
    "$objdump" -p "$file" >"$tmp/pe" || die "$objdump -p failed on $file"
    # The name table: "[Ordinal/Name Pointer] Table" then "\t[   n] name"
    # lines up to a blank line. A DLL without an export directory has none.
    awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
         inside && /^[ \t]*$/ { inside = 0 }
         inside && /\[ *[0-9]+\]/ { print $NF }' "$tmp/pe" |
        compare_names "export table" "$file"
}

dll_imports() {
    file=$1
    objdump=$2
    [ -f "$file" ] || die "no such DLL: $file"
    "$objdump" -p "$file" >"$tmp/pe" || die "$objdump -p failed on $file"
    awk '/^[ \t]*DLL Name:/ { print $NF }' "$tmp/pe" >"$tmp/imports"
    [ -s "$tmp/imports" ] || die "no import table found in $file (is it a PE DLL?)"
    bad=$(grep -Eiv '^(kernel32|ws2_32|advapi32|msvcrt)\.dll$|^api-ms-win-crt-[a-z0-9-]+\.dll$' "$tmp/imports")
    if [ -z "$bad" ]; then
        echo "imports of $file: system DLLs only ($(tr '\n' ' ' <"$tmp/imports"))"
        return 0
    fi
    echo "imports of $file: not a system DLL:"
    for name in $bad; do echo "  unexpected import: $name"; done
    echo "  (allowed: KERNEL32, WS2_32, ADVAPI32, msvcrt, api-ms-win-crt-*; link with -static)"
    return 1
}

# expect_failure OUTPUT_FILE PATTERN...: the check failed and named each fault.
expect_failure() {
    out=$1
    shift
    status=0
    for pattern in "$@"; do
        if ! grep -q -- "$pattern" "$out"; then
            echo "self-test: the check did not report '$pattern'"
            status=1
        fi
    done
    return $status
}

self_test() {
    kind=$1
    fixture=$2
    tool=$3
    case "$kind" in
        so) checks="so_exports" ;;
        dll) checks="dll_exports dll_imports" ;;
        *) die "self-test kind must be so or dll" ;;
    esac
    status=0
    for check in $checks; do
        if $check "$fixture" "$tool" >"$tmp/out" 2>&1; then
            echo "self-test: $check accepted the faulty library $fixture:"
            sed 's/^/  | /' "$tmp/out"
            status=1
            continue
        fi
        case "$check" in
            dll_imports) expect_failure "$tmp/out" "unexpected import: libstdc++" "unexpected import: libgcc_s" ;;
            *) expect_failure "$tmp/out" "missing: kelva_synchronize" "unexpected: fixtureLeakedHelper" ;;
        esac >"$tmp/why"
        if [ ! -s "$tmp/why" ]; then
            echo "self-test: $check rejected the faulty library as it should:"
            sed 's/^/  | /' "$tmp/out"
        else
            cat "$tmp/why"
            sed 's/^/  | /' "$tmp/out"
            status=1
        fi
    done
    return $status
}

[ $# -ge 3 ] || die "usage: check_exports.sh so-exports|dll-exports|dll-imports FILE TOOL, or self-test so|dll FIXTURE TOOL"
tmp=$(mktemp -d) || die "mktemp failed"
trap 'rm -rf "$tmp"' EXIT

mode=$1
shift
case "$mode" in
    so-exports) so_exports "$@" ;;
    dll-exports) dll_exports "$@" ;;
    dll-imports) dll_imports "$@" ;;
    self-test) self_test "$@" ;;
    *) die "unknown mode $mode" ;;
esac
