"""Tests of the package python/kelvaplus against the real library, without a peer: the
loading, the messages (handler, logging, the lines a KelvaError carries), the
result codes that become exceptions or values, and the arguments refused
before the library is called. The coupled calls with a peer are tested by the
heat example (examples/heat_case.py against the C case).

    KELVAPLUS_LIBRARY=build/linux/libkelvaplus.so python3 -m unittest python/test_kelvaplus.py

The library's state lives as long as the process, so the calls that change it
are made in one test, in the order a host makes them. Run it in a private
network namespace: the mapping calls resolve this computer's name.
"""

import ctypes
import gc
import logging
import os
import re
import subprocess
import sys
import tempfile
import unittest
from array import array

try:
    import numpy
except ImportError:
    numpy = None
if os.environ.get("KELVA_NEEDS_NUMPY") == "1" and numpy is None:
    sys.exit("KELVA_NEEDS_NUMPY=1, but %s has no numpy" % sys.executable)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kelvaplus  # noqa: E402

POINTER_LINE = "ERROR: Check Runtime Messages for Kelva Plus error details."


class Loading(unittest.TestCase):
    def test_a_path_that_does_not_load_raises_oserror(self):
        with self.assertRaises(OSError) as caught:
            kelvaplus.load("/nonexistent/libkelvaplus.so")
        self.assertIn("/nonexistent/libkelvaplus.so", str(caught.exception))

    def test_the_environment_variable_names_the_library(self):
        kv = kelvaplus.load(handler=None)
        self.assertEqual(os.path.realpath(kv.path), os.path.realpath(os.environ["KELVAPLUS_LIBRARY"]))


PACKAGE_PARENT = os.path.dirname(os.path.abspath(__file__))


