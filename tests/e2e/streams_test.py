# SPDX-License-Identifier: MIT
"""Closed standard streams: /dev/mem never keeps descriptor 0, 1 or 2.

  python3 -m tests e2e-streams --build DIR [unittest's arguments]
  e.g. python3 -m tests e2e-streams --build build/host StreamsTest.test_tras_17_closed_stdin

A host build runs in a private mount namespace whose /dev is a tmpfs
holding a plain file mem (needs root, else 77); a board build under
qemu-arm -L ROOT, ROOT/dev/mem the board file. One method per run.

Every run closes none, one or all of stdin, stdout and stderr and runs under
strace. It must print exactly its lines on the streams left open, end with
its status, map the window through a descriptor above 2, write nothing through
a descriptor open on /dev/mem, and leave data in the device file only inside
the window, which holds exactly the expected registers.

qemu-arm closes the files it opens itself before the guest starts, so the
guest's open gets the lowest free descriptor, as a native process's does;
each run checks that it does.
"""

import contextlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import expected, suite, testbeds, traces
from tests.lib.expected import (NAME, UPDATED, USAGE, WARNING, clock_set, rejected,
                                 write_error)
from tests.lib.registers import CLOCK, TRC5, TRCD3, seed_window, window_problems

WHO = "streams_test"
STREAMS = {"stdin": 0, "stdout": 1, "stderr": 2}
CLOSINGS = [[], ["stdin"], ["stdout"], ["stderr"], ["stdin", "stdout", "stderr"]]

# A writing run with a rejection, a usage run, a run with the clock and a
# --show run with an option, as they end with every stream open.
RUNS = [
    {"args": ["--cas", "4", "--trc", "5"], "status": 0, "out": UPDATED,
     "err": rejected("--cas", "4") + WARNING, "regs": TRC5, "maps": True, "writes": True},
    {"args": ["--tras", "17"], "status": 0, "out": "",
     "err": rejected("--tras", "17") + USAGE, "regs": {}, "maps": True, "writes": False},
    {"args": ["--trcd", "3", "--cpuclk", "266"], "status": 0, "out": UPDATED + clock_set(266),
     "err": WARNING, "regs": {**TRCD3, CLOCK: 0x6404}, "maps": True, "writes": True},
    # --show with an option writes nothing: a lost line ends it 2, not 3.
    {"args": ["--show", "--cas", "2"], "status": 0,
     "out": expected.shown("1234-7567", cas=2) + "\n", "err": "", "regs": {}, "maps": True,
     "writes": False},
]
# No descriptor above 2 to move to: the move fails, nothing is mapped.
LIMITED = {"args": ["--trcd", "3"], "status": 1, "out": "",
           "err": expected.text("fcntl-error", ERROR="Invalid argument"), "regs": {}, "maps": False,
           "writes": False}
# A line for a closed stream is lost: the status says so, 3 once the
# registers were written and 2 when nothing was, and standard error, when
# open, says why.
LOST = write_error("Bad file descriptor")


def expected_ends(run, fds):
    """The status, stdout and stderr of a run with the streams `fds` closed."""
    out = "" if 1 in fds else run["out"]
    err = "" if 2 in fds else run["err"]
    lost = (1 in fds and run["out"]) or (2 in fds and run["err"])
    if run["status"] != 0 or not lost:
        return run["status"], out, err
    return (3 if run["writes"] else 2), out, "" if 2 in fds else err + LOST


TRACED = "openat,open,fcntl,dup,dup2,dup3,mmap,write,close"
# LeakSanitizer cannot run under ptrace; the other suites check for leaks.


def check_board_file(node):
    if node == "/dev/mem":
        if not testbeds.in_private_dev():
            sys.exit(f"{WHO}: refusing to run: /dev is not this test's tmpfs")
    else:
        simboard.refuse_real_devmem(WHO)  # qemu-arm falls back to it without ROOT/dev/mem
    if not stat.S_ISREG(os.lstat(node).st_mode):
        sys.exit(f"{WHO}: refusing to run: the board file {node} is not a plain file")


