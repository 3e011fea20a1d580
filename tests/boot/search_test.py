# SPDX-License-Identifier: MIT
"""sdramtune-search and the init script on a simulated board with chips.

  python3 -m tests search --build DIR [unittest's arguments]

On the search suites' board (tests/lib/search_board.py): the installed
board scripts with the test's paths, the host build of the tool under
qemu's user-mode emulator, the controller plugin's chips, a hang standing
as a reset. The models' searches through their hangs, a search stopped or
terminated at each step, the default check and its absence, refusals,
damaged plans, the state folder full, the restores the tool refuses, a
reset once a trial's outcome is logged, the registers after each run of
the tool, chips whose controller refuses a trial (the tool warns), chips
that fail the kept set checked whole, a closed output, the registers or
the known-good file changed during a search; and the search's --help against the tool's fields, its man page,
README and its completion.

Each case is a method; `python3 -m tests search --build B
SearchTest.test_unattended_search` runs one.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import simboard
from simboard import CLOCK, REG0, REG1
from tests.lib import man_pages, search_board, suite
from tests.lib.chips import BOOT_WORDS, FIELDS, MODELS, WARMING, words
from tests.lib.installed import INSTALLED, write_script
from tests.lib.readme import readme_section
from tests.lib.search_board import KNOWN_GOOD, Board, after_first_run, small_state, with_pid

README = os.path.join(simboard.ROOT, "README.md")


def regs(window, offsets):
    return {o: simboard.word(window, o) for o in offsets}


class SearchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="search_test.")
        self.addCleanup(shutil.rmtree, self.tmp)

    def board(self, chips, known_good=KNOWN_GOOD, default_check=True):
        board = Board(self.tmp, chips, default_check)
        if known_good is not None:
            with open(board.config, "w") as f:
                f.write(known_good)
        return board

    def boards(self, count, chips):
        """count boards, each in a folder of its own, made one after the
        other before any runs: a script that one thread is still writing
        would be held open in a child that another thread forks, and its
        exec would fail with "Text file busy"."""
        return [Board(tempfile.mkdtemp(dir=self.tmp), chips) for _ in range(count)]

    def unattended(self, chips, fields, trials, kept, kept_regs=None):
        board = self.board(",".join(chips))
        status, out, err = board.run([board.search, "--check", board.check, "--margin", "1",
                                      "--unattended"] + fields)
        boots = 0
        if any(o == "hung" for _, _, o in trials):
            self.assertEqual(status, -9, f"the search did not hang:\n{out}{err}")
        # The init script ends before the search it resumes: that one's
        # output tells, and the plan's staying.
        while os.path.exists(os.path.join(board.state, "search")):
            self.assertLess(boots, 5, f"the search does not end:\n{out}{err}")
            status, out, err = board.boot()
            boots += 1
            self.assertIn("logged as hung", err)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(board.trials(), trials)
        self.assertEqual(board.known_good(), kept)
        self.assertIn(f"kept: {kept}", out)
        # The trial that the board restarted in is never applied again.
        runs = board.applied_after_boots()
        for boot in range(1, boots + 1):
            hung = [call for b, call in runs if b == boot - 1][-1]
            self.assertNotIn(hung, [call for b, call in runs if b >= boot])
        # The next boot applies exactly the kept set.
        status, out, err = board.boot()
        self.assertEqual((status, err), (0, ""))
        if kept_regs:
            self.assertEqual(regs(board.window(), kept_regs), kept_regs)
        return board, boots

    def test_unattended_search(self):
        """Each model's limits less the margin, through its hangs."""
        for m in MODELS:
            with self.subTest(m["name"]):
                _, boots = self.unattended(m["chips"], FIELDS, m["trials"], m["kept"], m["regs"])
                self.assertEqual(boots, sum(o == "hung" for _, _, o in m["trials"]))
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp)

    def test_stopped_between_steps(self):
        """Stopped at each sync of a search outside its trials: the
        known-good file is whole, and the search resumes to the answer."""
        chips, fields = ["trcd=2", "cpuclk=0x4A"], ["trcd", "cpuclk"]
        whole = self.unattended(chips, fields, [
            ("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "failed"),
            ("cpuclk", "202", "passed"), ("cpuclk", "204", "failed"), ("all", "kept", "passed")],
            "--cas 2 --trc 6 --tras 7 --twr 8 --tmrd 2 --trfc 3 --trp 4 --trcd 4 --cpuclk 200")[0]
        answer, trials = whole.known_good(), len(whole.trials())
        with open(os.path.join(self.tmp, "syncs")) as f:
            syncs = int(f.read())
        shutil.rmtree(self.tmp)
        os.mkdir(self.tmp)

        stopped = []

        def stopped_at(n, board):
            with open(board.config, "w") as f:
                f.write(KNOWN_GOOD)
            with open(board.kill_at, "w") as f:
                f.write(f"{n}\n")
            status, out, err = board.run([board.search, "--check", board.check,
                                          "--unattended"] + fields)
            os.remove(board.kill_at)
            stopped.append(status == -9)
            problems = []
            words = board.known_good()
            if words not in (BOOT_WORDS + " --cpuclk 200", answer):
                problems.append(f"known-good file not whole: {words!r}")
            if status == -9:
                status, out, err = board.boot()
                if "logged as hung" in err:
                    problems.append(f"a trial was under way: {err}")
            if not os.path.exists(os.path.join(board.state, "search")) and status == 0 \
                    and board.known_good() != answer:
                # Stopped before its plan was written: it never began.
                status, out, err = board.run([board.search, "--check", board.check]
                                             + fields)
            if (status, board.known_good()) != (0, answer):
                problems.append(f"ended {status} with {board.known_good()!r}:\n{out}{err}")
            return problems

        boards = self.boards(syncs, ",".join(chips))
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for n, problems in zip(range(1, syncs + 1),
                                   pool.map(stopped_at, range(1, syncs + 1), boards)):
                with self.subTest(stopped_at_sync=n):
                    self.assertEqual(problems, [])
        # Every step between two trials, the save's included.
        self.assertGreaterEqual(sum(stopped), trials, f"{sum(stopped)} stops of {syncs} syncs")

    def test_default_check(self):
        """Without --check, each trial runs the installed sdramtune-check
        over half of the free memory, one loop, which the log and the kept
        file name."""
        board = self.board("trcd=2")
        status, out, err = board.run([board.search, "trcd"])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(board.trials(), [("trcd", "4", "passed"), ("trcd", "3", "passed"),
                                          ("trcd", "2", "failed"), ("all", "kept", "passed")])
        check = re.search(r"^check: (.*)$", out, re.M)
        self.assertIsNotNone(check, out)
        self.assertRegex(check.group(1),
                         rf"^{re.escape(board.default_check)} --size [1-9][0-9]*K --loops 1$")
        with open(board.check_calls) as f:
            self.assertEqual(f.read().splitlines(),
                             # The first run on the known-good set, then each trial.
                             [check.group(1).split(" ", 1)[1]] * (len(board.trials()) + 1))
        with open(os.path.join(board.state, "log")) as f:
            self.assertEqual([line.split(" | ")[2] for line in f.read().splitlines()],
                             [check.group(1)] * len(board.trials()))
        with open(board.config) as f:
            self.assertIn(f"; check: {check.group(1)}; margin 1\n", f.read())
        # README and the man page give the default as it runs, installed.
        installed = re.escape(INSTALLED["TOOL"] + "-check") + r" --size (\d+K|NK) --loops 1"
        self.assertRegex(readme_section(README, "## Search for the tightest timings"),
                         rf"`{installed}`")
        page = man_pages.render(os.path.join(search_board.PREFIX, "share", "man", "man8",
                                             "sdramtune-search.8"))
        self.assertRegex(page.stdout, rf"\n +{installed}\n")

    def test_default_check_missing(self):
        """Without --check and without the installed check: refused before
        anything is written, naming the check and --check."""
        board = self.board("trcd=2", default_check=False)
        status, out, err = board.run([board.search, "trcd"])
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"sdramtune-search: needs {board.default_check}, which the release "
                              'installs, or --check COMMAND (such as --check "memtester 64M 1")\n')
        self.assertFalse(os.path.exists(os.path.join(board.state, "search")))
        self.assertFalse(os.path.exists(os.path.join(board.state, "log")))
        self.assertEqual(board.applied_after_boots(), [])

    def test_refusals(self):
        board = self.board("trcd=1")
        search = [board.search, "--check", board.check, "trcd"]
        cases = [
            ("a field twice", [board.search, "trcd", "trcd"], 2, "sdramtune-search: trcd twice\n"),
            ("no such field", [board.search, "speed"], 2, "sdramtune-search: no field speed\n"),
        ]
        for name, command, status, err in cases:
            with self.subTest(name):
                got = board.run(command)
                self.assertEqual(got[0], status)
                self.assertTrue(got[2].startswith(err), got[2])
        # A trial pending: refused, and nothing applied.
        os.makedirs(board.state, mode=0o700)
        with open(os.path.join(board.state, "trial"), "w") as f:
            f.write(f"trcd 4\n{BOOT_WORDS.replace('trcd 5', 'trcd 4')} --cpuclk 200\n")
        got = board.run(search)
        self.assertEqual(got[0], 1)
        self.assertIn("a trial is pending", got[2])
        # The boot logs it as hung, and applies the known-good set.
        status, out, err = board.boot()
        self.assertEqual(status, 0, err)
        self.assertIn("the board restarted during the trial trcd 4", err)
        self.assertEqual(board.applied_after_boots(), [(1, BOOT_WORDS + " --cpuclk 200")])
        # A plan that no search wrote (a reset can leave a file system
        # holding anything): refused before any trial, and --abandon drops it.
        with open(os.path.join(board.state, "search"), "w") as f:
            f.write("fields trcd\ncheck true\nmargin 1x\nunattended no\n"
                    f"start {BOOT_WORDS}\nsince 0\n")
        got = board.run([board.search, "--resume"])
        self.assertEqual(got[0], 1)
        self.assertIn("is not a plan of a search", got[2])
        self.assertEqual(board.run([board.search, "--abandon"])[0], 0)
        self.assertFalse(os.path.exists(os.path.join(board.state, "search")))
        # A second search while one runs its check: refused. A signal then
        # ends the first with the last passing set back and the trial's
        # record gone, so that --resume runs the trial again.
        fifo = os.path.join(board.tmp, "held")
        os.mkfifo(fifo)
        first = subprocess.Popen([board.search, "--check", after_first_run(self.tmp, f"cat {fifo}"),
                                  "trcd"], cwd=board.tmp, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        with open(fifo, "w"):  # holds the first search in its check
            got = board.run(search)
            self.assertEqual(got[0], 1)
            self.assertIn("another search is running", got[2])
            self.assertTrue(os.path.exists(os.path.join(board.state, "trial")))
            first.terminate()
            _, err = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 143, err)
        self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
        self.assertEqual(board.applied_after_boots()[-2:],
                         [(1, BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200"),
                          (1, BOOT_WORDS + " --cpuclk 200")])
        # No lock of the ended search holds off the next: --abandon runs.
        got = board.run([board.search, "--abandon"])
        self.assertEqual(got[0], 0, got[2])

    def test_damaged_plans(self):
        """A plan that no search wrote, a line or a byte of it changed, is
        refused before any register is touched, naming --abandon; the plan
        as a search writes it goes on to the answer."""
        start = f"start {BOOT_WORDS} --cpuclk 200"
        written = ["fields trcd cpuclk", "check {check}", "margin 1", "unattended no", start,
                   "since 0", "first 0", "timeout default"]
        shape = ("its lines are not fields, check, margin, unattended, start, since, first and "
                 "timeout, each once")

        def changed(key, line):
            return [line if each.split(" ")[0] == key else each for each in written]

        cases = [(f"without_{line.split()[0]}", written[:n] + written[n + 1:], shape)
                 for n, line in enumerate(written)]
        cases += [
            ("a_check_of_two_lines", written[:2] + ["check true"] + written[2:], shape),
            ("check_true_and_no_start", [line for line in changed("check", "check true")
                                         if not line.startswith("start ")], shape),
            ("a_line_no_search_writes", written + ["run sh"], shape),
            ("a_line_no_search_writes_for_check", changed("check", "run sh"), shape),
            ("a_margin_twice_and_no_check", changed("check", "margin 1"), shape),
            ("a_start_twice_and_no_check", changed("check", start), shape),
            ("a_check_with_no_value", changed("check", "check "), shape),
            ("no_field", changed("fields", "fields  "), "it names no field"),
            ("a_field_twice", changed("fields", "fields trcd trcd"), "it names trcd twice"),
            ("no_field_of_the_tool", changed("fields", "fields trcd speed"),
             "it names no field of the tool: speed"),
            ("a_margin_not_a_number", changed("margin", "margin 1x"),
             "its margin is no number of steps"),
            ("a_margin_of_six_digits", changed("margin", "margin 100000"),
             "its margin is no number of steps"),
            ("unattended_neither", changed("unattended", "unattended maybe"),
             "its unattended is neither yes nor no"),
            ("unattended_yes_and_more", changed("unattended", "unattended yes no"),
             "its unattended is neither yes nor no"),
            ("since_past_the_log", changed("since", "since 3"), "its since is no line of {log}"),
            ("since_not_a_number", changed("since", "since x"), "its since is no line of {log}"),
            ("a_first_not_a_number", changed("first", "first 1s"),
             "its first is no number of seconds"),
            ("a_first_with_a_zero_before", changed("first", "first 012"),
             "its first is no number of seconds"),
            ("a_timeout_of_no_seconds", changed("timeout", "timeout 0"),
             "its timeout is neither default nor seconds"),
            ("a_timeout_neither", changed("timeout", "timeout never"),
             "its timeout is neither default nor seconds"),
            ("a_start_without_trcd", changed("start", start.replace(" --trcd 5", "")),
             "its start set lacks --trcd"),
            ("a_start_without_the_clock", changed("start", start.replace(" --cpuclk 200", "")),
             "its start set lacks --cpuclk"),
            ("a_start_naming_no_option", changed("start", start + " --speed 3"),
             "its start set is not the tool's options"),
            ("a_start_out_of_range", changed("start", start.replace("--trcd 5", "--trcd 17")),
             "its start set is not the tool's options"),
            ("a_start_clock_out_of_range", changed("start", start.replace("200", "341")),
             "its start set is not the tool's options"),
            ("a_start_option_without_value", changed("start", start + " --trcd"),
             "its start set is not the tool's options"),
            ("a_start_naming_trcd_twice", changed("start", start + " --trcd 4"),
             "its start set names --trcd twice"),
        ]
        # Each byte of the start line in turn a blank or an x: no such plan
        # is a search's.
        for offset, byte in enumerate(start):
            for new, name in ((" ", "blank"), ("x", "x")):
                if byte != new:
                    cases.append((f"start_byte_{offset}_{name}",
                                  changed("start", start[:offset] + new + start[offset + 1:]),
                                  None))
        cases.append(("as_written", written, "resumes"))

        def resumed(case, board):
            name, lines, reason = case
            with open(board.config, "w") as f:
                f.write(KNOWN_GOOD)
            os.makedirs(board.state, mode=0o700)
            plan = os.path.join(board.state, "search")
            text = "".join(line.format(check=board.check) + "\n" for line in lines)
            with open(plan, "w") as f:
                f.write(text)
            status, out, err = board.run([board.search, "--resume"])
            if reason == "resumes":
                if (status, board.known_good()) != (0, "--cas 2 --trc 6 --tras 7 --twr 8 "
                                                       "--tmrd 2 --trfc 3 --trp 4 --trcd 4 "
                                                       "--cpuclk 200"):
                    return [f"ended {status}:\n{out}{err}"]
                return []
            problems = []
            last = err.splitlines()[-1] if err else ""
            prefix = f"sdramtune-search: {plan} is not a plan of a search: "
            why = reason.format(log=os.path.join(board.state, "log")) if reason else None
            if (status, out) != (1, "") or not last.startswith(prefix) \
                    or not last.endswith("; --abandon drops it") \
                    or (why and last != f"{prefix}{why}; --abandon drops it"):
                problems.append(f"not refused as {why}: {status}\n{out}{err}")
            with open(board.calls) as f:
                if f.read() != "--help\n":
                    problems.append("the registers were read or written")
            if not os.path.exists(plan):
                problems.append("the plan was dropped")
            else:
                with open(plan) as f:
                    if f.read() != text:
                        problems.append("the plan changed")
            if os.path.exists(os.path.join(board.state, "trial")):
                problems.append("a trial was recorded")
            return problems

        boards = self.boards(len(cases), "trcd=2,cpuclk=0x4A")
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for case, problems in zip(cases, pool.map(resumed, cases, boards)):
                with self.subTest(case[0]):
                    self.assertEqual(problems, [])

    def test_terminated_at_each_sync(self):
        """A termination at each sync of a search, its trials' included:
        the search ends with the last passing set back and no record of a
        trial left, so that the next boot logs no trial as hung, and
        --resume goes on to the answer."""
        chips, fields = "trcd=2,cpuclk=0x4A", ["trcd", "cpuclk"]
        answer = "--cas 2 --trc 6 --tras 7 --twr 8 --tmrd 2 --trfc 3 --trp 4 --trcd 4 --cpuclk 200"
        board = self.board(chips)
        status, out, err = board.run([board.search, "--check", board.check] + fields)
        self.assertEqual((status, board.known_good()), (0, answer), out + err)
        with open(os.path.join(self.tmp, "syncs")) as f:
            syncs = int(f.read())
        shutil.rmtree(self.tmp)
        os.mkdir(self.tmp)

        def terminated_at(n, board):
            with open(board.config, "w") as f:
                f.write(KNOWN_GOOD)
            with open(board.term_at, "w") as f:
                f.write(f"{n}\n")
            status, out, err = board.run(with_pid(board, [board.search, "--check",
                                                          board.check] + fields))
            os.remove(board.term_at)
            problems = []
            if (status, err[-66:]) != (143, "sdramtune-search: interrupted; "
                                            "sdramtune-search --resume goes on\n"):
                problems.append(f"not interrupted: {status}\n{out}{err}")
            if os.path.exists(os.path.join(board.state, "trial")):
                problems.append("the record of a trial stays")
            status, out, err = board.boot()
            if status != 0 or "logged as hung" in err:
                problems.append(f"the boot ended {status}:\n{err}")
            if os.path.exists(os.path.join(board.state, "search")):
                status, out, err = board.run([board.search, "--resume"])
            elif board.known_good() != answer:
                # Terminated before its plan was written: it never began.
                status, out, err = board.run([board.search, "--check", board.check] + fields)
            if (status, board.known_good()) != (0, answer):
                problems.append(f"ended {status} with {board.known_good()!r}:\n{out}{err}")
            if os.path.exists(board.config + ".found"):
                problems.append("the kept set was saved beside the known-good file")
            return problems

        boards = self.boards(syncs, chips)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for n, problems in zip(range(1, syncs + 1),
                                   pool.map(terminated_at, range(1, syncs + 1), boards)):
                with self.subTest(terminated_at_sync=n):
                    self.assertEqual(problems, [])

    def test_full_state_folder_at_the_log(self):
        """The outcome cannot be logged, the state folder full: the last
        passing set is put back first and the trial dropped, which the
        message says with what the next boot does; that boot logs nothing
        as hung, and --resume makes the trial again."""
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            self.skipTest("a small file system for the state folder needs root, unshare and "
                          "nsenter")
        board = self.board("trcd=2")
        os.makedirs(board.state, mode=0o700)
        filled, filler = os.path.join(self.tmp, "filled"), os.path.join(board.state, "filler")
        check = os.path.join(self.tmp, "filling-check")
        write_script(check, f"#!/bin/sh\n# The first trial's check fills the state folder's "
                            f"file system.\n[ -e {filled} ] || {{ : >{filled}; dd if=/dev/zero "
                            f"of={filler} bs=4096 2>/dev/null; }}\nexec {board.check}\n")
        with small_state(board):
            status, out, err = board.run([board.search, "--check",
                                          after_first_run(self.tmp, check), "trcd"])
            self.assertEqual(status, 1, out + err)
            self.assertEqual(err.splitlines()[-1],
                             "sdramtune-search: the outcome of the trial trcd 4 could not be "
                             "logged: the last passing set is back, and the trial is dropped: the "
                             f"next boot applies {board.config}, and sdramtune-search --resume "
                             "makes the trial again")
            self.assertEqual(board.applied_after_boots()[-2:],
                             [(0, BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200"),
                              (0, BOOT_WORDS + " --cpuclk 200")])
            self.assertNotIn("trial", board.run(["ls", board.state])[1].split())
            board.run(["rm", filler])
            status, out, err = board.boot()
            self.assertEqual((status, err), (0, "sdramtune: a search is unfinished: "
                                                "sdramtune-search --resume goes on with it\n"))
            status, out, err = board.run([board.search, "--resume"])
            self.assertEqual(status, 0, out + err)
            self.assertEqual(board.known_good(),
                             BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200")
            self.assertEqual(board.run(["cat", os.path.join(board.state, "log")])[1].count("\n"),
                             4, out)

    def test_restore_refused(self):
        """Each restore of the last passing set that the tool refuses (its
        lock another run's) is said plainly, with the set the registers may
        hold and what to do; the record of the trial goes, and the boot
        logs nothing as hung."""
        trial = BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200"
        refused = ("sdramtune: flock(/dev/mem): still locked after 5 s by a run that writes the "
                   "registers (exclusive lock)\n")
        may_hold = (f"the registers may hold the trial trcd 4 ({trial}); restart the board: its "
                    "boot applies {config}\n")
        cases = [
            ("interrupted", "touch {refuse}; cat {fifo}", 143, [],
             refused + "sdramtune-search: interrupted, and the last passing set could not be put "
             "back: " + may_hold),
            ("after_a_failed_apply", None, 1, [],
             refused * 2 + "sdramtune-search: the tool did not apply the trial trcd 4, nor put "
             "the last passing set back: " + may_hold),
            ("after_a_failed_check", "touch {refuse}; false", 1, [("trcd", "4", "failed")],
             refused + "sdramtune-search: the trial trcd 4 failed, and the last passing set "
             "could not be put back: " + may_hold),
        ]
        for name, check, status, trials, err in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = Board(tmp, "trcd=2")
                with open(board.config, "w") as f:
                    f.write(KNOWN_GOOD)
                fifo = os.path.join(board.tmp, "held")
                os.mkfifo(fifo)
                if check is None:
                    open(board.refuse, "w").close()
                search = subprocess.Popen(
                    [board.search, "--check", after_first_run(tmp, (check or board.check).format(
                        refuse=board.refuse, fifo=fifo)), "trcd"],
                    cwd=board.tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                    start_new_session=True)
                if "{fifo}" in (check or ""):
                    with open(fifo, "w"):  # holds the search in its check
                        search.terminate()
                got = search.communicate(timeout=120)[1]
                self.assertEqual((search.returncode, got),
                                 (status, err.format(config=board.config)))
                # The trial, then the restore, each run of the tool.
                self.assertEqual(board.applied_after_boots()[-2:],
                                 [(0, trial), (0, BOOT_WORDS + " --cpuclk 200")])
                log = os.path.join(board.state, "log")
                self.assertEqual(board.trials() if os.path.exists(log) else [], trials)
                self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
                os.remove(board.refuse)
                status, out, err = board.boot()
                self.assertEqual(status, 0, err)
                self.assertNotIn("logged as hung", err)

    def test_reset_at_the_end_of_a_trial(self):
        """A reset once a trial's outcome is logged, its record still there
        or just removed: the next boot logs no trial as hung and says
        nothing of one, the log holds the outcome once, and --resume goes on
        to the answer, each trial logged once."""
        cases = [
            ("passed_before_the_record_goes", "trcd 4", "grep -qx 'trcd 4' {trial}",
             [("trcd", "4", "passed")]),
            ("passed_after_the_record_went", "trcd 4", "[ ! -e {trial} ]",
             [("trcd", "4", "passed")]),
            ("failed_before_the_record_goes", "trcd 2", "grep -qx 'trcd 2' {trial}",
             [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "failed")]),
            ("failed_after_the_record_went", "trcd 2", "[ ! -e {trial} ]",
             [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "failed")]),
        ]
        for name, logged, record, trials in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = Board(tmp, "trcd=2")
                with open(board.config, "w") as f:
                    f.write(KNOWN_GOOD)
                # The board stops at the first sync at which the log holds
                # the outcome, the record as the case says.
                with open(board.reset_if, "w") as f:
                    f.write(record.format(trial=os.path.join(board.state, "trial"))
                            + f" && grep -q ' {logged} | ' {os.path.join(board.state, 'log')}\n")
                status, out, err = board.run([board.search, "--check", board.check, "trcd"])
                self.assertEqual(status, -9, f"the board was not reset:\n{out}{err}")
                status, out, err = board.boot()
                self.assertEqual((status, err), (0, "sdramtune: a search is unfinished: "
                                                    "sdramtune-search --resume goes on with it\n"))
                self.assertEqual(board.trials(), trials)
                self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
                status, out, err = board.run([board.search, "--resume"])
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(board.trials(), [
                    ("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "failed"),
                    ("all", "kept", "passed")])
                self.assertEqual(board.known_good(),
                                 BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200")

    def test_registers_after_each_run(self):
        """The registers as each run of the tool leaves them, read back from
        the board: each trial's set, and after a failed check the last
        passing set, put back before the next trial."""
        board = self.board("trcd=2,trp=2")
        status, out, err = board.run([board.search, "--check", board.check, "trcd", "trp"])
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(board.trials(), [
            ("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "failed"),
            ("trp", "3", "passed"), ("trp", "2", "failed"), ("all", "kept", "passed")])
        start = BOOT_WORDS + " --cpuclk 200"

        def timings(trcd, trp):
            return start.replace("trp 4", f"trp {trp}").replace("trcd 5", f"trcd {trcd}")

        # The fields taken, the apply bit clear; tRCD's field the low nibble
        # of timing_reg0, tRP's the next; 200 MHz's divider byte 0x49.
        self.assertEqual(board.registers_after_writes(), [
            (timings(4, 4), {REG0: 0x1233, REG1: 0x0567, CLOCK: 0x4904}),
            (timings(3, 4), {REG0: 0x1232, REG1: 0x0567, CLOCK: 0x4904}),
            (timings(2, 4), {REG0: 0x1231, REG1: 0x0567, CLOCK: 0x4904}),
            # tRCD 2 failed: tRCD 3 back.
            (timings(3, 4), {REG0: 0x1232, REG1: 0x0567, CLOCK: 0x4904}),
            # tRCD kept at 4, a step back from 3.
            (timings(4, 3), {REG0: 0x1223, REG1: 0x0567, CLOCK: 0x4904}),
            (timings(4, 2), {REG0: 0x1213, REG1: 0x0567, CLOCK: 0x4904}),
            # tRP 2 failed: tRP 3 back.
            (timings(4, 3), {REG0: 0x1223, REG1: 0x0567, CLOCK: 0x4904}),
            # The kept set, checked whole: tRP kept at 4.
            (timings(4, 4), {REG0: 0x1233, REG1: 0x0567, CLOCK: 0x4904}),
        ])
        self.assertEqual(board.known_good(), timings(4, 4))

    def test_tool_warns(self):
        """Chips whose controller never takes a trial's timings (the apply
        bit stays set): the tool warns, status 0, and the search takes the
        warning as a failed apply. It puts the last passing set back, which
        the registers then hold, logs nothing of the trial, drops its
        record, and ends with status 1, saying so; a restore that warns too
        is said with what the registers may hold."""
        start = BOOT_WORDS + " --cpuclk 200"
        warning = "warning: the memory controller did not confirm the new timings\n"
        may_hold = ("the registers may hold the trial trcd 4 ({trial4}); restart the board: its "
                    "boot applies {config}\n")
        cases = [
            # The controller refuses tRCD 3 (field 2) and tighter.
            ("the_trial", "stuck=trcd:2", [("trcd", "4", "passed")],
             warning + "sdramtune-search: the tool did not apply the trial trcd 3 ({trial3}); "
             "the last passing set is back\n",
             [(start.replace("trcd 5", "trcd 4"), {REG0: 0x1233, REG1: 0x0567, CLOCK: 0x4904}),
              (start.replace("trcd 5", "trcd 3"), {REG0: 0x1232, REG1: 0x8567, CLOCK: 0x4904}),
              (start.replace("trcd 5", "trcd 4"), {REG0: 0x1233, REG1: 0x0567, CLOCK: 0x4904})]),
            # It refuses the start's tRCD 5 (field 4) too, which the boot
            # loader left it holding.
            ("the_trial_and_the_restore", "stuck=trcd:4", [],
             warning * 2 + "sdramtune-search: the tool did not apply the trial trcd 4, nor put "
             "the last passing set back: " + may_hold,
             [(start.replace("trcd 5", "trcd 4"), {REG0: 0x1233, REG1: 0x8567, CLOCK: 0x4904}),
              (start, {REG0: 0x1234, REG1: 0x8567, CLOCK: 0x4904})]),
        ]
        for name, chips, trials, message, writes in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = Board(tmp, chips)
                with open(board.config, "w") as f:
                    f.write(KNOWN_GOOD)
                status, out, err = board.run([board.search, "--check", board.check, "trcd"])
                self.assertEqual((status, err), (1, message.format(
                    trial3=start.replace("trcd 5", "trcd 3"),
                    trial4=start.replace("trcd 5", "trcd 4"), config=board.config)), out)
                self.assertEqual(board.registers_after_writes(), writes)
                log = os.path.join(board.state, "log")
                self.assertEqual(board.trials() if os.path.exists(log) else [], trials)
                self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
                self.assertEqual(board.known_good(), start)
                # The next boot logs nothing as hung, and applies the start.
                status, out, err = board.boot()
                self.assertEqual(status, 0, err)
                self.assertNotIn("hung", err)
                self.assertEqual(board.applied_after_boots()[-1], (1, start))

    def test_kept_set_fails_whole(self):
        """Chips that pass each field's trials and fail the kept set checked
        whole: the search logs that check failed, puts the start set back,
        which the registers then hold, leaves the known-good file as it was
        and ends with status 1, saying so. The search is over, as every
        trial is decided: the next boot applies the start and says nothing
        of a search, and a new search may start."""
        m = WARMING
        board = self.board(",".join(m["chips"]))
        status, out, err = board.run([board.search, "--check", board.check, "--margin", "0",
                                      "trcd", "trp"])
        self.assertEqual((status, err), (1, "sdramtune-search: the kept set failed the check "
                                            f"(failed); {board.config} stays as it was, and the "
                                            "search is over\n"), out)
        self.assertIn("\nall fields kept: failed\n", out)
        self.assertEqual(board.trials(), m["trials"])
        start = BOOT_WORDS + " --cpuclk 200"
        kept = start.replace("trp 4", "trp 2").replace("trcd 5", "trcd 2")
        self.assertEqual(board.registers_after_writes()[-2:], [
            (kept, {REG0: 0x1211, REG1: 0x0567, CLOCK: 0x4904}), (start, m["regs"])])
        self.assertEqual(board.known_good(), m["kept"])
        with open(board.config) as f:
            self.assertEqual(f.read(), KNOWN_GOOD)
        self.assertFalse(os.path.exists(board.config + ".found"))
        self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
        self.assertFalse(os.path.exists(os.path.join(board.state, "search")))
        status, out, err = board.boot()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(board.applied_after_boots()[-1], (1, start))
        self.assertEqual(regs(board.window(), m["regs"]), m["regs"])
        status, out, err = board.run([board.search, "--check", board.check, "--margin", "1",
                                      "trcd"])
        self.assertEqual((status, err), (0, ""), out)

    def test_closed_output(self):
        """The search's output closed, as under head: it ends as a
        termination does, with a message, status 141, the last passing set
        on the registers and no record left; --resume, which a lock left
        held would refuse, goes on."""
        board = self.board("trcd=2")
        fifo = os.path.join(board.tmp, "held")
        os.mkfifo(fifo)
        check = after_first_run(self.tmp, f"cat {fifo}")
        search = subprocess.Popen([board.search, "--check", check, "trcd"], cwd=board.tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  start_new_session=True)
        with open(fifo, "w"):  # the search in its first check, its first lines written
            head = [search.stdout.readline() for _ in range(2)]
            search.stdout.close()
        # The first check passes, and the search's next line finds no reader.
        err = search.communicate(timeout=60)[1]
        self.assertEqual(head, [f"check: {check}\n", f"from: {BOOT_WORDS} --cpuclk 200\n"])
        self.assertEqual(search.returncode, 141, err)
        self.assertTrue(err.endswith("\nsdramtune-search: interrupted; sdramtune-search --resume "
                                     "goes on\n"), err)
        self.assertEqual(board.applied_after_boots()[-1],
                         (0, BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200"))
        self.assertEqual(board.trials(), [("trcd", "4", "passed")])
        self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
        with open(os.path.join(board.state, "search")) as f:
            plan = f.read().replace(f"check {check}\n", f"check {board.check}\n")
        with open(os.path.join(board.state, "search"), "w") as f:
            f.write(plan)
        status, out, err = board.run([board.search, "--resume"])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(board.trials(), [("trcd", "4", "passed"), ("trcd", "3", "passed"),
                                          ("trcd", "2", "failed"), ("all", "kept", "passed")])

    def test_registers_changed_during_the_check(self):
        """Another run of the tool applies a set during the check: the trial
        fails, whatever the check's status, and the message says why."""
        board = self.board("trcd=2")
        changed = os.path.join(self.tmp, "changed")
        tool = os.path.join(self.tmp, "stubs", "sdramtune")
        status, out, err = board.run([board.search, "--check", after_first_run(
            self.tmp, f"[ -e {changed} ] || {{ : >{changed}; {tool} --trcd 7; }}"), "trcd"])
        self.assertEqual((status, err), (0, "sdramtune-search: the registers changed during the "
                                            "check of the trial trcd 4: it fails\n"), out)
        self.assertEqual(board.trials(), [("trcd", "4", "failed"), ("all", "kept", "passed")])
        # The first step failed: the start value stays, no looser.
        self.assertEqual(board.known_good(), BOOT_WORDS + " --cpuclk 200")

    def test_known_good_file_edited_during_the_search(self):
        """The known-good file edited during a search stays as it is: the
        kept set is saved beside it, and a message says where."""
        board = self.board("trcd=2")
        edited = f"# mine\n{BOOT_WORDS.replace('trcd 5', 'trcd 6')}\n--cpuclk 200\n"
        edit = os.path.join(self.tmp, "edit")
        with open(edit, "w") as f:
            f.write(edited)
        status, out, err = board.run([board.search, "--check",
                                      f"cp {edit} {board.config} && {board.check}", "trcd"])
        self.assertEqual((status, err), (0, f"sdramtune-search: {board.config} changed during the "
                                            "search, and stays as it is: the kept set is saved in "
                                            f"{board.config}.found; copy it over {board.config} "
                                            "for the boot to apply it\n"), out)
        with open(board.config) as f:
            self.assertEqual(f.read(), edited)
        with open(board.config + ".found") as f:
            self.assertEqual(words(f.read()),
                             BOOT_WORDS.replace("trcd 5", "trcd 4") + " --cpuclk 200")
        # README and the man page's FILES name the file beside it.
        with open(os.path.join(simboard.ROOT, "README.md")) as f:
            self.assertIn("`/etc/sdramtune.found`", f.read())
        page = man_pages.render(os.path.join(search_board.PREFIX, "share", "man", "man8",
                                             "sdramtune-search.8"))
        files = page.stdout[page.stdout.index("\nFILES\n"):page.stdout.index("\nWARNING\n")]
        self.assertIn("\n       /etc/sdramtune.found\n", files)


class DocsTest(unittest.TestCase):
    """The search's own --help, and the copies of it that docs and the
    completion keep."""

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="search_test.")
        self.addCleanup(shutil.rmtree, tmp)
        self.board = Board(tmp, "")
        proc = subprocess.run([self.board.search, "--help"], capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.usage = proc.stdout

    def test_fields_are_the_tools_options(self):
        with open(os.path.join(simboard.ROOT, "tests", "expected", "help")) as f:
            options = [line.split()[0][2:] for line in f if line.startswith("  --")
                       and " X " in line]
        self.assertEqual(self.usage.splitlines()[-1], "FIELD: " + " ".join(options) + " ")
        # The test chips model every field, or a model that names one is refused.
        with open(os.path.join(simboard.ROOT, "tests", "system", "controller.c")) as f:
            chips = re.findall(r'^\t\{"(\w+)",', f.read(), re.M)
        self.assertEqual(sorted(chips), sorted(options),
                         "tests/system/controller.c: give chips[] one row per field")

    def test_every_word_documented(self):
        words = sorted(set(re.findall(r"--[a-z]+(?:-[a-z]+)*", self.usage)))
        self.assertEqual(words, ["--abandon", "--check", "--dry-run", "--help", "--margin",
                                 "--resume", "--status", "--stop", "--timeout", "--unattended",
                                 "--undo"])
        page = man_pages.render(os.path.join(search_board.PREFIX, "share", "man", "man8",
                                             "sdramtune-search.8"))
        self.assertEqual(page.stderr, "")
        options = page.stdout[page.stdout.index("OPTIONS"):page.stdout.index("EXIT STATUS")]
        readme = readme_section(README, "## Search for the tightest timings")
        for word in words:
            with self.subTest(word):
                self.assertRegex(options, rf"\n {{7}}{word}\b")
                if word != "--help":
                    self.assertIn(word, readme)
        # Every line fits 80 columns.
        self.assertEqual([line for line in page.stdout.splitlines() if len(line) > 80], [])

    def test_completion(self):
        script = os.path.join(search_board.PREFIX, "share", "bash-completion", "completions",
                              "sdramtune-search")
        reply = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", 'source "$1"; COMP_WORDS=("$2" --margin 2 t)'
             '; COMP_CWORD=3; _sdramtune_search; printf "%s\\n" "${COMPREPLY[@]}"', "_", script,
             self.board.search], capture_output=True, text=True)
        self.assertEqual(reply.stdout.split(), ["trc", "tras", "twr", "tmrd", "trfc", "trp",
                                                "trcd"])


def main():
    return suite.main(suite.parser(__doc__), setup=search_board.staged)


if __name__ == "__main__":
    sys.exit(main())
