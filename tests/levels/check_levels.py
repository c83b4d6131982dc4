#!/usr/bin/env python3
"""Checks the levels of the library and two house rules, from one table.

  check_levels.py [--table FILE] [--docs FILE] ROOT
  check_levels.py --self-test FIXTURE

ROOT is the repository; the table is tests/levels/levels.txt unless named.
Every C and C++ file of the tree is read. The rules:

  * a library file includes only headers of a lower level, or of its own
    room at its own level, unless an "allow" line names the pair;
  * each library folder has a band of levels (its "folder" line) that holds
    the levels of all its files, and the bands follow one another: an
    include between two folders runs to a folder whose band lies wholly
    below, never up and never into an overlapping band, and the arrows
    between folders of one band make no circle. No "allow" line lifts this:
    the folders show the order to whoever reads the tree;
  * every C and C++ file of a library folder that is not a test has a line
    in the table, and every line names a file that exists;
  * a test of the system (#ifdef _WIN32, #if defined(__linux__), ...) stands
    only where a "system-test" line allows it;
  * a header of an "only" line is included by the files it names alone;
  * a library file outside the platform layer (the "system-door" lines)
    includes no system header and calls no system function: only the
    standard headers of PLAIN_HEADERS, which compute and never reach the
    system, and none of the calls of SYSTEM_CALLS (sockets, files, printing,
    the process, random values, clocks, threads). stdio.h and stdlib.h stay
    allowed for snprintf, strtol and the like: their calls that reach the
    system are in the call list. The heap (malloc, calloc, free) is the C
    runtime's, not the system's, and stays allowed. An "allow-system" line
    lets one file keep named headers or calls, for a while and with its
    reason. Tests, tools, benchmarks and examples are programs outside the
    library and may use the system as they need.

With --docs, the level table in that file (between the lines
"<!-- levels -->" and "<!-- end of levels -->") must be the one this script
prints with --print-levels. Each problem is one line "path:line: what";
the exit status is 0 with none, 1 with problems, 2 for a broken table.

--self-test runs the check on copies of a small fixture tree, each with one
fault put in on purpose, and passes only when the clean copy passes and each
faulty copy fails with the line that names its fault.
"""

import fnmatch
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from self_test_report import report_case, report_run  # noqa: E402

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIPPED_FOLDERS = {"build", ".git"}
# Names whose test in a preprocessor condition makes code depend on the system.
SYSTEM_MACROS = (
    "_WIN32", "_WIN64", "WIN32", "_WINDOWS", "__WIN32__", "__MINGW32__", "__MINGW64__", "_MSC_VER",
    "__CYGWIN__", "__linux__", "__linux", "linux", "__unix__", "__unix", "unix", "__APPLE__", "_POSIX_VERSION",
)
SYSTEM_TEST = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(" + "|".join(re.escape(m) for m in SYSTEM_MACROS) + r")\b")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
# The standard headers a library file may include outside the platform
# layer: they compute and never reach the system by themselves.
PLAIN_HEADERS = {
    "stdint.h", "stddef.h", "stdbool.h", "stdarg.h", "string.h", "math.h", "limits.h", "float.h", "inttypes.h",
    "ctype.h", "assert.h", "stdio.h", "stdlib.h",
    "cstdint", "cstddef", "cstdarg", "cstring", "cmath", "climits", "cfloat", "cinttypes", "cctype", "cassert",
    "cstdio", "cstdlib",
    "atomic", "vector", "string", "algorithm", "utility", "type_traits", "limits", "new", "initializer_list",
    "array", "iterator", "functional", "tuple",
}
# The calls that reach the system, by what they reach. A name counts as a
# call when "(" follows it and no "." or "->" comes before it ("std::" and
# "::" do not hide it); the text of strings and comments is not read.
SYSTEM_CALLS = {
    "sockets": "socket connect bind listen accept accept4 send sendto sendmsg recv recvfrom recvmsg select poll "
               "epoll_wait setsockopt getsockopt getaddrinfo gethostbyname gethostname closesocket ioctlsocket "
               "WSAStartup WSACleanup WSAGetLastError",
    "files": "fopen freopen fclose fread fwrite fgets fgetc getc ungetc fputs fputc putc fprintf vfprintf fscanf "
             "fflush fseek ftell rewind remove rename tmpfile open close read write unlink CreateFileA CreateFileW",
    "printing": "printf vprintf puts putchar perror scanf getchar",
    "the process": "exit _exit _Exit abort quick_exit atexit at_quick_exit system getenv setenv putenv getpid "
                   "fork raise signal kill ExitProcess TerminateProcess",
    "random values": "rand srand random srandom rand_r drand48 arc4random getrandom",
    "clocks": "time clock clock_gettime gettimeofday localtime gmtime mktime timespec_get GetTickCount "
              "QueryPerformanceCounter GetSystemTimeAsFileTime",
    "threads": "pthread_create pthread_join pthread_exit pthread_mutex_lock pthread_mutex_unlock thrd_create "
               "mtx_lock CreateThread _beginthreadex ExitThread sleep usleep nanosleep Sleep sched_yield",
}
SYSTEM_CALL_KIND = {name: kind for kind, names in SYSTEM_CALLS.items() for name in names.split()}
SYSTEM_CALL = re.compile(r"(?<![\w.>])(?:(?:std)?::\s*)?\b(" + "|".join(sorted(SYSTEM_CALL_KIND)) + r")\s*\(")
LITERAL = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')
DOCS_BEGIN = "<!-- levels -->"
DOCS_END = "<!-- end of levels -->"


