# SPDX-License-Identifier: MIT
"""scripts/try-search end to end: a whole search on the simulated board,
its hangs and boots included, and what it shows of it.

  runs      for each row of RUNS, the try-out's status, the number of resets,
            the search's last table (the kept line), the log it prints (the
            trials as the chips give them) and the known-good file it prints;
            and, traced, that nothing opened the PC's own /etc/sdramtune,
            /var/lib/sdramtune or /dev/mem
  refusals  the try-out's own words that are wrong: one line, status 125

  python3 -m tests try-search --build DIR [unittest's arguments]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import suite
from tests.lib.chips import logged_trials, words

TRY_SEARCH = os.path.join(simboard.ROOT, "scripts", "try-search")
LIMITS_B = [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "hung"),
            ("trp", "3", "passed"), ("trp", "2", "passed"), ("trp", "1", "passed"),
            ("tras", "6", "passed"), ("tras", "5", "passed"), ("tras", "4", "passed"),
            ("tras", "3", "passed"), ("tras", "2", "failed"),
            ("cpuclk", "202", "passed"), ("cpuclk", "204", "hung"),
            ("all", "kept", "passed")]

# name, the try-out's words, its status, resets, the trials logged, the set kept
RUNS = [
    ("the default chips: a failure and two hangs", ["trcd", "trp", "tras", "cpuclk"], 0, 2,
     LIMITS_B,
     "--cas 2 --trc 6 --tras 4 --twr 8 --tmrd 2 --trfc 3 --trp 2 --trcd 4 --cpuclk 200"),
    ("chips of its own, no hang", ["--chips=trcd=1", "--margin", "0", "trcd"], 0, 0,
     [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "passed"),
      ("trcd", "1", "failed"), ("all", "kept", "passed")],
     "--cas 2 --trc 6 --tras 7 --twr 8 --tmrd 2 --trfc 3 --trp 4 --trcd 2 --cpuclk 200"),
]

# name, the try-out's words, its one line
REFUSALS = [
    ("--chips without its =", ["--chips", "trcd=1", "trcd"],
     "try-search: --chips takes its value after an =: --chips=trcd=2:0,tras=2"),
    ("no field", ["--chips=trcd=1"],
     "try-search: name the fields to search, e.g. scripts/try-search trcd trp tras cpuclk"),
    ("no chips", ["--chips=", "trcd"],
     "try-search: --chips= names no chips: give FIELD=LIMIT[:BAND] words, comma separated"),
]

# The PC's own places, which the try-out must never open.
PC_PLACES = ('"/etc/sdramtune', '"/var/lib/sdramtune', '"/dev/mem"')


def section(out, title):
    """The lines that the try-out prints after its "== TITLE" line."""
    m = re.search(rf"^== {re.escape(title)} \([^)]*\)\n(.*?)(?=^== |\Z)", out, re.M | re.S)
    return m.group(1).strip("\n") if m else None


class TrySearch(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name

    def run_case(self, name, args, status, resets, trials, kept):
        trace = os.path.join(self.work, name.replace(" ", "-") + ".trace")
        command = [TRY_SEARCH] + args
        if shutil.which("strace"):
            command = ["strace", "-f", "-qq", "-e", "trace=open,openat,creat,mkdir,rename,unlink",
                       "-o", trace] + command
        proc = subprocess.run(command, capture_output=True, text=True, timeout=600)
        out = proc.stdout
        problems = []
        if proc.returncode != status:
            problems.append(f"status {proc.returncode}, want {status}: {proc.stderr}")
        if out.count("try-search: the board hung: reset;") != resets:
            problems.append(f"want {resets} resets")
        if f"\nkept: {kept}\n" not in out:
            problems.append(f"the table's kept line is not 'kept: {kept}'")
        logged = logged_trials(section(out, "the log, /var/lib/sdramtune/log"))
        if logged != trials:
            problems.append(f"the log: {logged}")
        if words(section(out, "the known-good file, /etc/sdramtune")) != kept:
            problems.append("the known-good file printed is not the kept set")
        if os.path.exists(trace):
            with open(trace) as f:
                opened = [line for line in f if any(p in line for p in PC_PLACES)]
            if opened:
                problems.append(f"opened the PC's own files: {opened}")
        if problems:
            problems.append(f"the output:\n{out}{proc.stderr}")
        return problems

    def test_runs(self):
        for row in RUNS:
            with self.subTest(row[0]):
                suite.check(self, self.run_case(*row))

    def test_refusals(self):
        for name, args, line in REFUSALS:
            with self.subTest(name):
                proc = subprocess.run([TRY_SEARCH] + args, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (125, line + "\n"))


def main():
    return suite.main(suite.parser(__doc__))


if __name__ == "__main__":
    sys.exit(main())
