# SPDX-License-Identifier: MIT
"""scripts/try ends cleanly on every path: when a --show fails, when the
tool cannot be run, and when the run goes through, with the tool's status.
Each case passes when the try-out has returned what it should and no child
of it is left.

The tool is stood in for by a small program, to fail where each case says,
run on a board of this test's own. One unittest method per case:

  python3 -m tests try-ends-cleanly --build DIR [unittest's arguments]
  e.g. python3 -m tests try-ends-cleanly --build build/host TryEnds.test_the_tool_is_missing
"""

import contextlib
import os
import sys
import tempfile
import unittest

from tests.lib import suite
from tests.lib.installed import write_script
from tests.lib.testbeds import children

WHO = "try_ends_test"
# simboard.tryout, on this test's board, and the folder of the stand-ins; set by board().
TRYOUT = WORK = None

# name, the stand-in's script (empty: no program at all), the try-out's status
CASES = [
    ("--show fails at once",
     'echo "open(/dev/mem): Permission denied" >&2; exit 1', 1),
    ("--show fails after the run",
     '[ "$1" != --show ] || [ ! -e "$0.seen" ] || { echo "mmap(memregs): No such device" >&2; exit 1; }\n'
     '[ "$1" != --show ] || touch "$0.seen"\n'
     '[ "$1" = --show ] && echo "--cas 3" || echo "RAM timings updated."', 1),
    ("the tool is missing", None, 1),
    ("the run goes through",
     '[ "$1" = --show ] && echo "--cas 3" || echo "RAM timings updated."', 0),
    # The try-out's status is the tool's, and a signal's as a shell gives it.
    ("the tool ends with status 3",
     '[ "$1" = --show ] && echo "--cas 3" || { echo "RAM timings updated."; exit 3; }', 3),
    ("the tool ends with status 1",
     '[ "$1" = --show ] && echo "--cas 3" || { echo "flock(/dev/mem): ..." >&2; exit 1; }', 1),
    ("the tool is killed by SIGTERM",
     '[ "$1" = --show ] && echo "--cas 3" || kill -TERM $$', 143),
]


def run_case(tryout, name, script, expected, work):
    """What is wrong with the end of a try whose tool is the stand-in `script`."""
    binary = os.path.join(work, name.replace(" ", "-"))
    if script is not None:
        write_script(binary, "#!/bin/sh\n" + script + "\n")
    try:
        outcome = tryout.run(["--trcd", "2"], lambda log: [binary])
    except tryout.TryError:
        outcome = 1
    except FileNotFoundError:
        outcome = 1
    problems = []
    if outcome != expected:
        problems.append(f"the try-out ended with {outcome!r}, want {expected!r}")
    left = children()
    if left:
        problems.append(f"children left running: pids {left}")
    return problems


class TryEnds(unittest.TestCase):
    """One method per row of CASES."""


def case_test(c):
    name, script, expected = c

    def test(self):
        problems = run_case(TRYOUT, name, script, expected, WORK)
        suite.check(self, problems)
    test.__doc__ = name
    return test


suite.add_tests(TryEnds, CASES, case_test, lambda c: [c[0]])


@contextlib.contextmanager
def board(opts):
    global TRYOUT, WORK
    with tempfile.TemporaryDirectory() as work:
        WORK = work
        os.environ["SDRAMTUNE_TRY_BOARD"] = os.path.join(work, "board")
        from simboard import tryout  # reads the board's place as it loads
        tryout.seed_board()
        TRYOUT = tryout
        yield


def main():
    return suite.main(suite.parser(__doc__), setup=board)


if __name__ == "__main__":
    sys.exit(main())