def run_problems(tool, node, run, closed, limited=False):
    """tool: the argument vector that starts the binary as NAME."""
    window = seed_window()
    simboard.write_window(node, window)
    if simboard.data_outside_window(node):
        sys.exit(f"{WHO}: the file system of {node} does not report holes")
    check_board_file(node)
    limit = ["prlimit", "--nofile=3:3", "--"] if limited else []
    fds = [STREAMS[s] for s in closed]

    def close_streams():
        for fd in fds:
            os.close(fd)

    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "strace")
        proc = subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=" + TRACED, "--"] +
                              limit + tool + run["args"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120, env=testbeds.TRACED_ENV,
                              preexec_fn=close_streams)
        problems = suite.end_problems(proc, *expected_ends(run, fds))
        lowest_free = min(fds + [3])
        problems += traces.descriptor_problems(log, lowest_free, run["maps"])
    outside = simboard.data_outside_window(node)
    if outside:
        with open(node, "rb") as f:
            f.seek(outside[0][0])
            head = f.read(48)
        problems.append(f"data outside the window at {[(hex(s), hex(e)) for s, e in outside]}, "
                        f"first bytes {head!r}")
    problems += window_problems(node, window, run["regs"])
    return problems


# Set by board(): the argument vector that starts the binary as NAME, the
# file it opens for /dev/mem, and whether it is the sanitized build.
TOOL, NODE, SANITIZED = None, None, False


class StreamsTest(unittest.TestCase):
    """One method per run of RUNS and closing of CLOSINGS, and per run
    limited to 3 descriptors (test_..._at_most_3_descriptors)."""


def run_test(entry):
    run, closed, limited = entry

    def test(self):
        if limited and SANITIZED:
            # Its runtime wants descriptors above 2 for itself and never starts.
            self.skipTest("the sanitizer runtime cannot start with 3 descriptors at most")
        problems = run_problems(TOOL, NODE, run, closed, limited)
        suite.check(self, problems)
    test.__doc__ = " ".join([NAME] + run["args"]) + "  [closed: " + (" ".join(closed) or "none") + \
        (", 3 descriptors at most" if limited else "") + "]"
    return test


# The move fails with descriptor 0, and with 2: its message must not reach the file.
ENTRIES = [(run, closed, False) for run in RUNS for closed in CLOSINGS] + \
    [(LIMITED, ["stdin"], True), (LIMITED, ["stderr"], True)]
suite.add_tests(StreamsTest, ENTRIES, run_test,
                  lambda e: e[0]["args"] + ["closed"] + (e[1] or ["none"]) +
                  (["at most 3 descriptors"] if e[2] else []))


@contextlib.contextmanager
def board(opts):
    """The tool and its /dev/mem: the private /dev's, or qemu-arm's ROOT/dev/mem."""
    global TOOL, NODE, SANITIZED
    binary = opts.build.tool
    SANITIZED = opts.build.sanitized
    if opts.build.board:
        for tool in ("strace", "prlimit"):
            if not shutil.which(tool):
                sys.exit(f"{WHO}: needs {tool}")
        with simboard.qemu_root() as (root, node):
            TOOL = testbeds.under_qemu(opts.build.qemu_user, root, NAME, binary)
            NODE = node
            yield
        return
    NODE = "/dev/mem"
    testbeds.require_fresh_private_dev(WHO)
    with testbeds.on_path(binary, NAME):
        TOOL = [NAME]
        yield


def main():
    return suite.main(suite.parser(__doc__), setup=board, testbed=testbed)


def testbed(opts, argv):
    """A host build runs in the private /dev; the board build here, its
    /dev/mem ROOT/dev/mem."""
    if opts.build.board:
        simboard.refuse_real_devmem(WHO)  # qemu-arm falls back to it without ROOT/dev/mem
        return None
    return testbeds.private_dev(WHO, "tests.e2e.streams_test", ("strace", "prlimit"))(opts, argv)


if __name__ == "__main__":
    sys.exit(main())