def run_main(*arguments, **environment):
    """python -m kelvaplus ARGUMENTS with this checkout's package."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    env.update(environment)
    return subprocess.run([sys.executable, "-m", "kelvaplus"] + list(arguments), env=env, capture_output=True,
                          text=True, timeout=60)


class Version(unittest.TestCase):
    def test_the_checkout_tells_the_projects_version(self):
        with open(os.path.join(PACKAGE_PARENT, os.pardir, "CMakeLists.txt"), encoding="utf-8") as lists:
            project = re.search(r"project\(KelvaPlus VERSION ([0-9.]+)", lists.read()).group(1)
        self.assertEqual(kelvaplus.__version__, project)
        self.assertRegex(project, r"^[0-9]+\.[0-9]+\.[0-9]+$")

    def test_main_prints_the_version(self):
        done = run_main("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "kelvaplus %s\n" % kelvaplus.__version__, ""))

    def test_main_prints_the_library_it_loads(self):
        done = run_main("--library")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.realpath(done.stdout.strip()), os.path.realpath(os.environ["KELVAPLUS_LIBRARY"]))

    def test_main_fails_when_the_library_does_not_load(self):
        done = run_main("--library", KELVAPLUS_LIBRARY="/nonexistent/libkelvaplus.so.1")
        self.assertEqual(done.returncode, 1)
        self.assertIn("/nonexistent/libkelvaplus.so.1", done.stderr)

    def test_main_refuses_other_arguments(self):
        # arguments | the first line on the error output
        cases = [(["--bogus"], "python -m kelvaplus: unknown option '--bogus'"),
                 (["--version", "-x"], "python -m kelvaplus: unknown option '-x'"),
                 ([], "python -m kelvaplus: give one option"),
                 (["--version", "--library"], "python -m kelvaplus: give one option")]
        for arguments, first in cases:
            with self.subTest(arguments=arguments):
                done = run_main(*arguments)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr.splitlines()[0], first)
                self.assertIn("Usage: python -m kelvaplus", done.stderr)


class Messages(unittest.TestCase):
    def setUp(self):
        self.kv = kelvaplus.load(handler=None)

    def tearDown(self):
        self.kv.write_callback(None)

    def test_lines_reach_the_handler_without_their_line_end(self):
        lines = []
        self.kv.write_callback(lines.append)
        self.kv.write_cputime(0)
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("Code under test took "), lines)
        self.assertFalse(lines[0].endswith("\n"))
        self.assertEqual(self.kv.last_lines, lines)

    def test_the_callback_survives_garbage_collection(self):
        lines = []
        self.kv.write_callback(lines.append)
        gc.collect()
        self.kv.write_cputime(0)
        self.assertEqual(len(lines), 1)

    def test_the_twin_registration_works_the_same(self):
        lines = []
        self.kv.write_callback_(lines.append)
        self.kv.write_cputime(0)
        self.assertEqual(len(lines), 1)

    def test_none_unregisters(self):
        lines = []
        self.kv.write_callback(lines.append)
        self.kv.write_callback(None)
        self.kv.write_cputime(0)
        self.assertEqual(lines, [])
        self.assertEqual(self.kv.last_lines, [])

    def test_the_default_handler_logs_to_the_kelvaplus_logger(self):
        self.kv.write_callback(kelvaplus.log_message)
        with self.assertLogs("kelvaplus", level="INFO") as logged:
            self.kv.write_cputime(0)
        self.assertEqual(len(logged.records), 1)
        self.assertEqual(logged.records[0].levelno, logging.INFO)
        self.assertTrue(logged.records[0].getMessage().startswith("Code under test took "))

    def test_error_lines_log_at_error_and_warnings_at_warning(self):
        with self.assertLogs("kelvaplus", level="INFO") as logged:
            kelvaplus.log_message(POINTER_LINE)
            kelvaplus.log_message("Error Sending Array with delt : 0.001")
            kelvaplus.log_message("WARNING: Kelva Plus has been unable to communicate with another process on port "
                                  "5000 for over 10 seconds.")
            kelvaplus.log_message("Connection closed by peer.")
            kelvaplus.log_message("Connection restored.")
        self.assertEqual([record.levelno for record in logged.records],
                         [logging.ERROR, logging.ERROR, logging.WARNING, logging.WARNING, logging.INFO])

    def test_a_failing_handler_is_logged_not_raised(self):
        def broken(text):
            raise RuntimeError("handler broke")
        self.kv.write_callback(broken)
        with self.assertLogs("kelvaplus", level="ERROR") as logged:
            self.kv.write_cputime(0)
        self.assertIn("handler failed", logged.records[0].getMessage())

    def test_a_handler_must_be_callable(self):
        with self.assertRaises(TypeError):
            self.kv.write_callback("not a function")


class Timing(unittest.TestCase):
    def test_start_gives_none_and_readings_grow(self):
        kv = kelvaplus.load(handler=None)
        self.assertIsNone(kv.cputime_spent(1))
        first = kv.cputime_spent(0)
        second = kv.cputime_spent(0)
        self.assertGreaterEqual(first, 0.0)
        self.assertGreaterEqual(second, first)
        self.assertLess(second, 60.0)
        self.assertIsNone(kv.synchronize())


class RefusedArguments(unittest.TestCase):
    """Arguments that the library cannot take are refused before it is
    called: no line, no state change."""

    def setUp(self):
        self.kv = kelvaplus.load(handler=None)

    def test_init_with_no_values(self):
        with self.assertRaises(ValueError):
            self.kv.init(5000, [])

    def test_init_receiving_more_than_256_values(self):
        with self.assertRaises(ValueError):
            self.kv.init(5000, [0.0] * 257)

    def test_getdata_of_more_than_256_values(self):
        with self.assertRaises(ValueError):
            self.kv.getdata(5000, 257)

    def test_read_with_a_negative_count(self):
        with self.assertRaises(ValueError):
            self.kv.read(5000, -1, 0.0, 1.0)


class FakeRead:
    """Stands in for the library's kelva_com_read_c: gives a result code and
    fills the values with 7.5, 8.5, ..."""

    def __init__(self, code):
        self.code = code

    def kelva_com_read_c(self, port, values, count, time, end_time):
        array = ctypes.cast(values, ctypes.POINTER(ctypes.c_double))
        for i in range(ctypes.cast(count, ctypes.POINTER(ctypes.c_int32))[0]):
            array[i] = 7.5 + i
        return self.code


class ReadResults(unittest.TestCase):
    """How read() turns the result code into a value (the library's read
    itself needs a peer, which the heat example provides)."""

    def read(self, code, count, time=1.0, end_time=10.0):
        kv = kelvaplus.load(handler=None)
        kv._lib = FakeRead(code)
        return kv.read(5000, count, time, end_time)

    def test_count_values_are_returned(self):
        self.assertEqual(self.read(3, 3), [7.5, 8.5, 9.5])

    def test_one_value_before_the_end_is_a_value(self):
        self.assertEqual(self.read(1, 1), [7.5])

    def test_one_at_the_end_of_the_run_is_none(self):
        self.assertIsNone(self.read(1, 1, time=10.0, end_time=10.0000005))
        self.assertIsNone(self.read(1, 4, time=10.0, end_time=10.0))

    def test_time_zero_is_never_the_end(self):
        self.assertEqual(self.read(1, 1, time=0.0, end_time=0.0), [7.5])

    def test_a_closed_port_is_none(self):
        self.assertIsNone(self.read(0, 2))

    def test_a_count_of_zero_gives_an_empty_list(self):
        self.assertEqual(self.read(0, 0), [])

    def test_a_failed_receive_raises(self):
        with self.assertRaises(kelvaplus.KelvaError) as caught:
            self.read(-1, 2)
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.call, "kelva_com_read_c")


class FakeWrite:
    """Stands in for kelva_com_write_c: keeps the address and the values it
    was given."""

    def kelva_com_write_c(self, port, values, count, delt):
        n = ctypes.cast(count, ctypes.POINTER(ctypes.c_int32))[0]
        self.address = ctypes.cast(values, ctypes.c_void_p).value
        self.values = list(ctypes.cast(values, ctypes.POINTER(ctypes.c_double))[:n])
        return 1


class Arrays(unittest.TestCase):
    """Which arrays write() sends from their own memory and which it converts,
    and read(out=) writing into the caller's array."""

    def setUp(self):
        self.kv = kelvaplus.load(handler=None)
        self.fake = FakeWrite()
        self.kv._lib = self.fake

    def test_a_float64_array_is_sent_from_its_own_memory(self):
        values = array("d", [1.5, -2.0, 3.25])
        self.kv.write(5000, values)
        self.assertEqual(self.fake.address, values.buffer_info()[0])
        self.assertEqual(self.fake.values, [1.5, -2.0, 3.25])

    def test_other_values_are_converted(self):
        # name | values | what is sent
        cases = [
            ("list of floats", [1.0, 2.5], [1.0, 2.5]),
            ("list of ints", [1, 2], [1.0, 2.0]),
            ("tuple", (0.5,), [0.5]),
            ("float32 array", array("f", [0.5, 1.5]), [0.5, 1.5]),
            ("read-only float64 bytes", memoryview(array("d", [4.0, 5.0]).tobytes()).cast("d"), [4.0, 5.0]),
            ("empty list", [], []),
        ]
        for name, values, sent in cases:
            with self.subTest(name):
                self.kv.write(5000, values)
                self.assertEqual(self.fake.values, sent)

    def test_a_nested_list_is_a_clear_type_error(self):
        with self.assertRaises(TypeError) as caught:
            self.kv.write(5000, [[1.0, 2.0], [3.0, 4.0]])
        self.assertIn("the values must be numbers", str(caught.exception))

    def test_read_fills_the_callers_array(self):
        self.kv._lib = FakeRead(3)
        out = array("d", [0.0] * 4)
        self.assertIs(self.kv.read(5000, 3, 1.0, 10.0, out=out), out)
        self.assertEqual(list(out), [7.5, 8.5, 9.5, 0.0])

    def test_read_refuses_an_out_it_cannot_fill(self):
        self.kv._lib = FakeRead(3)
        with self.assertRaises(ValueError):
            self.kv.read(5000, 3, 1.0, 10.0, out=array("d", [0.0] * 2))
        for out in (array("f", [0.0] * 3), [0.0] * 3, bytes(24)):
            with self.subTest(type(out).__name__), self.assertRaises(TypeError):
                self.kv.read(5000, 3, 1.0, 10.0, out=out)

    @unittest.skipUnless(numpy, "numpy is not installed")
    def test_numpy_arrays(self):
        values = numpy.arange(6, dtype=numpy.float64)
        self.kv.write(5000, values)
        self.assertEqual(self.fake.address, values.ctypes.data)
        # Two dimensions: flattened in C order, from the array's memory.
        grid = numpy.arange(6, dtype=numpy.float64).reshape(2, 3)
        self.kv.write(5000, grid)
        self.assertEqual((self.fake.address, self.fake.values), (grid.ctypes.data, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))
        # Strided, float32 and Fortran-ordered arrays: converted, same values.
        for name, other, sent in [("strided", numpy.arange(6.0)[::2], [0.0, 2.0, 4.0]),
                                  ("float32", numpy.array([0.5, 1.5], dtype=numpy.float32), [0.5, 1.5]),
                                  ("Fortran order", numpy.asfortranarray(grid), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])]:
            with self.subTest(name):
                self.kv.write(5000, other)
                self.assertEqual(self.fake.values, sent)
                self.assertNotEqual(self.fake.address, other.ctypes.data)
        self.kv._lib = FakeRead(2)
        out = numpy.zeros(2)
        self.assertIs(self.kv.read(5000, 2, 1.0, 10.0, out=out), out)
        self.assertEqual(out.tolist(), [7.5, 8.5])
        with self.assertRaises(TypeError):
            self.kv.read(5000, 2, 1.0, 10.0, out=numpy.zeros(4)[::2])