class TableError(Exception):
    pass


class Table:
    def __init__(self, path):
        self.path = path
        self.levels = {}        # level -> what stands there
        self.files = {}         # path -> (level, room, table line)
        self.allowed = set()    # (file, header)
        self.library = []       # folders
        self.test_files = []    # name patterns
        self.tests = []         # folders
        self.outside = []       # folders
        self.include_path = []
        self.system_test = []   # path patterns
        self.only = {}          # header -> patterns
        self.skip = []          # folders that are trees of their own
        self.system_door = []   # path patterns of the platform layer
        self.allow_system = {}  # file -> headers ("<name>") and calls it may keep
        self.allow_system_lines = {}  # file -> its allow-system line
        self.folders = {}       # folder -> (lowest level, highest level, table line)
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if line:
                    self._read(line, number)
        for path_, (level, _, number) in self.files.items():
            if level not in self.levels:
                raise TableError("%s:%d: %s has level %d, which no level line names" % (self.path, number, path_, level))

    def _read(self, line, number):
        words = line.split()
        key, rest = words[0], words[1:]
        where = "%s:%d" % (self.path, number)
        if key == "level":
            m = re.match(r"level\s+(\d+)\s*:\s*(.+)$", line)
            if not m:
                raise TableError(where + ': a level line is "level N: what stands there"')
            self.levels[int(m.group(1))] = m.group(2).strip()
        elif key == "file":
            if len(rest) != 3 or not rest[0].isdigit():
                raise TableError(where + ': a file line is "file LEVEL ROOM PATH"')
            if rest[2] in self.files:
                raise TableError(where + ": %s has a line already" % rest[2])
            self.files[rest[2]] = (int(rest[0]), rest[1], number)
        elif key == "folder":
            if len(rest) != 3 or not rest[1].isdigit() or not rest[2].isdigit() or int(rest[1]) > int(rest[2]):
                raise TableError(where + ': a folder line is "folder PATH LOWEST HIGHEST"')
            self.folders[rest[0].rstrip("/")] = (int(rest[1]), int(rest[2]), number)
        elif key == "allow" and len(rest) == 2:
            self.allowed.add((rest[0], rest[1]))
        elif key == "only" and len(rest) >= 2:
            self.only[rest[0]] = rest[1:]
        elif key == "allow-system" and len(rest) >= 2:
            self.allow_system.setdefault(rest[0], set()).update(rest[1:])
            self.allow_system_lines[rest[0]] = number
        elif key in ("library", "test-files", "tests", "outside", "include-path", "system-test", "skip",
                     "system-door") and rest:
            getattr(self, key.replace("-", "_")).extend(rest)
        else:
            raise TableError(where + ": cannot read this line: " + line)

    def folder_of(self, path):
        """The folder of a folder line that holds path (the longest), or None."""
        holding = [f for f in self.folders if in_folder(path, [f])]
        return max(holding, key=len) if holding else None

    def level_rows(self):
        """The level table as docs/internals.md shows it."""
        rooms = {}
        for level, room, _ in sorted(self.files.values(), key=lambda entry: entry[2]):
            if room not in rooms.setdefault(level, []):
                rooms[level].append(room)
        ordered = sorted(self.folders, key=lambda f: (self.folders[f][0], self.folders[f][2]))
        rows = ["| Level | Folders | Rooms | What stands there |", "|---|---|---|---|"]
        for level in sorted(self.levels):
            folders = ["`%s/`" % f for f in ordered if self.folders[f][0] <= level <= self.folders[f][1]]
            rows.append("| %d | %s | %s | %s |"
                        % (level, ", ".join(folders), ", ".join(rooms.get(level, [])), self.levels[level]))
        return rows


