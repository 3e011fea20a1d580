# SPDX-License-Identifier: MIT
"""The one way a Python suite runs under unittest, and what its cases share.

Every suite runs as a module from the repository root, through
python3 -m tests SUITE --build DIR (tests/__main__.py), its own options
first and then unittest's: a case by name, or -k PATTERN. A table of cases
gives one method per case (add_tests), named from the case (method_name);
a case's problems, one a line, are what its failure says (check).
"""

import argparse
import contextlib
import re
import sys
import unittest

from tests.lib.build import Build

# Told to the copy of a suite that runs inside its testbed.
INSIDE = "--inside-testbed"


def main(parser, setup=None, testbed=None):
    """Runs the calling module's tests and returns the status.

    parser: the suite's own options; what it does not know goes to unittest.
    setup(opts): a context manager the tests run inside (it may set the
    module's globals). testbed(opts, argv): re-runs the suite with argv in
    the place where the tool's /dev/mem is the board file and returns that
    run's status, or None where the tests run here (a board build under
    qemu-arm -L ROOT); the run inside sees INSIDE and runs the tests."""
    parser.add_argument(INSIDE, dest="inside_testbed", action="store_true",
                        help=argparse.SUPPRESS)
    opts, rest = parser.parse_known_args()
    if testbed is not None and not opts.inside_testbed:
        status = testbed(opts, sys.argv[1:] + [INSIDE])
        if status is not None:
            return status
    with (setup(opts) if setup else contextlib.nullcontext()):
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False,
                                verbosity=2)
    result = program.result
    if result.testsRun == 0:
        print("no test ran: check the name given", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


def parser(doc):
    """The options of every suite: --build DIR, the build folder it runs on,
    which its setup finds as opts.build, a Build that names each thing the
    suite runs. A suite adds the options that pick what runs."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build", required=True, type=Build, help="the build folder")
    return parser


def setting(name, value):
    """A setup that sets the suite's global `name` to value(opts)."""
    @contextlib.contextmanager
    def setup(opts):
        setattr(sys.modules["__main__"], name, value(opts))
        yield
    return setup


def check(test, problems, after=()):
    """Fails `test` on `problems`, one a line, then the lines `after`; the
    problems alone say what is wrong, so nothing else is added."""
    if problems:
        test.fail("\n".join(list(problems) + list(after)))


def end_problems(proc, status, out, err):
    """How a finished run's status, stdout and stderr differ from the
    expected ones; a stream that was not captured is expected as None."""
    problems = []
    for what, got, want in (("status", proc.returncode, status), ("stdout", proc.stdout, out),
                            ("stderr", proc.stderr, err)):
        got = got.decode() if isinstance(got, bytes) else got
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    return problems


def method_name(*parts):
    """A test method's name from words such as a case's arguments: letters,
    digits and single underscores."""
    return "test_" + re.sub(r"[\W_]+", "_", "_".join(str(p) for p in parts)).strip("_")


def add_tests(cls, cases, make_test, name):
    """Gives cls one method per case: make_test(case) is the test, name(case)
    its name's parts. Two cases of one name stop the import."""
    for c in cases:
        method = method_name(*name(c))
        if hasattr(cls, method):
            raise ImportError(f"{cls.__name__}: two cases are named {method}")
        setattr(cls, method, make_test(c))
