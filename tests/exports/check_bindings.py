#!/usr/bin/env python3
"""Checks that the public header and both bindings declare exactly the exports.

  check_bindings.py ROOT
  check_bindings.py --self-test ROOT

ROOT is the repository. The one list of exports, exports/exports.txt,
gives each exported name and its number of arguments. The C header
include/kelvaplus.h (its KELVA_API declarations), the Fortran module
include/kelvaplus.f90 (its bind(C, name="...") interfaces, each also named
in a public statement) and the Python package python/kelvaplus (its
_SIGNATURES table) must each declare exactly those names with those counts.
Each problem is one line "path: what"; the exit status is 0 with none, 1
with problems, 2 when a file cannot be read.

--self-test runs the check on copies of the four files, each with one fault
put in on purpose (a binding that misses an export, one that has an export
too many, a wrong argument count, an export the list gains), and passes only
when the copies as they are pass and each faulty copy fails with the line
that names its fault.
"""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from self_test_report import report_case, report_run  # noqa: E402

LIST = "exports/exports.txt"
HEADER = "include/kelvaplus.h"
FORTRAN = "include/kelvaplus.f90"
PYTHON = "python/kelvaplus/__init__.py"


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def argument_count(text):
    """The number of arguments of a parameter list's text ("void": none)."""
    text = text.strip()
    if text in ("", "void"):
        return 0
    depth, count = 0, 1
    for c in text:
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "," and depth == 0:
            count += 1
    return count