def in_folder(path, folders):
    return any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders)


def matches(path, patterns):
    name = os.path.basename(path)
    return any(fnmatch.fnmatchcase(path, p) or fnmatch.fnmatchcase(name, p) for p in patterns)


def source_files(root, skipped):
    found = []
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS and not s.startswith("."))
        for name in sorted(names):
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            if name.endswith(SOURCE_SUFFIXES) and not in_folder(path, skipped):
                found.append(path)
    return found


def logical_lines(text):
    """(line number, text) per line, comments blanked, continuations joined."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    lines = []
    pending, start = "", 0
    for number, line in enumerate(text.split("\n"), 1):
        line = re.sub(r"//.*", "", line)
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        lines.append((start, pending + line))
        pending = ""
    return lines


def check(root, table_path, docs_path=None):
    """The problems of the tree at root, as "path:line: what" lines."""
    table = Table(table_path)
    files = source_files(root, table.skip)
    present = set(files)
    problems = []

    def kind(path):
        if path in table.files:
            return "library"
        if in_folder(path, table.tests) or (in_folder(path, table.library) and matches(path, table.test_files)):
            return "test"
        if in_folder(path, table.library):
            return "unknown"
        if in_folder(path, table.outside):
            return "outside"
        return "stray"

    def resolve(including, name):
        for folder in [os.path.dirname(including)] + table.include_path:
            candidate = os.path.normpath(os.path.join(folder, name)).replace(os.sep, "/")
            if candidate in present:
                return candidate
        return None

    def describe(path):
        level, room, _ = table.files[path]
        return "level %d, room %s" % (level, room)

    for path, (_, _, number) in sorted(table.files.items()):
        if path not in present:
            problems.append("%s:%d: names %s, which is no file of the tree" % (table.path, number, path))
    for path in sorted(table.allow_system):
        if path not in table.files:
            problems.append("%s:%d: allow-system names %s, which is no library file"
                            % (table.path, table.allow_system_lines[path], path))

    problems.extend(folder_band_problems(table))
    folder_arrows = {}  # (from folder, to folder) -> the first include that makes the arrow

    for path in files:
        what = kind(path)
        if what == "unknown":
            problems.append("%s:1: a library file without a line in %s; add one: file LEVEL ROOM %s"
                            % (path, table.path, path))
            continue
        if what == "stray":
            problems.append("%s:1: in no folder that %s names (library, tests or outside)" % (path, table.path))
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = logical_lines(f.read())
        for number, line in lines:
            where = "%s:%d" % (path, number)
            system = SYSTEM_TEST.match(line)
            if system and not matches(path, table.system_test):
                problems.append("%s: tests the system (%s) outside the platform layer" % (where, system.group(2)))
            if what == "library" and not matches(path, table.system_door):
                problems.extend(system_doors(where, line, table.allow_system.get(path, set())))
            include = QUOTED_INCLUDE.match(line)
            if not include:
                continue
            name = include.group(1)
            header = resolve(path, name)
            if header in table.only:
                allowed = table.only[header]
                if not (matches(path, [p for p in allowed if p != "@tests"]) or ("@tests" in allowed and what == "test")):
                    problems.append("%s: includes %s, which only these may include: %s" % (where, header, " ".join(allowed)))
            if what != "library":
                continue
            if header is None:
                problems.append('%s: includes "%s", which is no file of the tree' % (where, name))
                continue
            elif kind(header) != "library":
                problems.append("%s: includes %s, which is no library header" % (where, header))
                continue
            own_level, own_room, _ = table.files[path]
            level, room, _ = table.files[header]
            if (path, header) in table.allowed:
                pass
            elif level > own_level:
                problems.append("%s: includes %s (%s) from %s: an include upward"
                                % (where, header, describe(header), describe(path)))
                continue
            elif level == own_level and room != own_room:
                problems.append("%s: includes %s (%s) from %s: another room at the same level"
                                % (where, header, describe(header), describe(path)))
            # One fault, one line: an include upward is not told again as a
            # folder arrow; an allowed one still is.
            problems.extend(folder_arrow_problem(table, where, path, header, folder_arrows))

    problems.extend(folder_circle_problems(table, folder_arrows))

    if docs_path is not None:
        with open(docs_path, encoding="utf-8") as f:
            docs = f.read().split("\n")
        shown = None
        if DOCS_BEGIN in docs and DOCS_END in docs:
            shown = [l for l in docs[docs.index(DOCS_BEGIN) + 1:docs.index(DOCS_END)] if l.strip()]
        if shown != table.level_rows():
            problems.append("%s:1: the level table between %s and %s is not the one of %s; it should read:\n%s"
                            % (docs_path, DOCS_BEGIN, DOCS_END, table.path, "\n".join(table.level_rows())))
    return problems, table, files


def folder_band_problems(table):
    """Library files outside every folder or outside their folder's band."""
    problems = []
    for path, (level, _, number) in sorted(table.files.items()):
        folder = table.folder_of(path)
        if folder is None:
            problems.append("%s:%d: %s is in no folder of a folder line" % (table.path, number, path))
        else:
            lowest, highest, _ = table.folders[folder]
            if not lowest <= level <= highest:
                problems.append("%s:%d: %s has level %d, outside the band %d-%d of its folder %s/"
                                % (table.path, number, path, level, lowest, highest, folder))
    return problems


