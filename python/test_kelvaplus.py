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
import unittest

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
        done = run_main("--bogus")
        self.assertEqual(done.returncode, 2)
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
