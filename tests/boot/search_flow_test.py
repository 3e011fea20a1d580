# SPDX-License-Identifier: MIT
"""sdramtune-search as people run it: the check's first run on the
known-good set, the time limit of a check, the margin that never loosens a
field past its start value, the progress line before each check, and the
dry run, on the search suites' board (tests/lib/search_board.py).

  python3 -m tests search-flow --build DIR [unittest's arguments]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.lib import search_board, suite
from tests.lib.chips import BOOT_WORDS
from tests.lib.installed import write_script
from tests.lib.search_board import KNOWN_GOOD, Board

START = BOOT_WORDS + " --cpuclk 200"
# The first trial of trcd from the boot loader's 5 cycles.
TRIAL = START.replace("trcd 5", "trcd 4")


def session_left(pid):
    """The processes still in the session that pid led."""
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, parent, group, session.
        if fields[3] == str(pid) and fields[0] != "Z":
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                left.append(f.read().replace(b"\0", b" ").decode())
    return left


def counting_check(tmp, runs):
    """A check whose nth run (from 1) is runs.get(n, the chips' verdict)."""
    count = os.path.join(tempfile.mkdtemp(dir=tmp), "count")
    cases = "".join(f"{n}) {command} ;;\n" for n, command in runs.items())
    script = os.path.join(tmp, f"check-{os.path.basename(os.path.dirname(count))}")
    write_script(script, f"#!/bin/sh\nn=$(($(cat {count} 2>/dev/null || echo 0) + 1))\n"
                         f"echo $n >{count}\ncase $n in\n{cases}esac\n"
                         f"exec {os.path.join(tmp, 'stubs', 'check')}\n")
    return script


def snapshot(path):
    """Every file under path, with its bytes and mode; None if it is missing."""
    if not os.path.lexists(path):
        return None
    files = {}
    for top, dirs, names in os.walk(path):
        for name in dirs + names:
            full = os.path.join(top, name)
            st = os.lstat(full)
            data = None
            if os.path.isfile(full) and not os.path.islink(full):
                with open(full, "rb") as f:
                    data = f.read()
            files[os.path.relpath(full, path)] = (st.st_mode, data)
    return files


class SearchFlowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="search_flow_test.")
        self.addCleanup(shutil.rmtree, self.tmp)

    def board(self, chips, tmp=None):
        board = Board(tmp or self.tmp, chips)
        with open(board.config, "w") as f:
            f.write(KNOWN_GOOD)
        return board

    def plan(self, board):
        with open(os.path.join(board.state, "search")) as f:
            return f.read()

    def test_check_that_cannot_run_first(self):
        """A check that cannot run stops the search before any trial, with
        the status or the signal named: nothing written to the registers,
        no trial logged, no plan left."""
        cases = [
            ("status_127", "memtestr 1M 1", "status 127, not found"),
            ("status_126", "{tmp}/not-executable", "status 126, not executable"),
            ("killed_by_a_signal", "kill -KILL $$", "killed by signal 9 (KILL)"),
        ]
        for name, check, why in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = self.board("trcd=2", tmp)
                open(os.path.join(tmp, "not-executable"), "w").close()
                check = check.format(tmp=tmp)
                status, out, err = board.run([board.search, "--check", check, "trcd"])
                self.assertEqual(status, 1, out + err)
                self.assertEqual(err.splitlines()[-1],
                                 f"sdramtune-search: the check cannot run: {why} ({check}): "
                                 "nothing tightened")
                self.assertEqual(board.applied_after_boots(), [])
                self.assertEqual(sorted(os.listdir(board.state)), ["lock.1"])

    def test_known_good_set_fails(self):
        """A known-good set that fails the check stops the search, nothing
        tightened and no plan left."""
        board = self.board("trcd=2")
        status, out, err = board.run([board.search, "--check", "exit 1", "trcd"])
        self.assertEqual((status, err), (1, "sdramtune-search: the known-good set fails the check "
                                            "(status 1): nothing tightened; "
                                            f"{board.config} may be too tight, or the board's "
                                            "clock not the one it names\n"), out)
        self.assertEqual(board.applied_after_boots(), [])
        self.assertEqual(sorted(os.listdir(board.state)), ["lock.1"])
        self.assertEqual(board.known_good(), START)

    def test_check_that_never_ends(self):
        """A check past --timeout is ended with every process it started,
        a TERM ignored too: the trial is logged timed out, a failure, the
        last passing set goes back, and no process is left behind."""
        cases = [("asked_to_end", ""), ("ignoring_the_asking", "trap '' TERM; ")]
        for name, prefix in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = self.board("trcd=2", tmp)
                check = counting_check(tmp, {1: "exit 0", 2: f"{prefix}sleep 100000 & wait"})
                search = subprocess.Popen(
                    [board.search, "--check", check, "--timeout", "2", "trcd"], cwd=tmp,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    start_new_session=True)
                out, err = search.communicate(timeout=120)
                self.assertEqual(session_left(search.pid), [])
                self.assertEqual((search.returncode, err),
                                 (0, "sdramtune-search: the check of the trial trcd 4 ran past "
                                     "--timeout 2 s, and was ended: the trial fails\n"), out)
                self.assertEqual(board.trials(), [("trcd", "4", "timed out"),
                                                  ("all", "kept", "passed")])
                self.assertIn("\n  4        timed out\n  kept     5 (the start value: first step "
                              "timed out)\n", out)
                self.assertEqual(board.applied_after_boots()[:2], [(0, TRIAL), (0, START)])
                self.assertEqual(board.known_good(), START)

    def test_check_that_cannot_run_halfway(self):
        """A check that cannot run after its first run stops the search:
        the last passing set back, no outcome logged, the plan kept; a
        --resume --check whose check cannot run either leaves the plan as it
        was, and --resume --check with one that runs goes on to the answer,
        its check in the plan and the log."""
        board = self.board("trcd=2")
        check = counting_check(self.tmp, {1: "exit 0", 2: "exit 127"})
        status, out, err = board.run([board.search, "--check", check, "trcd"])
        self.assertEqual(status, 1, out + err)
        self.assertEqual(err.splitlines()[-1],
                         f"sdramtune-search: the check cannot run: status 127, not found ({check}):"
                         " the trial trcd 4 is not logged, the last passing set is back, and the "
                         "search is kept: sdramtune-search --resume --check COMMAND goes on with "
                         "another check")
        self.assertEqual(board.applied_after_boots(), [(0, TRIAL), (0, START)])
        # The plan kept, and neither a log nor a trial's record.
        self.assertEqual({"search", "log", "trial"} & set(os.listdir(board.state)), {"search"})
        plan = self.plan(board)
        self.assertIn(f"\ncheck {check}\n", plan)

        status, out, err = board.run([board.search, "--resume", "--check", "memtestr 1M 1"])
        self.assertEqual(err.splitlines()[-1],
                         "sdramtune-search: the check cannot run: status 127, not found (memtestr "
                         f"1M 1): nothing tightened; the search keeps its check ({check})")
        self.assertEqual((status, self.plan(board)), (1, plan))

        status, out, err = board.run([board.search, "--resume", "--check", board.check])
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(board.trials(), [("trcd", "4", "passed"), ("trcd", "3", "passed"),
                                          ("trcd", "2", "failed"), ("all", "kept", "passed")])
        with open(os.path.join(board.state, "log")) as f:
            self.assertEqual({line.split(" | ")[2] for line in f.read().splitlines()},
                             {board.check})
        self.assertEqual(board.known_good(), START.replace("trcd 5", "trcd 4"))

    def test_margin_never_loosens_past_the_start(self):
        """A field at its range's end, or whose first step fails, keeps its
        start value whatever the margin, and the table says why; a margin
        past the start value stops there, and one past the range's top stops
        at the top."""
        # CAS 3, the top of its range (2 to 3).
        cas3 = START.replace("cas 2", "cas 3")
        cases = [
            ("range_end_and_first_steps", "trcd=4,cpuclk=0x49", ["--margin", "50", "cas", "trcd",
                                                                 "cpuclk"],
             ["  kept     2 (the start value: already at its range's end)",
              "  kept     5 (the start value: first step failed)",
              "  kept     200 (the start value: first step failed)"], START, START),
            ("margin_past_the_start", "trcd=3", ["--margin", "2", "trcd"],
             ["  kept     5 (tightest passing 4, margin 2: no looser than the start value)"],
             START, START),
            ("start_within_the_margin_of_the_top", "", ["--margin", "2", "cas"],
             ["  2        passed", "  kept     3 (tightest passing 2, margin 2)"], cas3, cas3),
        ]
        for name, chips, words, lines, start, kept in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = self.board(chips, tmp)
                with open(board.config, "w") as f:
                    f.write(f"# passed memtester on the bench\n{start}\n")
                status, out, err = board.run([board.search, "--check", board.check] + words)
                self.assertEqual((status, err), (0, ""), out)
                for line in lines:
                    self.assertIn(f"\n{line}\n", out)
                self.assertEqual(board.known_good(), kept)
                self.assertIn(f"\nkept: {kept}\n", out)

    def test_progress_before_each_check(self):
        """One line before each check: the trial's number, the most there
        can be, the field and value, the time so far and what is left; at
        the end, where the set was saved, that the next boot applies it, and
        a longer check."""
        board = self.board("trcd=2")
        check = f"echo checking >&2; {board.check}"
        proc = subprocess.run([board.search, "--check", check, "trcd"], cwd=self.tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        lines = proc.stdout.splitlines()
        before = [lines[n - 1] for n, line in enumerate(lines) if line == "checking"]
        time = r"\(\d+ s so far, up to about \d+ s left\)"
        self.assertEqual(len(before), 5, proc.stdout)
        self.assertEqual(before[0], "the check's first run, on the known-good set: no trial before "
                                    "it passes")
        for got, want in zip(before[1:], ["trial 1 of at most 5: trcd 4",
                                          "trial 2 of at most 5: trcd 3",
                                          "trial 3 of at most 5: trcd 2",
                                          "trial 4 of at most 4: all kept"]):
            self.assertRegex(got, "^" + re.escape(want) + " " + time + "$")
        self.assertEqual(lines[-2:], [
            f"saved in {board.config}, which the next boot applies; the registers hold it now",
            "for a longer check of it before relying on it: the check with more loops or a "
            f"longer run ({check})"])
        # The default check: ten loops where a trial ran one.
        board = self.board("trcd=2", tempfile.mkdtemp(dir=self.tmp))
        status, out, err = board.run([board.search, "trcd"])
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out.splitlines()[-1],
                         r"^for a longer check of it before relying on it: "
                         + re.escape(board.default_check) + r" --size [1-9]\d*K --loops 10$")

    def test_dry_run(self):
        """--dry-run prints the fields and at most how many trials each,
        and touches nothing: the board file, the known-good file and the
        state folder stay as they were, byte for byte, and no check runs."""
        # A search before the dry run fails its first step, and keeps the start.
        cases = [
            ("no_state_folder", [], "a check is ended after ten times its first run's time, at "
                                    "least 1 min (--timeout)"),
            ("a_search_before", ["--timeout", "90"], "a check is ended after 1 min 30 s "
                                                     "(--timeout)"),
        ]
        for name, words, limit in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = self.board("trcd=4", tmp)
                if name == "a_search_before":
                    status, out, err = board.run([board.search, "--check", board.check, "trcd"])
                    self.assertEqual(status, 0, out + err)
                ran = os.path.join(tmp, "ran")
                check = f": >{ran}"
                before = [snapshot(p) for p in (board.node, board.config, board.state)]
                with open(board.calls) if os.path.exists(board.calls) else open(os.devnull) as f:
                    calls = len(f.read().splitlines())
                status, out, err = board.run([board.search, "--dry-run", "--check", check]
                                             + words + ["trcd", "cas", "cpuclk"])
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(out, "sdramtune-search: a dry run: nothing is applied, checked "
                                      "or written\n"
                                      f"check: {check}\n"
                                      f"from: {START}\n"
                                      "trcd: from 5, at most 4 trials\n"
                                      "cas: from 2, already at its range's end: no trial\n"
                                      "cpuclk: from 200, at most 57 trials\n"
                                      "all fields kept: 1 trial\n"
                                      "at most 62 trials, each one run of the check, after its "
                                      "first run on the known-good set\n"
                                      "time: not estimated, as the check was not run; a search "
                                      "times its first run, and estimates from that\n"
                                      f"{limit}\n")
                self.assertEqual([snapshot(p) for p in (board.node, board.config, board.state)],
                                 before)
                self.assertFalse(os.path.exists(ran), "the check ran")
                with open(board.calls) as f:
                    self.assertEqual([c for c in f.read().splitlines()[calls:]
                                      if c != "--help" and not c.startswith("--show")], [])


def main():
    return suite.main(suite.parser(__doc__), setup=search_board.staged)


if __name__ == "__main__":
    sys.exit(main())