def folder_arrow_problem(table, where, path, header, folder_arrows):
    """The include's arrow between folders: none within one folder; fails when
    it does not run to a folder wholly below. Sideways arrows are kept for the
    circle check."""
    source, target = table.folder_of(path), table.folder_of(header)
    if source is None or target is None or source == target:
        return []
    low, high, _ = table.folders[source]
    target_low, target_high, _ = table.folders[target]
    if target_high < low:
        return []
    if (target_low, target_high) == (low, high):
        folder_arrows.setdefault((source, target), where)
        return []
    return ["%s: includes %s from folder %s/ (levels %d-%d) into folder %s/ (levels %d-%d): a folder arrow upward"
            % (where, header, source, low, high, target, target_low, target_high)]


def folder_circle_problems(table, folder_arrows):
    """One line per circle among the arrows between folders of one band."""
    following = {}
    for source, target in sorted(folder_arrows):
        following.setdefault(source, []).append(target)
    problems, done = [], set()

    def visit(folder, trail):
        if folder in trail:
            circle = trail[trail.index(folder):] + [folder]
            problems.append("%s: folder arrows make a circle: %s"
                            % (folder_arrows[(circle[0], circle[1])], " -> ".join(f + "/" for f in circle)))
            return
        if folder in done:
            return
        for target in following.get(folder, []):
            visit(target, trail + [folder])
        done.add(folder)

    for folder in sorted(following):
        visit(folder, [])
    return problems


def system_doors(where, line, allowed):
    """The system headers and calls of one line of a library file."""
    found = []
    header = ANGLE_INCLUDE.match(line)
    if header:
        name = header.group(1).strip()
        if name not in PLAIN_HEADERS and "<%s>" % name not in allowed:
            found.append("%s: includes <%s>, a system header, outside the platform layer" % (where, name))
        return found
    for call in SYSTEM_CALL.finditer(LITERAL.sub('""', line)):
        name = call.group(1)
        if name not in allowed:
            found.append("%s: calls %s (%s) outside the platform layer" % (where, name, SYSTEM_CALL_KIND[name]))
    return found


# ------------------------------------------------------------ self-test --

def append(path, text):
    def change(root):
        with open(os.path.join(root, path), "a", encoding="utf-8") as f:
            f.write(text)
    return change


def remove(path):
    def change(root):
        os.remove(os.path.join(root, path))
    return change


def replace_in(path, old, new):
    def change(root):
        full = os.path.join(root, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        assert old in text, "%s has no %r" % (path, old)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))
    return change


def both(*changes):
    def change(root):
        for one in changes:
            one(root)
    return change