class FailureTexts(unittest.TestCase):
    """The exceptions say what happened, with the library's own reason."""

    def test_a_failed_read_names_its_thread_error_file_and_reason(self):
        kv = kelvaplus.load(handler=None)
        kv._lib = FakeRead(-1)
        kv._coupled_ports = {5003, 5001, 5002}
        kv._coupled_since = 0.0
        here = os.getcwd()
        with tempfile.TemporaryDirectory() as directory:
            os.chdir(directory)
            try:
                with open("threaderrors_1.txt", "w") as f:
                    f.write("** In thread KELVA_COM_START_THREAD, Error returned from receiveFloatArray for id: 1\n"
                            "In KELVA_COM_START_THREAD, Recieving : Connection reset by peer\n")
                with self.assertRaises(kelvaplus.KelvaError) as caught:
                    kv.read(5002, 1, 1.0, 10.0)
                path = os.path.join(os.getcwd(), "threaderrors_1.txt")
                self.assertIn("the receive of port 5002 failed: Connection reset by peer (from %s)" % path,
                              str(caught.exception))
                self.assertEqual(caught.exception.thread_error_file, path)
                # No file of that port: said so, with the names looked for.
                with self.assertRaises(kelvaplus.KelvaError) as caught:
                    kv.read(5001, 1, 1.0, 10.0)
                self.assertIn("the receive of port 5001 failed; its reader left no thread error file "
                              "(threaderrors_0.txt or threaderrors_-1.txt) in %s" % os.getcwd(), str(caught.exception))
                self.assertIsNone(caught.exception.thread_error_file)
            finally:
                os.chdir(here)

    def test_a_write_outside_a_coupling_says_nothing_was_sent(self):
        # With the library's lines, and without them (no handler).
        for handler in ([].append, None):
            with self.subTest(handler=handler):
                kv = kelvaplus.load(handler=handler)
                with self.assertRaises(kelvaplus.KelvaError) as caught:
                    kv.write(5099, [1.0])
                self.assertEqual(caught.exception.code, -1)
                self.assertIn("(nothing was sent: port 5099 is not coupled)", str(caught.exception))
                self.assertNotIn("the send failed", str(caught.exception))


