"""Kelva Plus for Python hosts: the fifteen calls of the coupling library
(libkelvaplus.so, kelvaplus.dll) with Python arguments, through ctypes.

    import kelvaplus

    kv = kelvaplus.load()                      # or load("/path/to/libkelvaplus.so")
    kv.loadip(5000, "localhost", "localhost")  # the map, line by line (or kv.fileread(path))
    peer, peer_step = kv.init(5000, [373.15, 385.0], time_step=1.0)
    kv.verify_mappings()
    for step in range(steps):
        kv.write(5000, [temperature])
        values = kv.read(5000, 1, step * dt, end_time)
        if values is None:                     # end of the run, or the peer closed
            break
    kv.teardown(5000)

The library: load(path) takes the path given; without one, the path in the
environment variable KELVAPLUS_LIBRARY (when not empty); without that, the
library inside this package (where pip install puts it), then the one of the
installed tree that this package belongs to (<prefix>/lib, or <prefix>/bin on
Windows), then the names the system loader finds (libkelvaplus.so.1 or
libkelvaplus.so on Linux, kelvaplus.dll on Windows). kelvaplus.__version__ is the version of the
package; python -m kelvaplus --version prints it.

Messages: the library tells the host what happens through a callback, one line
per call. By default every line goes to the logging logger "kelvaplus" (errors
at level ERROR, the 10-second warning and closed connections at WARNING,
everything else at INFO); write_callback(function) sends each line to a
function of yours instead, write_callback(None) drops them. The lines that one
call produced are also carried by the KelvaError that the call raises.

Results, per call (the library's result code in brackets):

    loadip, fileread   None [0]; KelvaError: port listed twice [-1], the
                       socket layer did not start [255], file not opened [1]
    init               (peer data, peer time step) [0]; peer data is a list of
                       floats or a str like the data given, or None with
                       receive_later; KelvaError: claim refused [-1], port not
                       connected [3], no record / text not received [4],
                       launch failed [10]
    getdata            (list of floats or str, peer time step) [0]; KelvaError [4]
    gettime            float
    write              None [1]; KelvaError: the send failed, or the port is
                       not coupled and nothing was sent [-1]
    read               list of count floats [count], or out= filled; None at
                       the end of the run [1 with time > 0 and end_time - time
                       <= 1e-6, the library then gives zeros] and when the
                       peer has closed the port [0]; KelvaError: the port's
                       receive failed [-1], with the reason and the name of
                       the thread error file that holds it
    sync_nrun          the agreed run count [0]; KelvaError [-1]
    teardown           the number of shutdown calls so far, 0 when complete
    verify_mappings    None [0]; KelvaError: mapped ports left unclaimed [-1]
    cputime_spent      seconds (float); None for mode 1, which starts the timer
    write_cputime      None (prints through the callback)
    synchronize        None

Arrays: write() takes any object with the buffer protocol (array('d'), a
numpy array, a ctypes array, ...) that holds contiguous native float64
values, writable, without a copy: the library reads its memory; a
multi-dimensional one is taken flattened, in its memory (C) order. Anything
else (a list, float32 or strided data, a read-only buffer) is converted once
into a float64 array. read(..., out=ARRAY) lets the library write the values
straight into such an array of at least count values and returns it. numpy
is not needed.

ValueError is raised, before the library is called, for arguments that the
library cannot take: more than 256 values to receive at once (the library
would end the process), an empty list of initial values (an empty str is the
empty text), a negative count.

The case's name in its trace file (KELVA_PLUS_TRACE) is KELVA_PLUS_CASE;
when that is not set, load() sets it to the script's name (heat_case for
heat_case.py), which the processes this one starts inherit.

The library is process-wide: load it once per process and make every call
from one thread.
"""

import array
import ctypes
import ctypes.util
import logging
import os
import re
import sys
import time

__all__ = ["Kelva", "KelvaError", "load", "log_message", "MAX_VALUES", "TEXT_AREA", "__version__"]