# Each case: what is wrong, the change that makes it wrong, and what the
# check's line must say.
SELF_TEST_CASES = [
    ("an include upward", append("low/low.h", '#include "high/high.h"\n'),
     "low/low.h:4: includes high/high.h (level 2, room high) from level 0, room low: an include upward"),
    ("an include upward from a source file", append("middle/middle.cpp", '#include "high/high.h"\n'),
     "middle/middle.cpp:5: includes high/high.h (level 2, room high) from level 1, room middle: an include upward"),
    ("another room at the same level", append("middle/middle.cpp", '#include "side/side.h"\n'),
     "middle/middle.cpp:5: includes side/side.h (level 1, room side) from level 1, room middle: "
     "another room at the same level"),
    ("#ifdef _WIN32 in a library file", append("middle/middle.cpp", "#ifdef _WIN32\n#endif\n"),
     "middle/middle.cpp:5: tests the system (_WIN32) outside the platform layer"),
    ("#if defined(WIN32) in a test", append("tests/probe_test.cpp", "#if 1 && defined( WIN32 )\n#endif\n"),
     "tests/probe_test.cpp:3: tests the system (WIN32) outside the platform layer"),
    ("a continued #if on __linux__", append("high/high.cpp", "#if 0 || \\\n    defined(__linux__)\n#endif\n"),
     "high/high.cpp:4: tests the system (__linux__) outside the platform layer"),
    ("the public header in a library file", append("high/second.cpp", '#include "public.h"\n'),
     "high/second.cpp:3: includes include/public.h, which only these may include: high/high.cpp @tests"),
    ("the public header in a tool", append("tools/tool.cpp", '#include "public.h"\n'),
     "tools/tool.cpp:2: includes include/public.h, which only these may include"),
    ("a library file without a line", append("middle/new_room.cpp", "int x;\n"),
     "middle/new_room.cpp:1: a library file without a line in"),
    ("a line without its file", remove("high/second.cpp"),
     "levels.txt:14: names high/second.cpp, which is no file of the tree"),
    ("an include of a header that does not exist", append("high/high.cpp", '#include "low/lost.h"\n'),
     'high/high.cpp:4: includes "low/lost.h", which is no file of the tree'),
    ("a test header in a library file", append("high/high.cpp", '#include "support/helper.h"\n'),
     "high/high.cpp:4: includes tests/support/helper.h, which is no library header"),
    # The platform layer is the only door to the system.
    ("a socket header in a library file", append("middle/middle.cpp", "#include <sys/socket.h>\n"),
     "middle/middle.cpp:5: includes <sys/socket.h>, a system header, outside the platform layer"),
    ("a thread header in a library header", append("side/side.h", "#include <thread>\n"),
     "side/side.h:3: includes <thread>, a system header, outside the platform layer"),
    ("a socket call", append("middle/middle.cpp", "int sent(int s) { return send(s, \"x\", 1, 0); }\n"),
     "middle/middle.cpp:5: calls send (sockets) outside the platform layer"),
    ("a file opened", append("middle/middle.cpp", "void* f = fopen(\"map.txt\", \"r\");\n"),
     "middle/middle.cpp:5: calls fopen (files) outside the platform layer"),
    ("a line printed", append("high/second.cpp", "void say() { printf(\"%d\\n\", 1); }\n"),
     "high/second.cpp:3: calls printf (printing) outside the platform layer"),
    ("the process ended, qualified", append("middle/middle.cpp", "void end() { std::exit(1); }\n"),
     "middle/middle.cpp:5: calls exit (the process) outside the platform layer"),
    ("a random value", append("middle/middle.cpp", "int pick() { return rand(); }\n"),
     "middle/middle.cpp:5: calls rand (random values) outside the platform layer"),
    ("the calendar clock", append("high/high.cpp", "long now() { return (long)time(nullptr); }\n"),
     "high/high.cpp:4: calls time (clocks) outside the platform layer"),
    ("a thread started", append("middle/middle.cpp", "int go() { return pthread_create(0, 0, 0, 0); }\n"),
     "middle/middle.cpp:5: calls pthread_create (threads) outside the platform layer"),
    ("a call split from its parenthesis", append("middle/middle.cpp", "void end() { exit (1); }\n"),
     "middle/middle.cpp:5: calls exit (the process) outside the platform layer"),
    ("what the platform layer may do", append("low/low_system.h", "#include <sys/socket.h>\n"
                                              "inline int sent(int s) { return (int)send(s, \"x\", 1, 0); }\n"),
     None),
    ("what a test and a tool may do", append("tests/probe_test.cpp", "#include <thread>\nvoid say() { printf(\"x\"); }\n"),
     None),
    ("names that are no system call", append("middle/middle.cpp",
                                             "#include <cstdio>\n#include <vector>\n"
                                             "void f(Port* p, Port q) { p->send(1); q.recv(2); sendAll(3); }\n"
                                             "const char* text = \"exit(1) and rand()\"; char c = \'(\';\n"
                                             "int n = snprintf(buffer, 8, \"%d\", 1);  // printf(\n"),
     None),
    ("what a temporary allowance names", append("side/side.h", "#include <time.h>\nlong now() { return (long)time(0); }\n"),
     None),
    ("what a temporary allowance does not name", append("side/side.h", "long spent() { return (long)clock(); }\n"),
     "side/side.h:3: calls clock (clocks) outside the platform layer"),
    ("an allowance for a file that is not one", append("levels.txt", "allow-system side/gone.h time\n"),
     "levels.txt:34: allow-system names side/gone.h, which is no library file"),
    # The folders are the levels.
    ("an allowed include upward is still a folder arrow upward",
     both(append("levels.txt", "allow middle/middle.cpp high/high.h\n"),
          append("middle/middle.cpp", '#include "high/high.h"\n')),
     "middle/middle.cpp:5: includes high/high.h from folder middle/ (levels 1-1) into folder high/ (levels 2-2): "
     "a folder arrow upward"),
    ("an include into a folder of an overlapping band",
     both(replace_in("levels.txt", "folder include  2 2", "folder include  1 2"),
          replace_in("docs.md", "| 1 | `middle/`, `side/` |", "| 1 | `middle/`, `side/`, `include/` |"),
          replace_in("docs.md", "| 2 | `high/`, `include/` |", "| 2 | `include/`, `high/` |")),
     "high/high.cpp:3: includes include/public.h from folder high/ (levels 2-2) into folder include/ (levels 1-2): "
     "a folder arrow upward"),
    ("a circle between two folders of one band", append("include/public.h", '#include "high/high.h"\n'),
     "high/high.cpp:3: folder arrows make a circle: high/ -> include/ -> high/"),
    ("a file outside its folder's band",
     both(replace_in("levels.txt", "folder side     1 1", "folder side     2 2"),
          replace_in("docs.md", "| 1 | `middle/`, `side/` |", "| 1 | `middle/` |"),
          replace_in("docs.md", "| 2 | `high/`, `include/` |", "| 2 | `side/`, `high/`, `include/` |")),
     "levels.txt:11: side/side.h has level 1, outside the band 2-2 of its folder side/"),
    ("a library file in no folder line",
     both(replace_in("levels.txt", "folder side     1 1\n", ""),
          replace_in("docs.md", "| 1 | `middle/`, `side/` |", "| 1 | `middle/` |")),
     "levels.txt:11: side/side.h is in no folder of a folder line"),
    ("the docs' level table out of date", replace_in("docs.md", "| 2 | `high/`, `include/` | high |", "| 2 | `high/` | high |"),
     "docs.md:1: the level table between"),
]


