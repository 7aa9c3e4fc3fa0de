#!/usr/bin/env python3
"""The failed tests of the last ctest run, each with the lines that say why,
in a few lines at the end of a long run's output (where a log's tail
keeps them): the whole output of each failure is further up, and in
BUILD/Testing/Temporary/LastTest.log.

    test-failures.py BUILD_DIR
"""

import re
import sys

# Lines that say why a test failed: a failed wait or assertion of a walk,
# a GoogleTest failure and the expectation after it, a sanitizer's report,
# a timeout, a crash.
REASON = re.compile(
    r"(Error|error:|Failure|FAILED|Assertion|assert|Sanitizer|Timeout|timed out|Segmentation|Aborted|"
    r"did not happen)")
# Lines that match but say nothing of the failure: the session bus's own
# complaint at every start.
NOISE = re.compile(r"Failed to set fd limit")
MOST_TESTS = 4
MOST_LINES = 4
LONGEST = 400


def sections(log):
    """(name, output lines, passed) of each test in the log."""
    name, lines = None, []
    for line in log.splitlines():
        found = re.match(r"^\d+/\d+ Testing: (.+)$", line)
        if found:
            name, lines = found.group(1), []
            continue
        if name is None:
            continue
        ended = re.match(r'^"(.+)" end time:', line)
        if ended:
            text = "\n".join(lines)
            yield name, lines, "Test Passed." in text or "Skipped" in text
            name = None
            continue
        lines.append(line)


def reasons(lines):
    """The lines of a failure that say why, the last ones kept; first, the
    innermost frame of a walk's traceback, which tells the step."""
    picked = [line.strip() for line in lines if REASON.search(line) and not NOISE.search(line)]
    picked = [line for line in picked if not line.startswith(("Test Failed", "Test time", "File "))]
    # The step is the walk's own frame, not the driver's wait under it.
    frames = [line.strip() for line in lines
              if re.match(r'\s*File ".*/(real_window|tests)/', line) and "window_driver.py" not in line]
    return [line[:LONGEST] for line in frames[-1:] + picked[-MOST_LINES:]]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = f"{sys.argv[1]}/Testing/Temporary/LastTest.log"
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            log = file.read()
    except OSError as error:
        print(f"test failures: no log of the last run ({error})")
        return
    failed = [(name, lines) for name, lines, passed in sections(log) if not passed]
    for name, lines in failed[:MOST_TESTS]:
        print(f"FAILED {name}")
        for line in reasons(lines) or ["(no line of its output says why; its whole output is above)"]:
            print(f"  {line}")
    if len(failed) > MOST_TESTS:
        print(f"... and {len(failed) - MOST_TESTS} more failed tests (above)")


if __name__ == "__main__":
    main()