class MappingAndStartUpErrors(unittest.TestCase):
    """The configuration errors that a host meets before any connection is
    made, in the order of a host's calls (the library keeps its state)."""

    def test_configuration_errors_raise_with_the_library_lines(self):
        kv = kelvaplus.load(handler=None)
        lines = []
        kv.write_callback(lines.append)

        with self.assertRaises(kelvaplus.KelvaError) as caught:
            kv.fileread("/nonexistent/mapping.txt")
        self.assertEqual(caught.exception.code, 1)

        kv.loadip(5000, "localhost", "localhost")
        with self.assertRaises(kelvaplus.KelvaError) as caught:
            kv.loadip(5000, "localhost", "localhost")
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.lines, [
            POINTER_LINE,
            "*** ERROR in Kelva Plus: The port 5000 is listed in the Kelva Plus Computer/Socket Mapping component "
            "twice."])
        self.assertIn(POINTER_LINE, str(caught.exception))

        # A port that the map does not list: refused before any connection.
        with self.assertRaises(kelvaplus.KelvaError) as caught:
            kv.init(6000, [1.0, 2.0])
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.call, "kelva_com_init_c")
        self.assertEqual(caught.exception.lines, [
            POINTER_LINE,
            "*** ERROR in Kelva Plus: The port 6000 is used in a component but is not listed in the Kelva Plus "
            "Computer/Socket Mapping."])

        # Port 5000 is mapped but no start-up call claimed it.
        with self.assertRaises(kelvaplus.KelvaError) as caught:
            kv.verify_mappings()
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.lines[0], POINTER_LINE)
        self.assertTrue(caught.exception.lines[1].endswith("5000 "), caught.exception.lines)

        # The refused start-up call still needs its shutdown call; port -1
        # resets the bookkeeping at once.
        self.assertEqual(kv.teardown(-1), 0)
        self.assertEqual(kv.gettime(5000), 0.0)


if __name__ == "__main__":
    unittest.main()
