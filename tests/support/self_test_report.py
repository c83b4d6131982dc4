"""How the checkers' self-tests (tests/levels/check_levels.py,
tests/exports/check_bindings.py) report each planted case and the whole run."""


def report_case(title, ok, expected, got):
    """Prints one case's line; on a failure what was expected and got. Returns ok."""
    print("%s: %s" % ("ok" if ok else "FAILED", title))
    if not ok:
        for line in expected:
            print("  expected: " + line)
        for line in got or ["(no problem found)"]:
            print("  got: " + line)
    return ok


def report_run(checker, failures):
    """Prints the run's last line and returns the exit status."""
    print("%s self-test: %s" % (checker, "passed" if failures == 0 else "%d case(s) failed" % failures))
    return 0 if failures == 0 else 1