def _version_of_source_tree():
    """The project's version as CMakeLists.txt gives it, for the package run
    from a checkout (python/ on PYTHONPATH), where no _version.py is built."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as lists:
            found = re.search(r"^project\(\s*KelvaPlus\s+VERSION\s+([0-9.]+)", lists.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1) if found else "0+unknown"


try:
    from ._version import __version__
except ImportError:
    __version__ = _version_of_source_tree()

logger = logging.getLogger("kelvaplus")

MAX_VALUES = 256
"""The most values the library receives in one array at the start-up."""

TEXT_AREA = 12000
"""Room for a received text, its terminating zero included."""

# The host's message callback: kind (always 6), length, text, length again;
# cdecl on every platform, so CFUNCTYPE (not WINFUNCTYPE) on Windows as well.
_MessageCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32)

_int = ctypes.c_int32
_double = ctypes.c_double
_int_ref = ctypes.POINTER(ctypes.c_int32)
_double_ref = ctypes.POINTER(ctypes.c_double)

# Argument and result types of the exports, as kelvaplus.h declares them.
_SIGNATURES = {
    "kelva_plus_write_callback": ([_MessageCallback], None),
    "kelva_plus_write_callback_": ([_MessageCallback], None),
    "kelva_plus_loadip": ([_int_ref, ctypes.c_char_p, ctypes.c_char_p, _int_ref, _int_ref], _int),
    "kelva_plus_fileread": ([ctypes.c_char_p], _int),
    "kelva_com_init_c": ([_int_ref, _int_ref, _int_ref, _double_ref, _double_ref, _int_ref, ctypes.c_void_p, _int_ref],
                         _int),
    "kelva_com_write_c": ([_int_ref, _double_ref, _int_ref, _double_ref], _int),
    "kelva_com_getdata_c": ([_int_ref, _double_ref, ctypes.c_void_p, _int_ref], _int),
    "kelva_com_gettime_c": ([_int_ref], _double),
    "kelva_com_read_c": ([_int_ref, _double_ref, _int_ref, _double_ref, _double_ref], _int),
    "kelva_plus_sync_nrun_c": ([_int_ref], _int),
    "kelva_com_teardown_c": ([_int_ref], _int),
    "kelva_plus_verify_mappings_c": ([], _int),
    "cputime_spent": ([_int_ref, _double_ref], _int),
    "write_cputime": ([_int_ref], _int),
    "kelva_synchronize": ([], _int),
}

_INIT_MEANINGS = {
    -1: "the port claim was refused",
    3: "the port is not connected",
    4: "the port has no record, or the peer's text was not received",
    10: "the launch of the connections failed",
}


class KelvaError(RuntimeError):
    """A library call that failed: the call's name, its result code and the
    message lines that the library sent during the call."""

    def __init__(self, call, code, lines, meaning=""):
        self.call = call
        self.code = code
        self.lines = list(lines)
        text = "%s returned %d" % (call, code)
        if meaning:
            text += " (%s)" % meaning
        for line in self.lines:
            text += "\n    " + line
        super().__init__(text)


def log_message(text):
    """The default message handler: one library line to the logger
    "kelvaplus", at a level that follows its wording."""
    lowered = text.lower()
    if "error" in lowered:
        level = logging.ERROR
    elif lowered.startswith("warning") or lowered.startswith("connection closed"):
        level = logging.WARNING
    else:
        level = logging.INFO
    logger.log(level, "%s", text)


def _library_candidates(path):
    if path:
        return [os.fspath(path)]
    from_environment = os.environ.get("KELVAPLUS_LIBRARY")
    if from_environment:
        return [from_environment]
    if os.name == "nt":
        names = ["kelvaplus.dll"]
    else:
        # The soname (what a pip-installed package holds), then the link of
        # a development tree.
        names = ["libkelvaplus.so.%s" % __version__.split(".")[0], "libkelvaplus.so"]
    here = os.path.dirname(os.path.abspath(__file__))
    # Inside this package, then where an installed tree keeps the library
    # (the package is installed in share/kelvaplus/python/kelvaplus).
    prefix = os.path.join(here, os.pardir, os.pardir, os.pardir, os.pardir)
    libdir = os.path.normpath(os.path.join(prefix, "bin" if os.name == "nt" else "lib"))
    candidates = [os.path.join(here, name) for name in names]
    candidates += [os.path.join(libdir, name) for name in names]
    found = ctypes.util.find_library("kelvaplus")
    if found:
        candidates.append(found)
    candidates += names
    return candidates


def _open_library(path):
    candidates = _library_candidates(path)
    failures = []
    for candidate in candidates:
        try:
            return candidate, ctypes.CDLL(candidate)
        except OSError as error:
            failures.append("%s: %s" % (candidate, error))
    if len(candidates) == 1:
        raise OSError("cannot load the Kelva Plus library " + failures[0])
    raise OSError("cannot load the Kelva Plus library (give its path, or set KELVAPLUS_LIBRARY); tried:\n    "
                  + "\n    ".join(failures))


# The callback object that each loaded library (by its handle) holds a
# pointer to. It must stay alive as long as it is registered, even when the
# Kelva object that registered it is gone, or the library would call freed
# memory.
_registered_callbacks = {}


def _text_bytes(text):
    """A str (or bytes, or a path) as the bytes of a C text."""
    if isinstance(text, bytes):
        return text
    if isinstance(text, os.PathLike):
        return os.fsencode(text)
    return str(text).encode("utf-8")


def _decode(raw):
    return raw.decode("utf-8", errors="replace")


# The buffer formats of native float64 values.
_FLOAT64_FORMATS = {"d", "@d", "=d", "<d" if sys.byteorder == "little" else ">d"}


def _float64_view(values):
    """A writable, contiguous memoryview of native float64 values over the
    object's own memory (as bytes), or None when the object has no such
    buffer."""
    try:
        view = memoryview(values)
    except TypeError:
        return None
    if view.format not in _FLOAT64_FORMATS or not view.c_contiguous or view.readonly:
        return None
    return view.cast("B")


def _flattened(items):
    if not isinstance(items, list):  # a zero-dimensional buffer
        yield items
        return
    for item in items:
        if isinstance(item, list):
            yield from _flattened(item)
        else:
            yield item


def _as_doubles(values):
    """(a ctypes array of doubles over the values, their count). A float64
    buffer is used in place; anything else is converted once."""
    view = _float64_view(values)
    if view is None:
        try:
            # Another buffer (float32, strided, read-only...): its values,
            # flattened in C order.
            source = _flattened(memoryview(values).tolist())
        except TypeError:
            source = values
        try:
            converted = array.array("d", source)
        except TypeError as error:
            raise TypeError("the values must be numbers, a flat sequence of them or a buffer of numbers (%s)"
                            % error) from None
        view = memoryview(converted).cast("B")
    count = view.nbytes // 8
    if count == 0:
        return (ctypes.c_double * 1)(), 0
    return (ctypes.c_double * count).from_buffer(view), count


class Kelva:
    """The loaded library. Create it once per process (load() does), before
    any coupling call; every method is one export of the library."""

    def __init__(self, path=None, handler=log_message):
        # A case's trace names it by KELVA_PLUS_CASE, else by its program,
        # which for every Python case would be "python3": the script's name
        # tells more.
        script = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] not in ("", "-c", "-m") else ""
        if script and not os.environ.get("KELVA_PLUS_CASE"):
            os.environ["KELVA_PLUS_CASE"] = script[:-3] if script.endswith(".py") else script
        self.path, self._lib = _open_library(path)
        for name, (argtypes, restype) in _SIGNATURES.items():
            function = getattr(self._lib, name)
            function.argtypes = argtypes
            function.restype = restype
        self._lines = []        # the lines of the call in progress
        self._handler = None
        # The ports of the coupling's start-up calls: a port's thread error
        # file is named by its place among them (the map's ports, sorted).
        self._coupled_ports = set()
        self._coupled_since = 0.0
        self._thread_error_file = None
        self.write_callback(handler)

    # ------------------------------------------------------------ messages --

    def _on_message(self, kind, length, text, length2):
        raw = ctypes.string_at(text, min(length, length2)) if text else b""
        line = _decode(raw).rstrip("\r\n")
        self._lines.append(line)
        if self._handler is not None:
            try:
                self._handler(line)
            except Exception:  # an exception must not cross the library's C frames
                logger.exception("the Kelva Plus message handler failed on: %s", line)

    def write_callback(self, handler, _export="kelva_plus_write_callback"):
        """Sends every message line of the library to handler(text) (a str
        without a line end); None unregisters the callback, and the library
        then drops its texts. The default handler is log_message."""
        if handler is None:
            getattr(self._lib, _export)(_MessageCallback())  # a null pointer
            _registered_callbacks.pop(self._lib._handle, None)
            self._handler = None
            return
        if not callable(handler):
            raise TypeError("the message handler must be callable, or None")
        callback = _MessageCallback(self._on_message)
        self._handler = handler
        getattr(self._lib, _export)(callback)
        _registered_callbacks[self._lib._handle] = callback

    def write_callback_(self, handler):
        """The same as write_callback, through the export with the trailing
        underscore."""
        self.write_callback(handler, _export="kelva_plus_write_callback_")

    def _call(self, name, *arguments):
        self._lines = []
        return getattr(self._lib, name)(*arguments)

    @property
    def last_lines(self):
        """The message lines of the most recent call."""
        return list(self._lines)

    # ------------------------------------------------------------- the map --

    def loadip(self, port, name1, name2):
        """One line of the map: two computer names and a port. Lines that do
        not name this computer are ignored."""
        unused = _int(0)
        code = self._call("kelva_plus_loadip", ctypes.byref(_int(port)), _text_bytes(name1), _text_bytes(name2),
                          ctypes.byref(unused), ctypes.byref(unused))
        if code == -1:
            raise KelvaError("kelva_plus_loadip", code, self._lines, "port %d is listed twice" % port)
        if code != 0:
            raise KelvaError("kelva_plus_loadip", code, self._lines, "the socket layer could not be started")

    def fileread(self, path):
        """Reads a mapping file: two computer names and a port per line,
        blanks between them; lines that start with "!" are comments."""
        code = self._call("kelva_plus_fileread", _text_bytes(path))
        if code != 0:
            raise KelvaError("kelva_plus_fileread", code, self._lines,
                             "the mapping file %s cannot be opened" % os.fspath(path))

    def verify_mappings(self):
        """After every start-up call: raises KelvaError when some mapped ports
        were not claimed by a start-up call (the lines name them)."""
        code = self._call("kelva_plus_verify_mappings_c")
        if code != 0:
            raise KelvaError("kelva_plus_verify_mappings_c", code, self._lines,
                             "some mapped ports have no start-up call")

    # ------------------------------------------------------------ start-up --

    def init(self, port, data, receive_later=False, program_source=1, time_step=1.0, spare=0):
        """Start-up of one port (the first call brings every connection of the
        map up and waits for the peers). data is a list of floats or a str;
        the peer must give the same kind, and for values the same count.
        Returns (the peer's data, the peer's time step); the peer's data is
        None with receive_later, to be fetched with getdata() before the
        port's first read."""
        if isinstance(data, (str, bytes)):
            own = _text_bytes(data)
            count = -len(own)
            area = ctypes.create_string_buffer(own, max(TEXT_AREA, len(own) + 1))
        else:
            values = [float(value) for value in data]
            if not values:
                raise ValueError("init needs at least one value (an empty str sends the empty text)")
            if len(values) > MAX_VALUES and not receive_later:
                raise ValueError("at most %d values can be received at the start-up, not %d"
                                 % (MAX_VALUES, len(values)))
            count = len(values)
            area = (ctypes.c_double * count)(*values)
        peer_time_step = _double(0.0)
        code = self._call("kelva_com_init_c", ctypes.byref(_int(port)), ctypes.byref(_int(1 if receive_later else 0)),
                          ctypes.byref(_int(program_source)), ctypes.byref(_double(time_step)),
                          ctypes.byref(peer_time_step), ctypes.byref(_int(spare)), area, ctypes.byref(_int(count)))
        if code != -1:
            if not self._coupled_ports:
                self._coupled_since = time.time()
            self._coupled_ports.add(port)  # a port of the map (a refused claim is not)
        if code != 0:
            raise KelvaError("kelva_com_init_c", code, self._lines, _INIT_MEANINGS.get(code, "unknown result"))
        if receive_later:
            return None, peer_time_step.value
        if count > 0:
            return list(area), peer_time_step.value
        return _decode(area.value), peer_time_step.value

    def getdata(self, port, count):
        """The peer's initial data: count > 0 values as a list of floats,
        count <= 0 a text as a str; with the peer's time step."""
        if count > MAX_VALUES:
            raise ValueError("at most %d initial values, not %d" % (MAX_VALUES, count))
        if count > 0:
            area = (ctypes.c_double * count)()
        else:
            area = ctypes.create_string_buffer(TEXT_AREA)
        peer_time_step = _double(0.0)
        code = self._call("kelva_com_getdata_c", ctypes.byref(_int(port)), ctypes.byref(peer_time_step), area,
                          ctypes.byref(_int(count)))
        if code != 0:
            raise KelvaError("kelva_com_getdata_c", code, self._lines,
                             "the port has no record, or the peer's text was not received")
        if count > 0:
            return list(area), peer_time_step.value
        return _decode(area.value), peer_time_step.value

    def gettime(self, port):
        """The port's time value (0.0: the library keeps no clock of its own)."""
        return self._call("kelva_com_gettime_c", ctypes.byref(_int(port)))

    # ------------------------------------------------------------ per step --

    def write(self, port, values, delt=0.0):
        """Sends one step's array on the port. values: a float64 buffer (an
        array('d'), a numpy array: sent from its own memory, no copy; a
        multi-dimensional one flattened in C order), or any sequence of
        numbers (converted once). delt appears only in the failure message."""
        area, count = _as_doubles(values)
        code = self._call("kelva_com_write_c", ctypes.byref(_int(port)), area, ctypes.byref(_int(count)),
                          ctypes.byref(_double(delt)))
        if code != 1:
            # The library's line says so; without a handler there are no
            # lines, and no start-up call of this coupling says the same.
            if any(" is not coupled" in line for line in self._lines) or (
                    self._handler is None and not self._coupled_ports):
                meaning = "nothing was sent: port %d is not coupled" % port
            else:
                meaning = "the send failed"
            raise KelvaError("kelva_com_write_c", code, self._lines, meaning)

    @staticmethod
    def end_of_run(time, end_time):
        """True when a read at this time is the end of the run: time above 0
        and end_time - time at most 1e-6."""
        return time > 0.0 and end_time - time <= 1e-6

    def read(self, port, count, time, end_time, out=None):
        """Waits for the peer's next array of count values on the port and
        returns it as a list of floats; with out (a writable, contiguous
        float64 buffer of at least count values, such as array('d') or a
        numpy array) the library writes the values straight into out, which
        is returned. Returns None at the end of the run (see end_of_run;
        nothing is read then) and when the peer has closed the port with
        fewer than count values left. Raises KelvaError when the port's
        receive has failed, with the reason its reader wrote."""
        if count < 0:
            raise ValueError("a read needs a count of 0 or more, not %d" % count)
        if out is None:
            area = (ctypes.c_double * max(1, count))()
        else:
            view = _float64_view(out)
            if view is None:
                raise TypeError("out must be a writable, contiguous buffer of float64 values "
                                "(array('d'), a numpy float64 array)")
            if view.nbytes // 8 < count:
                raise ValueError("out holds %d values, fewer than the count %d" % (view.nbytes // 8, count))
            area = (ctypes.c_double * count).from_buffer(view) if count > 0 else (ctypes.c_double * 1)()
        code = self._call("kelva_com_read_c", ctypes.byref(_int(port)), area, ctypes.byref(_int(count)),
                          ctypes.byref(_double(time)), ctypes.byref(_double(end_time)))
        if code == -1:
            error = KelvaError("kelva_com_read_c", code, self._lines, self._receive_failure(port))
            error.thread_error_file = self._thread_error_file
            raise error
        if code == 1 and self.end_of_run(time, end_time):
            return None
        if code == count:
            return out if out is not None else list(area[:count])
        if code == 0:
            return None
        raise KelvaError("kelva_com_read_c", code, self._lines, "unexpected result")

    def sync_nrun(self, run_count):
        """Agrees on the run count with every peer: returns the larger of
        run_count and the largest count a peer has announced."""
        value = _int(run_count)
        code = self._call("kelva_plus_sync_nrun_c", ctypes.byref(value))
        if code != 0:
            error = KelvaError("kelva_plus_sync_nrun_c", code, self._lines, "a send failed")
            error.run_count = value.value
            raise error
        return value.value

    # ------------------------------------------------------------ shutdown --

    def teardown(self, port):
        """Shutdown of one port, once per init() call, failed ones included.
        Returns the number of shutdown calls so far, or 0 from the call that
        completes the shutdown. Port -1 resets the bookkeeping at once."""
        left = self._call("kelva_com_teardown_c", ctypes.byref(_int(port)))
        if left == 0:
            self._coupled_ports = set()
        return left

    def _receive_failure(self, port):
        """What a failed read says: the reason that the port's reader wrote to
        its thread error file (threaderrors_S.txt in the current directory,
        S the port's place among the map's ports; -1 before its first read),
        and the file's path; kept in self._thread_error_file."""
        self._thread_error_file = None
        names = []
        if port in self._coupled_ports:
            names.append("threaderrors_%d.txt" % sorted(self._coupled_ports).index(port))
        names.append("threaderrors_-1.txt")
        for name in names:
            path = os.path.join(os.getcwd(), name)
            try:
                # A file left from an earlier run stays until a failure
                # rewrites it: only one of this coupling counts.
                if os.path.getmtime(path) < self._coupled_since - 1.0:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = [line.rstrip("\r\n") for line in f]
            except OSError:
                continue
            self._thread_error_file = path
            reasons = [line.split("Recieving : ", 1)[1] for line in lines if "Recieving : " in line]
            reason = reasons[-1] if reasons else (lines[-1] if lines else "the file is empty")
            return "the receive of port %d failed: %s (from %s)" % (port, reason, path)
        return ("the receive of port %d failed; its reader left no thread error file (%s) in %s"
                % (port, " or ".join(names), os.getcwd()))

    # -------------------------------------------------------------- timing --

    def cputime_spent(self, mode=0):
        """Wall-clock timer: mode 1 starts it and returns None; any other mode
        returns the seconds since the start."""
        seconds = _double(0.0)
        self._call("cputime_spent", ctypes.byref(_int(mode)), ctypes.byref(seconds))
        return None if mode == 1 else seconds.value

    def write_cputime(self, mode=0):
        """A second timer that reports through the messages: mode 1 starts it
        (the first start also tells the counter's resolution), any other mode
        reports the seconds since the start."""
        self._call("write_cputime", ctypes.byref(_int(mode)))

    def synchronize(self):
        """Does nothing (kelva_synchronize)."""
        self._call("kelva_synchronize")


def load(path=None, handler=log_message):
    """Loads the library (path, else KELVAPLUS_LIBRARY, else the usual names)
    and registers handler for its messages (default: logging)."""
    return Kelva(path, handler)
