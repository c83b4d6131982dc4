"""The build backend that pip uses for `pip install .` (pyproject.toml): it
builds libkelvaplus with the project's own CMake and writes a wheel that holds
the Python package with the library inside it. Standard library only, so that
a build needs nothing from a package index.

    pip install .                        build the library and the tools here and
                                         install them (the tools as commands)
    pip wheel . --no-deps                the same wheel into the current directory
    pip wheel . --no-deps --config-settings dll=build/win32/kelvaplus.dll
                                         a wheel for 32-bit Windows Python with
                                         a kelvaplus.dll built before

Settings (--config-settings NAME=VALUE):
    dll=PATH        package this kelvaplus.dll instead of building (tag win32)
    build-dir=DIR   the CMake build directory (default: a temporary one)
    cmake=PROGRAM   the cmake to run (default: cmake)
    jobs=N          parallel jobs of the build (default: CMAKE_BUILD_PARALLEL_LEVEL,
                    else the build tool's own choice)
    define=NAME=VALUE
                    one more -D of the configuration, e.g.
                    CMAKE_DISABLE_FIND_PACKAGE_EXPAT=ON (a wheel without kelva-fmu)

kelva-fmu (with the generic FMU binaries kelvaplus-fmi2.so and
kelvaplus-fmi3.so beside it, where it looks for them) is in the wheel where
the configuration finds libzip and expat; elsewhere the wheel goes without
it, with a line that says so.

The wheel is py3-none-PLATFORM: the module is pure Python and loads the C
library with ctypes, so any Python 3 of the platform can take it.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "kelvaplus"
SUMMARY = "Kelva Plus: couples a running simulation case with cases in other processes, one TCP connection per port"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_SOURCE = os.path.join(ROOT, "python", "kelvaplus")
PACKAGE_FILES = ["__init__.py", "__main__.py"]
# The command-line tools that the wheel installs as commands on the
# environment's PATH: each is a CMake target of that name, built into
# <build>/tools (NAME.exe beside a Windows DLL's build). One line per tool.
TOOLS = [
    "kelva-check",
    "kelva-peer",
    "kelva-trace",
    "kelva-fmu",
]
# Tools that the configuration leaves out where a library they need is
# missing, with what they need: the wheel then goes without them, and says so.
OPTIONAL_TOOLS = {
    "kelva-fmu": "libzip and expat (Debian: libzip-dev, libexpat1-dev)",
}
# Files that go beside a tool, because the tool looks for them next to
# itself: CMake targets built into <build>/tools, with the platform's suffix
# of a loadable module (.so; .dll beside a Windows DLL's build).
TOOL_COMPANIONS = {
    "kelva-fmu": ["kelvaplus-fmi2", "kelvaplus-fmi3"],
}


def project_version():
    """The one version of the project: project(KelvaPlus VERSION ...)."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r"^project\(\s*KelvaPlus\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", lists.read(), re.MULTILINE)
    if not found:
        raise RuntimeError("CMakeLists.txt has no project(KelvaPlus VERSION x.y.z)")
    return found.group(1)


def _setting(config_settings, name, default=None):
    value = (config_settings or {}).get(name, default)
    if isinstance(value, list):  # given more than once: the last one counts
        value = value[-1]
    return value


def _platform_tag():
    return re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())


def _metadata(version):
    return ("Metadata-Version: 2.1\n"
            "Name: %s\n"
            "Version: %s\n"
            "Summary: %s\n"
            "Requires-Python: >=3.6\n"
            "Description-Content-Type: text/markdown\n"
            "\n"
            "The Python interface of Kelva Plus (standard library only, ctypes), with\n"
            "the library itself inside the package. See docs/guide.md of the project.\n"
            % (NAME, version, SUMMARY))


def _version_module(version):
    with open(os.path.join(PACKAGE_SOURCE, "_version.py.in"), encoding="utf-8") as template:
        return template.read().replace("@PROJECT_VERSION@", version)


# ----------------------------------------------------------------- the library --

def _run(command, log):
    log.write("kelvaplus_build: %s\n" % " ".join(command))
    log.flush()
    completed = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT)
    if completed.returncode != 0:
        raise RuntimeError("kelvaplus_build: '%s' failed with status %d" % (" ".join(command), completed.returncode))


