#!/usr/bin/env python3
"""Logs written beside the tests, which the tests' file-system check must not count.

  open-files.py record FILE      writes the device and inode of every regular file open for writing
                                 now (before the tests)
  open-files.py drop FILE        copies the paths on standard input to standard output, but those that
                                 are (now, not following a link) one of the recorded files
Exits non-zero on any error: the caller must not take an empty output for a clean run.
"""
import os
import stat
import sys


def record(path):
    """Before the tests: every regular file some process has open for writing (this run's log and
    the logs of runs beside it), by device and inode, so a path or a process met later cannot match."""
    ids = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    flags = int(next(l for l in info if l.startswith("flags:")).split()[1], 8)
                if flags & os.O_ACCMODE == os.O_RDONLY:
                    continue
                st = os.stat(f"/proc/{pid}/fd/{fd}")  # follows the descriptor to its file
            except (OSError, StopIteration, ValueError):
                continue
            if stat.S_ISREG(st.st_mode):
                ids.add((st.st_dev, st.st_ino))
    with open(path, "w") as f:
        for dev, ino in sorted(ids):
            f.write(f"{dev} {ino}\n")


def drop(path):
    with open(path) as f:
        logs = {tuple(int(x) for x in line.split()) for line in f if line.strip()}
    out = sys.stdout.buffer
    # Bytes, not text: a path that is not valid in the locale's encoding must not end the filter.
    for line in sys.stdin.buffer:
        name = line.rstrip(b"\n")
        try:
            st = os.lstat(name)
            if stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) in logs:
                continue
        except OSError:
            pass
        out.write(line)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "record":
        record(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "drop":
        drop(sys.argv[2])
    else:
        sys.exit(__doc__)
