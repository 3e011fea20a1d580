# SPDX-License-Identifier: MIT
"""scripts/try stops its simulated controller on every path: when a --show
fails, when the tool cannot be run, and when the run goes through. The
controller spins until it is killed and holds the try-out's output, so a
controller left behind is the fault; each case passes when the try-out has
returned and no child of it is left. ctest's timeout guards the hang.

The tool is stood in for by a small program, to fail where each case says.

usage: python3 -m tests.try_stop_test
"""

import os
import signal
import sys
import tempfile

import simboard
from simboard import tryout

WHO = "try_stop_test"

# name, the stand-in's script (empty: no program at all), the exit the try-out should make
CASES = [
    ("--show fails at once",
     'echo "open(/dev/mem): Permission denied" >&2; exit 1',
     "try: sdramtune --show failed: 'open(/dev/mem): Permission denied'"),
    ("--show fails after the run",
     '[ "$1" != --show ] || [ ! -e "$0.seen" ] || { echo "mmap(memregs): No such device" >&2; exit 1; }\n'
     '[ "$1" != --show ] || touch "$0.seen"\n'
     '[ "$1" = --show ] && echo "--cas 3" || echo "RAM timings updated."',
     "try: sdramtune --show failed: 'mmap(memregs): No such device'"),
    ("the tool is missing", None, FileNotFoundError),
    ("the run goes through",
     '[ "$1" = --show ] && echo "--cas 3" || echo "RAM timings updated."',
     0),
]


def children():
    """The process ids of this process's children that are still there."""
    pids = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            pids += [int(p) for p in f.read().split()]
    return pids


def run_case(name, script, expected, work):
    binary = os.path.join(work, name.replace(" ", "-"))
    if script is not None:
        with open(binary, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(binary, 0o755)
    try:
        outcome = tryout.inside(["--trcd", "2"], binary=binary)
    except SystemExit as e:
        outcome = e.code
    except FileNotFoundError:
        outcome = FileNotFoundError
    problems = []
    if outcome != expected:
        problems.append(f"the try-out ended with {outcome!r}, want {expected!r}")
    left = children()
    if left:
        problems.append(f"the controller is still running: pids {left}")
        for pid in left:  # so that this test ends, failed
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return problems


def inside():
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for name, script, expected in CASES:
            problems = run_case(name, script, expected, work)
            for p in problems:
                print(f"FAIL {name}: {p}")
            failed += bool(problems)
    print(f"try-stop: {len(CASES)} cases, {failed} failed")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--inside-umockdev"]:
        return inside()
    return simboard.run_in_umockdev(WHO, "tests.try_stop_test", ["--inside-umockdev"])


if __name__ == "__main__":
    sys.exit(main())
