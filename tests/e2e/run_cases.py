# SPDX-License-Identifier: MIT
"""The end-to-end cases against the real binary on the simulated board.

  python3 -m tests e2e --build DIR [--cpu CORE] [unittest's arguments]

One method per case of tests/e2e/cases.py (E2E.test_write_OneTiming). A
host build runs inside umockdev-run, its /dev/mem the board file; a board
build under qemu-arm -L ROOT, ROOT/dev/mem the board file, on the core
that --cpu names. Cases that say whether /dev/mem is opened run under a
system-call trace: strace on the host, qemu-arm -strace for the board
binary. Whatever opens it must also close it before the end.

Refuses to run where a real /dev/mem exists, and checks its own node before
every run.
"""
import contextlib
import os
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import doc_ranges
from tests.e2e.cases import CASES
from tests.lib import registers, suite, testbeds, traces
from tests.lib.expected import NAME

WHO = "run_cases"
# strace cannot set argv[0]; an exec from Python gives the program its plain name.
EXEC = "import os, sys; os.execv(sys.argv[1], sys.argv[2:])"


class Runner:
    """How a run starts: command(program), the argument vector before the
    arguments; tracer(log, program), the same under a system-call trace
    into log; node, the file that stands for /dev/mem."""

    def __init__(self, command, tracer, node, executable=None):
        self.command, self.tracer, self.node, self.executable = command, tracer, node, executable

    def run(self, program, args, log=None):
        if log is None:
            return subprocess.run(self.command(program) + args, executable=self.executable,
                                  capture_output=True, text=True, timeout=120, env=testbeds.PRELOAD_ENV)
        return subprocess.run(self.tracer(log, program) + args, capture_output=True, text=True,
                              timeout=120, env=testbeds.TRACED_ENV)


RUNNER = None  # set by main


def shown_on(seed):
    """The line --show prints on a board seeded with `seed`."""
    registers.make_node(WHO, RUNNER.node, "file", registers.seed_window(seed))
    proc = RUNNER.run(NAME, ["--show"])
    if proc.returncode != 0:
        raise AssertionError(f"--show ended with {proc.returncode}: {proc.stderr!r}")
    return proc.stdout


def trace_problems(log, opens):
    if not os.path.isfile(log):
        return ["no system-call trace written"]
    traced = traces.calls(log)
    if traces.devmem_opened(traced) != opens:
        return ["/dev/mem " + ("not opened" if opens else "opened")]
    if left := traces.devmem_left_open(traced):
        # Every end closes it, a refused mapping's too.
        return [f"/dev/mem never closed: descriptors {left}"]
    return []


def case_problems(c):
    """Each way the run of case c differs from what it expects, or []."""
    # A replay takes the line another board printed as its first arguments.
    args = (shown_on(c["replay"]).split() if c["replay"] else []) + c["args"]
    window = registers.seed_window(c["seed"])
    registers.make_node(WHO, RUNNER.node, c["device"], window)
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace") if c["opens"] is not None else None
        proc = RUNNER.run(c["program"], args, log)
        if log is not None:
            problems += trace_problems(log, c["opens"])
    problems += suite.end_problems(proc, c["status"], c["out"], c["err"])
    if c["device"] == "file":
        problems += registers.window_problems(RUNNER.node, window, c["regs"])
    return problems


class E2E(unittest.TestCase):
    def test_documented_ranges_as_help_prints_them(self):
        """README's and the man page's ranges are the binary's --help's."""
        # --help opens nothing; if it did, the board file
        registers.make_node(WHO, RUNNER.node, "file", registers.seed_window())
        proc = RUNNER.run(NAME, ["--help"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(doc_ranges.problems(proc.stdout), [])


def case_test(c):
    def test(self):
        problems = case_problems(c)
        suite.check(self, [" ".join([c["program"]] + c["args"])] + problems if problems else [])
    return test


suite.add_tests(E2E, CASES, case_test, lambda c: [c["name"]])


@contextlib.contextmanager
def runner(opts):
    global RUNNER
    build = opts.build
    binary, qemu = build.tool, build.qemu_user
    if build.board:
        with simboard.qemu_root() as (root, node):
            RUNNER = Runner(lambda program: testbeds.under_qemu(qemu, root, program, binary),
                            lambda log, program: testbeds.under_qemu(
                                qemu, root, program, binary, ["-strace", "-D", log]), node)
            yield
        return
    # executable= runs the binary with argv[0] the case's program name.
    RUNNER = Runner(lambda program: [program],
                    lambda log, program: ["strace", "-f", "-qq", "-e", "trace=open,openat,close",
                                          "-o", log, sys.executable, "-c", EXEC, binary, program],
                    simboard.umockdev_node(WHO), executable=binary)
    yield


def main():
    return suite.main(suite.parser(__doc__), setup=runner, testbed=testbed)


def testbed(opts, argv):
    """The host build runs inside umockdev-run; the board build here."""
    if not opts.build.board:
        return testbeds.umockdev(WHO, "tests.e2e.run_cases")(opts, argv)
    simboard.refuse_real_devmem(WHO)  # qemu-arm falls back to it without ROOT/dev/mem
    return None


if __name__ == "__main__":
    sys.exit(main())
