#!/usr/bin/env python3
"""Files held open by processes older than a test run.

  open-files.py record FILE   writes the running processes (pid and start time) to FILE
  open-files.py drop FILE     copies the paths on standard input to standard output, but those
                              that a process recorded in FILE, still the same process, holds open
"""
import os
import sys


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The command name, in parentheses, may hold spaces: the fields follow its last ")".
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[19]
    except (OSError, IndexError):
        return None


def processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            started = start_time(name)
            if started is not None:
                yield name, started


def record(path):
    with open(path, "w") as f:
        for pid, started in processes():
            f.write(f"{pid} {started}\n")


def held_by_older(path):
    with open(path) as f:
        older = dict(line.split() for line in f if line.strip())
    held = set()
    me = str(os.getpid())
    for pid, started in older.items():
        if pid == me or start_time(pid) != started:
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("/"):
                held.add(target)
    return held


def drop(path):
    held = held_by_older(path)
    for line in sys.stdin:
        if line.rstrip("\n") not in held:
            sys.stdout.write(line)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "drop"):
        sys.exit(__doc__)
    (record if sys.argv[1] == "record" else drop)(sys.argv[2])