def listed_exports(root):
    exports = {}
    for number, line in enumerate(read(root, LIST).split("\n"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.match(r"^([A-Za-z_]\w*)\s+(\d+)$", line)
        if not m:
            raise ValueError("%s:%d: a line is \"name argument-count\"" % (LIST, number))
        exports[m.group(1)] = int(m.group(2))
    return exports


def header_exports(root):
    text = re.sub(r"/\*.*?\*/", " ", read(root, HEADER), flags=re.S)
    found = {}
    for m in re.finditer(r"KELVA_API\s+[^;(]*?KELVA_CALL\s+(\w+)\s*\(([^;]*?)\)\s*;", text, flags=re.S):
        found[m.group(1)] = argument_count(m.group(2))
    return found


def fortran_exports(root):
    lines = []
    pending = ""
    for raw in read(root, FORTRAN).split("\n"):
        line = raw.split("!", 1)[0].rstrip()
        if line.endswith("&"):
            pending += line[:-1] + " "
            continue
        lines.append(pending + line.lstrip("& "))
        pending = ""
    public = set()
    found = {}
    for line in lines:
        m = re.match(r"^\s*public\s*::\s*(.+)$", line, flags=re.I)
        if m:
            public.update(name.strip() for name in m.group(1).split(","))
            continue
        m = re.match(r"^\s*(?:function|subroutine)\s+(\w+)\s*\(([^)]*)\).*\bbind\s*\(\s*C\s*,\s*name\s*=\s*\"(\w+)\"",
                     line, flags=re.I)
        if m:
            found[m.group(3)] = (argument_count(m.group(2)), m.group(1) in public)
    return found


def python_exports(root):
    text = read(root, PYTHON)
    m = re.search(r"^_SIGNATURES\s*=\s*\{(.*?)^\}", text, flags=re.S | re.M)
    if not m:
        return None
    found = {}
    for entry in re.finditer(r"\"(\w+)\"\s*:\s*\(\s*\[(.*?)\]\s*,", m.group(1), flags=re.S):
        found[entry.group(1)] = argument_count(entry.group(2))
    return found


def compare(where, listed, declared):
    problems = []
    for name in sorted(set(listed) - set(declared)):
        problems.append("%s: declares no %s, which %s lists" % (where, name, LIST))
    for name in sorted(set(declared) - set(listed)):
        problems.append("%s: declares %s, which %s does not list" % (where, name, LIST))
    for name in sorted(set(listed) & set(declared)):
        if declared[name] != listed[name]:
            problems.append("%s: %s takes %d arguments here, %d in %s"
                            % (where, name, declared[name], listed[name], LIST))
    return problems


def check(root):
    listed = listed_exports(root)
    problems = compare(HEADER, listed, header_exports(root))
    fortran = fortran_exports(root)
    problems += compare(FORTRAN, listed, {name: count for name, (count, _) in fortran.items()})
    for name in sorted(n for n, (_, public) in fortran.items() if not public and n in listed):
        problems.append("%s: %s is in no public statement" % (FORTRAN, name))
    python = python_exports(root)
    if python is None:
        problems.append("%s: has no _SIGNATURES table" % PYTHON)
    else:
        problems += compare(PYTHON, listed, python)
    return problems, listed


# ------------------------------------------------------------ self-test --

def replace_in(path, old, new):
    def change(root):
        full = os.path.join(root, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        assert old in text, "%s has no %r" % (path, old)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))
    return change


def remove_fortran_interface(name):
    def change(root):
        full = os.path.join(root, FORTRAN)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        pattern = r"\n[ \t]*(function|subroutine) %s\(.*?\n[ \t]*end \1 %s\n" % (re.escape(name), re.escape(name))
        changed, n = re.subn(pattern, "\n", text, count=1, flags=re.S)
        assert n == 1, "no interface of %s in %s" % (name, FORTRAN)
        with open(full, "w", encoding="utf-8") as f:
            f.write(changed)
    return change


SELF_TEST_CASES = [
    ("the Fortran module misses an export", remove_fortran_interface("kelva_plus_verify_mappings_c"),
     "include/kelvaplus.f90: declares no kelva_plus_verify_mappings_c, which exports/exports.txt lists"),
    ("the Python package misses an export", replace_in(PYTHON, '    "kelva_synchronize": ([], _int),\n', ""),
     "python/kelvaplus/__init__.py: declares no kelva_synchronize, which exports/exports.txt lists"),
    ("the header misses an export",
     replace_in(HEADER, "KELVA_API int32_t KELVA_CALL kelva_synchronize(void);", "int32_t kelva_synchronize(void);"),
     "include/kelvaplus.h: declares no kelva_synchronize, which exports/exports.txt lists"),
    ("an export the list lacks", replace_in(LIST, "kelva_synchronize 0\n", ""),
     None),  # three lines: each of the header and the bindings declares one the list lacks
    ("a wrong argument count in Python",
     replace_in(PYTHON, '"write_cputime": ([_int_ref], _int)', '"write_cputime": ([_int_ref, _int_ref], _int)'),
     "python/kelvaplus/__init__.py: write_cputime takes 2 arguments here, 1 in exports/exports.txt"),
    ("a Fortran interface that is not public",
     replace_in(FORTRAN, "public :: cputime_spent, write_cputime, kelva_synchronize",
                "public :: cputime_spent, kelva_synchronize"),
     "include/kelvaplus.f90: write_cputime is in no public statement"),
    ("a new export in the list only", replace_in(LIST, "kelva_synchronize 0\n", "kelva_synchronize 0\nkelva_new_call 2\n"),
     None),  # three lines: no file declares it
]
# What the cases without one expected line must say, line by line.
SELF_TEST_LINES = {
    "an export the list lacks": [
        "include/kelvaplus.h: declares kelva_synchronize, which exports/exports.txt does not list",
        "include/kelvaplus.f90: declares kelva_synchronize, which exports/exports.txt does not list",
        "python/kelvaplus/__init__.py: declares kelva_synchronize, which exports/exports.txt does not list",
    ],
    "a new export in the list only": [
        "include/kelvaplus.h: declares no kelva_new_call, which exports/exports.txt lists",
        "include/kelvaplus.f90: declares no kelva_new_call, which exports/exports.txt lists",
        "python/kelvaplus/__init__.py: declares no kelva_new_call, which exports/exports.txt lists",
    ],
}


def self_test(root):
    failures = 0
    work = tempfile.mkdtemp(prefix="check_bindings.")
    try:
        for title, change, expected in [("the files as they are", None, None)] + SELF_TEST_CASES:
            copy = os.path.join(work, "tree")
            shutil.rmtree(copy, ignore_errors=True)
            for path in (LIST, HEADER, FORTRAN, PYTHON):
                os.makedirs(os.path.dirname(os.path.join(copy, path)), exist_ok=True)
                shutil.copy(os.path.join(root, path), os.path.join(copy, path))
            if change:
                change(copy)
            problems, _ = check(copy)
            if change is None:
                wanted = []
            elif expected is not None:
                wanted = [expected]
            else:
                wanted = SELF_TEST_LINES[title]
            if not report_case(title, problems == wanted, wanted or ["no problem"], problems):
                failures += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report_run("check_bindings", failures)


def main(argv):
    args = argv[1:]
    if len(args) == 2 and args[0] == "--self-test":
        return self_test(args[1])
    if len(args) != 1:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        problems, listed = check(args[0])
    except (OSError, ValueError) as e:
        print("check_bindings: %s" % e, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    print("check_bindings: %d exports; the header, the Fortran module and the Python package: %s"
          % (len(listed), "each declares exactly these" if not problems else "%d problem(s)" % len(problems)))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