def self_test(fixture):
    failures = 0
    work = tempfile.mkdtemp(prefix="check_levels.")
    try:
        cases = [("the fixture as it is", None, None)] + SELF_TEST_CASES
        for title, change, expected in cases:
            copy = os.path.join(work, "tree")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(fixture, copy)
            if change:
                change(copy)
            problems, _, _ = check(copy, os.path.join(copy, "levels.txt"), os.path.join(copy, "docs.md"))
            # Paths in the lines are relative to the tree.
            problems = [p.replace(copy + os.sep, "") for p in problems]
            if expected is None:
                ok = not problems
            else:
                ok = len(problems) == 1 and expected in problems[0]
            wanted = ["no problem" if expected is None else "one line with: " + expected]
            if not report_case(title, ok, wanted, problems):
                failures += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report_run("check_levels", failures)


def main(argv):
    args = argv[1:]
    if len(args) == 2 and args[0] == "--self-test":
        return self_test(args[1])
    table_path = docs_path = None
    print_levels = False
    while len(args) > 1 and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--table":
            table_path = args.pop(0)
        elif option == "--docs":
            docs_path = args.pop(0)
        elif option == "--print-levels":
            print_levels = True
        else:
            break
    if len(args) != 1 or args[0].startswith("--"):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    root = args[0]
    table_path = table_path or os.path.join(root, "tests", "levels", "levels.txt")
    try:
        if print_levels:
            print("\n".join(Table(table_path).level_rows()))
            return 0
        problems, table, files = check(root, table_path, docs_path)
    except (TableError, OSError) as e:
        print("check_levels: %s" % e, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    library = sum(1 for f in files if f in table.files)
    print("check_levels: %d library files in %d levels, %d other files: %s"
          % (library, len(table.levels), len(files) - library,
             "no problem" if not problems else "%d problem(s)" % len(problems)))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
