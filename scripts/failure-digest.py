#!/usr/bin/env python3
"""Prints, for each test that failed in ctest's last run, the lines that say why: the test
framework's failure messages, the table rows marked FAULT, the sanitizers' reports and a test's end
by a signal or a time limit. A long run's output is cut in the middle when it is shown: this digest
goes last, so the reason is in its tail.

usage: failure-digest.py <build folder> [lines per test]
"""
import os
import re
import sys

FAILURE = re.compile(r":\d+: Failure$|^Failure$|\*\*\* Failure")
KEEP = re.compile(r"\| FAULT \||ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|runtime error:|"
                  r"^\[  FAILED  \]|Timeout|Subprocess (aborted|killed)|Exception:|"
                  r"ended by a signal|LeaderEnd|leader ")


def blocks(log):
    """Yields (name, output lines, failed) for each test in ctest's LastTest.log."""
    name, lines, inside, output = None, [], False, False
    for line in log:
        line = line.rstrip("\n")
        m = re.match(r"^\d+/\d+ Testing: (.*)$", line)
        if m:
            name, lines, inside, output = m.group(1), [], True, False
            continue
        if not inside:
            continue
        if line.startswith("Output:"):
            output = True
            continue
        if output and not lines and re.fullmatch(r"-+", line):
            continue
        if line == "<end of output>":
            output = False
            continue
        if output:
            lines.append(line)
        elif line.startswith("Test Failed") or line.startswith("Test Passed"):
            yield name, lines, line.startswith("Test Failed")
            inside = False


def digest(lines, budget):
    """The lines of one failed test's output that say why, at most budget of them."""
    picked, i = [], 0
    while i < len(lines) and len(picked) < budget:
        line = lines[i]
        if FAILURE.search(line):
            # A failure message runs until the framework's next line or a blank one.
            picked.append(line)
            i += 1
            while i < len(lines) and len(picked) < budget and lines[i].strip() and not lines[i].startswith("[ "):
                picked.append("  " + lines[i])
                i += 1
            continue
        if KEEP.search(line):
            picked.append(line)
        i += 1
    if not picked:
        picked = lines[-min(len(lines), budget // 2):]
    return picked


def main():
    build = sys.argv[1]
    budget = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, errors="replace") as log:
            failed = [(n, l) for n, l, f in blocks(log) if f]
    except OSError as e:
        print(f"no digest of the failures: {e}")
        return 0
    if not failed:
        return 0
    print()
    print(f"==== Why {len(failed)} test(s) failed (from {path}) ====")
    for name, lines in failed:
        print(f"---- {name}")
        for line in digest(lines, budget):
            print(line[:400])
    return 0


if __name__ == "__main__":
    sys.exit(main())
