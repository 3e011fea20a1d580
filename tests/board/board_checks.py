# SPDX-License-Identifier: MIT
"""Checks of the shipped board binaries that the case tables cannot make.

Of the tool, sdramtune (--program sdramtune, the default):

  isa       its code, read from the unstripped link output: ARM state but
            for the Thumb system-call routine, no ARM-state svc, and nothing
            that ARMv4T lacks outside a few named functions
  syscalls  runs under qemu-arm -strace: the tool's own calls, in order
            (the lock and the held signals among them), and every call known
            to Linux 2.6.16; a refused mapping still closes the descriptor
  poll      a full run with the apply bit stuck reads the register 100000
            times, counted in qemu's per-instruction log
  stack-refusals  cmake/check-stack.cmake, which runs after each board link,
            refuses copies of the tool made bad: an executable stack, no
            GNU_STACK header, two of them

Of the memory check, sdramtune-check (--program sdramtune-check):

  isa       as the tool's
  syscalls  sdramtune-check --size 64K under qemu-arm -strace: its own calls
            in order (/proc/meminfo read, the memory mapped and locked, the
            idle wait, the summary), every call known to Linux 2.6.16, status
            0 and a passed: summary
  size      the stripped file is at most CHECK_SIZE_GOAL bytes

One unittest method per check, and per run or copy of the syscalls and
stack-refusals checks, on the binaries of a board build (each beside its
unstripped link output, NAME.unstripped):

  python3 -m tests board --build DIR [--program sdramtune|sdramtune-check] [CHECK]
          [unittest's arguments]

CHECK, as ctest gives it, runs that check's methods of the program's class
(BoardChecks for the tool, CheckBoardChecks for the check); a method runs
alone by its name, e.g. BoardChecks.test_syscalls_mapping_refused. The
other program's class is skipped.
"""

import contextlib
import os
import sys
import unittest

from tests.lib import suite
from tests.lib.isa import isa_problems
from tests.lib.shipped import (FULL_RUN, LOCK_EX, LOCK_SH, Shipped, check_own_calls_problems,
                               check_traced_calls, own_calls_problems, poll_problems,
                               traced_calls)
from tests.lib.stack_flags import stack_problems

WHO = "board_checks"
# The program checked, its binaries and the tools that read them; set by tools().
PROGRAM = SHIPPED = None

# The stripped board file of the check: 34,048 bytes when it came in (January
# 2027), the goal 40 KiB. The tool's own goal, 32 KiB, is bench/run's.
CHECK_SIZE_GOAL = 40 * 1024

# label, arguments, standard input closed, the mapping refused, the lock taken
TRACED_RUNS = [
    ("full run", FULL_RUN, False, False, LOCK_EX),
    ("--show, stdin closed", ["--show"], True, False, LOCK_SH),
    ("mapping refused", FULL_RUN, False, True, None),
]

# label, the fault planted (None: the tool as linked), what the check must say of it
STACK_RUNS = [
    ("the tool as linked", None, None),
    ("executable stack", "executable stack", "an executable stack"),
    ("no GNU_STACK header", "no GNU_STACK header", "no GNU_STACK program header"),
    ("two GNU_STACK headers", "two GNU_STACK headers", "2 GNU_STACK program headers"),
]


# --- the tests ---------------------------------------------------------------


class ProgramChecks(unittest.TestCase):
    """The checks of one program, PROGRAM, skipped when --program names another."""
    PROGRAM = None

    @classmethod
    def setUpClass(cls):
        if PROGRAM != cls.PROGRAM:
            raise unittest.SkipTest(f"checks of {cls.PROGRAM}: run with --program {cls.PROGRAM}")


class BoardChecks(ProgramChecks):
    """The tool's: test_isa, test_poll, and one method per row of TRACED_RUNS
    (test_syscalls_...) and of STACK_RUNS (test_stack_refusals_...)."""
    PROGRAM = "sdramtune"

    def test_isa(self):
        problems, instructions = isa_problems(SHIPPED.objdump, SHIPPED.readelf,
                                              SHIPPED.unstripped, PROGRAM)
        suite.check(self, problems, [f"{instructions} ARM instructions read"])

    def test_poll(self):
        problems, executed = poll_problems(SHIPPED)
        suite.check(self, problems, [f"{executed} instructions executed"])