def _build_library(config_settings):
    """Configures the native build without tests, builds the shared library
    and the tools, and returns the path of the file behind its soname with
    that soname (libkelvaplus.so.1), and the build directory."""
    cmake = _setting(config_settings, "cmake", "cmake")
    jobs = _setting(config_settings, "jobs")
    build_dir = _setting(config_settings, "build-dir")
    temporary = None
    if not build_dir:
        temporary = tempfile.mkdtemp(prefix="kelvaplus-wheel-")
        build_dir = temporary
    configure = [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DKELVA_BUILD_TESTS=OFF"]
    define = _setting(config_settings, "define")
    if define:
        configure.append("-D" + define)
    if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    log = sys.stderr
    _run(configure, log)
    tools = _configured_tools(cmake, build_dir, log)
    targets = list(tools)
    for tool in tools:
        targets += TOOL_COMPANIONS.get(tool, [])
    build = [cmake, "--build", build_dir, "--target", "kelvaplus"] + targets
    if jobs:
        build += ["--parallel", str(jobs)]
    _run(build, log)
    version = project_version()
    soname = "libkelvaplus.so.%s" % version.split(".")[0]
    built = os.path.join(build_dir, soname)
    if not os.path.exists(built):
        raise RuntimeError("kelvaplus_build: the build made no %s" % built)
    return built, soname, build_dir, tools, temporary


def _configured_tools(cmake, build_dir, log):
    """TOOLS less the optional ones that the configuration left out (it makes
    no target for them)."""
    listing = subprocess.run([cmake, "--build", build_dir, "--target", "help"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True)
    if listing.returncode != 0:
        log.write(listing.stdout)
        raise RuntimeError("kelvaplus_build: '%s --build %s --target help' failed with status %d"
                           % (cmake, build_dir, listing.returncode))
    # Ninja lists "NAME: phony", make "... NAME".
    targets = set(re.findall(r"^(?:\.\.\. )?([A-Za-z0-9_.+-]+)(?::|\s|$)", listing.stdout, re.MULTILINE))
    tools = []
    for tool in TOOLS:
        if tool in targets or tool not in OPTIONAL_TOOLS:
            tools.append(tool)
        else:
            _say_left_out(tool, log)
    return tools


def _say_left_out(tool, log):
    log.write("kelvaplus_build: the wheel goes without %s: it was not built (it needs %s)\n"
              % (tool, OPTIONAL_TOOLS[tool]))


def _tool_files(tools_dir, tools, suffix, module_suffix, dist_info_data, log):
    """The tools of tools_dir as the wheel's scripts: pip copies them into the
    environment's bin/ (Scripts\\ on Windows), executable; each tool's
    companions go beside it. An optional tool that is not there is left out
    with a line."""
    files = []
    for tool in tools:
        path = os.path.join(tools_dir, tool + suffix)
        if not os.path.exists(path) and tool in OPTIONAL_TOOLS:
            _say_left_out(tool, log)
            continue
        names = [tool + suffix] + [companion + module_suffix for companion in TOOL_COMPANIONS.get(tool, [])]
        for name in names:
            path = os.path.join(tools_dir, name)
            if not os.path.exists(path):
                raise RuntimeError("kelvaplus_build: the build made no tool %s" % path)
            with open(path, "rb") as program:
                files.append(("%s/scripts/%s" % (dist_info_data, name), program.read(), True))
    return files


# -------------------------------------------------------------------- wheels --

def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _write_wheel(wheel_directory, version, tag, files):
    """files: (path in the wheel, bytes, executable). Writes the .dist-info
    (METADATA, WHEEL, RECORD) after them and returns the wheel's name."""
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-%s.whl" % (NAME, version, tag)
    entries = list(files)
    entries.append((dist_info + "/METADATA", _metadata(version).encode("utf-8"), False))
    entries.append((dist_info + "/WHEEL", ("Wheel-Version: 1.0\n"
                                           "Generator: kelvaplus_build %s\n"
                                           "Root-Is-Purelib: false\n"
                                           "Tag: %s\n" % (version, tag)).encode("utf-8"), False))
    record = [_record_line(path, data) for path, data, _ in entries]
    record.append(dist_info + "/RECORD,,")
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8"), False))
    os.makedirs(wheel_directory, exist_ok=True)
    target = os.path.join(wheel_directory, wheel_name)
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for path, data, executable in entries:
            info = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            # A regular file's type bits too: pip sets the executable bits of
            # what it installs only for entries marked as regular files.
            info.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
            wheel.writestr(info, data)
    return wheel_name


def _package_files(version):
    files = []
    for name in PACKAGE_FILES:
        with open(os.path.join(PACKAGE_SOURCE, name), "rb") as source:
            files.append(("%s/%s" % (NAME, name), source.read(), False))
    files.append(("%s/_version.py" % NAME, _version_module(version).encode("utf-8"), False))
    return files


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = project_version()
    files = _package_files(version)
    data_directory = "%s-%s.data" % (NAME, version)
    dll = _setting(config_settings, "dll")
    if dll:
        # A prebuilt 32-bit Windows DLL (the win32 preset): this machine
        # cannot build one through its own Python, and the wheel is for
        # 32-bit Windows Python only.
        with open(dll, "rb") as library:
            data = library.read()
        if data[:2] != b"MZ":
            raise RuntimeError("kelvaplus_build: %s is not a Windows DLL" % dll)
        files.append(("%s/kelvaplus.dll" % NAME, data, False))
        # The tools of the same build, beside the DLL's directory.
        files += _tool_files(os.path.join(os.path.dirname(os.path.abspath(dll)), "tools"), TOOLS, ".exe", ".dll",
                             data_directory, sys.stderr)
        return _write_wheel(wheel_directory, version, "py3-none-win32", files)
    if os.name == "nt":
        raise RuntimeError("kelvaplus_build: on Windows give the DLL of the win32 build: "
                           "--config-settings dll=PATH\\kelvaplus.dll")
    built, soname, build_dir, tools, temporary = _build_library(config_settings)
    try:
        with open(built, "rb") as library:
            files.append(("%s/%s" % (NAME, soname), library.read(), True))
        files += _tool_files(os.path.join(build_dir, "tools"), tools, "", ".so", data_directory, sys.stderr)
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
    return _write_wheel(wheel_directory, version, "py3-none-" + _platform_tag(), files)


# --------------------------------------------------------------------- sdist --

# What a source archive leaves out: builds, version control, caches.
_SDIST_SKIP = {".git", "build", "__pycache__", ".cache"}


def build_sdist(sdist_directory, config_settings=None):
    version = project_version()
    base = "%s-%s" % (NAME, version)
    name = base + ".tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for directory, subdirectories, files in os.walk(ROOT):
            subdirectories[:] = sorted(d for d in subdirectories if d not in _SDIST_SKIP and not d.startswith("build"))
            for file_name in sorted(files):
                if file_name.endswith(".pyc"):
                    continue
                path = os.path.join(directory, file_name)
                archive.add(path, arcname=os.path.join(base, os.path.relpath(path, ROOT)), recursive=False)
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata(version).encode("utf-8")
        info.size = len(data)
        info.mode = 0o644
        archive.addfile(info, io.BytesIO(data))
    return name
