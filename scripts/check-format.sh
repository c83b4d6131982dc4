#!/usr/bin/env bash
# Checks that every C and C++ file of the repository reads as clang-format
# writes it with the house format (.clang-format at the top).
#
#   bash scripts/check-format.sh         names each file that differs; exit 1 if any
#   bash scripts/check-format.sh --fix   rewrites those files
#
# Without clang-format it says so in one line and exits 0: the check is
# skipped, not passed (scripts/test-all.sh installs clang-format when it runs
# as root). The level check's fixture (tests/levels/fixture) is left as it
# is: its self-test names its lines by number.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 2

fix=false
case "${1:-}" in
    "") ;;
    --fix) fix=true ;;
    *) echo "usage: check-format.sh [--fix]" >&2; exit 2 ;;
esac

tool=${CLANG_FORMAT:-clang-format}
if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-format: skipped, $tool is not installed"
    exit 0
fi

files=()
while IFS= read -r -d '' file; do
    case "$file" in
        tests/levels/fixture/*) continue ;;
    esac
    files+=("$file")
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C or C++ file found" >&2; exit 2; }

if $fix; then
    "$tool" --style=file -i "${files[@]}" || exit 2
    echo "check-format: ${#files[@]} files formatted with $("$tool" --version)"
    exit 0
fi

differing=0
for file in "${files[@]}"; do
    if ! "$tool" --style=file "$file" | cmp -s - "$file"; then
        echo "check-format: $file differs from the house format (bash scripts/check-format.sh --fix)"
        differing=$((differing + 1))
    fi
done
if [ $differing -gt 0 ]; then
    echo "check-format: $differing of ${#files[@]} files differ"
    exit 1
fi
echo "check-format: ${#files[@]} files in the house format ($("$tool" --version))"