class CheckBoardChecks(ProgramChecks):
    """The memory check's: test_isa, test_syscalls, test_size."""
    PROGRAM = "sdramtune-check"

    def test_isa(self):
        problems, instructions = isa_problems(SHIPPED.objdump, SHIPPED.readelf,
                                              SHIPPED.unstripped, PROGRAM)
        suite.check(self, problems, [f"{instructions} ARM instructions read"])

    def test_syscalls(self):
        """syscalls: sdramtune-check --size 64K"""
        calls, proc, problems = check_traced_calls(SHIPPED)
        problems += check_own_calls_problems(calls, proc)
        suite.check(self, problems, [f"{len(calls)} calls traced: "
                                       + " ".join(c[0] for c in calls)])

    def test_size(self):
        """size: the stripped board file is at most 40 KiB (34,048 bytes when it came in)"""
        size = os.path.getsize(SHIPPED.binary)
        if size > CHECK_SIZE_GOAL:
            self.fail(f"{SHIPPED.binary} is {size} bytes, over the goal of {CHECK_SIZE_GOAL}")


def syscalls_test(run):
    label, args, close_stdin, unmappable, lock = run

    def test(self):
        calls, problems = traced_calls(SHIPPED, args, close_stdin, unmappable)
        problems += own_calls_problems(calls, close_stdin, unmappable, lock)
        suite.check(self, problems, [f"{len(calls)} calls traced"])
    test.__doc__ = f"syscalls, {label}: sdramtune {' '.join(args)}"
    return test


def stack_test(run):
    label, fault, message = run

    def test(self):
        problems = stack_problems(SHIPPED.readelf, SHIPPED.unstripped, fault, message)
        suite.check(self, problems)
    test.__doc__ = f"stack-refusals: {label}"
    return test


# One word for the name: method_name keeps the underscore it joins with next to "--show".
suite.add_tests(BoardChecks, TRACED_RUNS, syscalls_test, lambda r: [f"syscalls {r[0]}"])
suite.add_tests(BoardChecks, STACK_RUNS, stack_test, lambda r: [f"stack-refusals {r[0]}"])

# ctest's names of each program's checks, each standing for the methods of
# the program's class named after it.
CHECKS = {
    BoardChecks: ("isa", "syscalls", "poll", "stack-refusals"),
    CheckBoardChecks: ("isa", "syscalls", "size"),
}
PROGRAMS = {cls.PROGRAM: cls for cls in CHECKS}


def check_methods(argv, program):
    """argv with each check's name among its words, as ctest gives it,
    replaced by the names of that check's methods in `program`'s class."""
    cls = PROGRAMS[program]
    known = {c for checks in CHECKS.values() for c in checks}
    words = argv[:1]
    for before, word in zip(argv, argv[1:]):
        if word not in known or before in ("--build", "--program"):
            words.append(word)
            continue
        if word not in CHECKS[cls]:
            sys.exit(f"{WHO}: {program} has no {word} check; its checks: {' '.join(CHECKS[cls])}")
        prefix = suite.method_name(word)
        words += [f"{cls.__name__}.{m}" for m in dir(cls)
                  if m == prefix or m.startswith(prefix + "_")]
    return words


@contextlib.contextmanager
def tools(opts):
    global PROGRAM, SHIPPED
    PROGRAM = opts.program
    SHIPPED = Shipped(opts.build, PROGRAM)
    yield


def main():
    parser = suite.parser(__doc__)
    parser.add_argument("--program", choices=sorted(PROGRAMS), default="sdramtune",
                        help="the program whose checks run")
    program = parser.parse_known_args()[0].program
    sys.argv = check_methods(sys.argv, program)
    return suite.main(parser, setup=tools)


if __name__ == "__main__":
    sys.exit(main())
