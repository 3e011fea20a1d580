# SPDX-License-Identifier: MIT
"""The words that look after a search: --status, --stop, --undo, a hang-up
of an unattended search's terminal, and the messages of a wrong command
line, on the search suites' board (tests/lib/search_board.py).

  python3 -m tests search-control --build DIR [unittest's arguments]

Each case is a method; `python3 -m tests search-control --build B
ControlTest.test_undo` runs one.
"""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import search_board, suite
from tests.lib.chips import BOOT_WORDS
from tests.lib.installed import INSTALLED, NOBODY, test_copy, write_script
from tests.lib.search_board import KNOWN_GOOD, Board

START = BOOT_WORDS + " --cpuclk 200"
TRCD4 = START.replace("trcd 5", "trcd 4")
HINT = "sdramtune-search: sdramtune-search --help describes each option and field\n"

# The check: its runs counted in the file runs; the run numbered in hold
# waits until the file go exists, having made the file held; then the
# board's check gives the verdict.
HOLDING_CHECK = """\
#!/bin/sh
n=$(($(cat {runs} 2>/dev/null || echo 0) + 1))
echo $n >{runs}
if [ "$n" = {hold} ]; then
    : >{held}
    while [ ! -e {go} ]; do sleep 0.1; done
fi
exec {check}
"""


def snapshot(board):
    """Every file of the state folder and the known-good file, with its
    bytes and times, and the tool's runs that wrote."""
    files = {}
    for top, _, names in os.walk(board.state):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                files[path] = (f.read(), os.stat(path).st_mtime_ns)
    with open(board.config, "rb") as f:
        files[board.config] = (f.read(), os.stat(board.config).st_mtime_ns)
    return files, board.applied_after_boots()


class ControlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="search_control_test.")
        self.addCleanup(shutil.rmtree, self.tmp)

    def board(self, chips="trcd=2"):
        board = Board(self.tmp, chips)
        with open(board.config, "w") as f:
            f.write(KNOWN_GOOD)
        return board

    def holding_check(self, board, hold):
        """A check whose run numbered hold waits for release(); the first
        run is the search's own on the known-good set."""
        self.held, self.go = os.path.join(self.tmp, "held"), os.path.join(self.tmp, "go")
        path = os.path.join(self.tmp, "holding-check")
        write_script(path, HOLDING_CHECK.format(runs=os.path.join(self.tmp, "runs"), hold=hold,
                                                held=self.held, go=self.go, check=board.check))
        return path

    def wait_held(self, search):
        """Until the check holds, or the search has ended."""
        while not os.path.exists(self.held):
            self.assertIsNone(search.poll(), "the search ended before its check held")
            select.select([], [], [], 0.1)

    def release(self):
        open(self.go, "w").close()

    def status(self, board):
        return board.run([board.search, "--status"])

    def test_status_while_running_then_stop_and_resume(self):
        """--status of a search in its first trial's check: its process,
        plan, trial, the trials so far and the next boot, with nothing
        written or applied; --stop ends it as an interrupt does, the plan
        kept; --resume goes on to the answer."""
        board = self.board()
        check = self.holding_check(board, 2)
        search = subprocess.Popen([board.search, "--check", check, "trcd"], cwd=self.tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  start_new_session=True)
        self.addCleanup(lambda: search.poll() is not None or search.kill())
        self.wait_held(search)
        before = snapshot(board)
        status, out, err = self.status(board)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, f"a search is running (process {search.pid})\n"
                              "an unfinished search of trcd:\n"
                              f"  check: {check}\n"
                              "  margin: 1\n"
                              "  unattended: no\n"
                              f"  from: {START}\n"
                              f"the trial under way: trcd 4 ({TRCD4})\n"
                              f"the trials so far ({board.state}/log):\n"
                              "  none yet\n"
                              f"the next boot applies {board.config} ({START}), logs the trial "
                              "trcd 4 as hung and never applies it, and says that "
                              "sdramtune-search --resume goes on with the search\n")
        self.assertEqual(snapshot(board), before)

        status, out, err = board.run([board.search, "--stop"])
        self.assertEqual((status, out, err),
                         (0, f"sdramtune-search: the search (process {search.pid}) has stopped, "
                             "the last passing set back: sdramtune-search --resume goes on with "
                             "it\n", ""))
        search_err = search.communicate(timeout=60)[1]
        self.assertEqual(search.returncode, 143, search_err)
        self.assertTrue(search_err.endswith(
            "sdramtune-search: interrupted; sdramtune-search --resume goes on\n"), search_err)
        # The trial, then the known-good set back; no trial pending, none logged.
        self.assertEqual(board.applied_after_boots()[-2:], [(0, TRCD4), (0, START)])
        self.assertFalse(os.path.exists(os.path.join(board.state, "trial")))
        self.assertFalse(os.path.exists(os.path.join(board.state, "log")))
        status, out, err = self.status(board)
        self.assertEqual(out.splitlines()[0], "no search is running")

        self.release()
        status, out, err = board.run([board.search, "--resume"])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(board.trials(), [("trcd", "4", "passed"), ("trcd", "3", "passed"),
                                          ("trcd", "2", "failed"), ("all", "kept", "passed")])
        self.assertEqual(board.known_good(), TRCD4)
        status, out, err = board.run([board.search, "--stop"])
        self.assertEqual((status, out, err), (1, "", "sdramtune-search: no search is running\n"))

    def test_status_after_a_hang(self):
        """A reset in a trial of an unattended search: --status tells the
        trial pending, the trials so far, that the next boot logs it as hung
        and goes on, and the output's last lines."""
        board = self.board("trcd=2:0")
        status, out, err = board.run([board.search, "--check", board.check, "--unattended",
                                      "trcd"])
        self.assertEqual(status, -9, out + err)
        status, out, err = self.status(board)
        self.assertEqual((status, err), (0, ""), out)
        trcd2 = START.replace("trcd 5", "trcd 2")
        with open(os.path.join(board.state, "output")) as f:
            output = f.read().splitlines()
        self.assertIn(f"check: {board.check}", output)
        self.assertEqual(out, "no search is running\n"
                              "an unfinished search of trcd:\n"
                              f"  check: {board.check}\n"
                              "  margin: 1\n"
                              "  unattended: yes\n"
                              f"  from: {START}\n"
                              f"a trial is pending: trcd 2 ({trcd2}): the board restarted during "
                              "it\n"
                              f"the trials so far ({board.state}/log):\n"
                              "trcd:\n"
                              "  4        passed\n"
                              "  3        passed\n"
                              f"the next boot applies {board.config} ({START}), logs the trial "
                              "trcd 2 as hung and never applies it, and goes on with the "
                              "unattended search in the background\n"
                              f"the unattended search's output ({board.state}/output), its last "
                              "lines:\n"
                              + "".join(f"  {line}\n" for line in output[-10:]))
        # The boot does what it said, and the search's output goes on in the file.
        status, out, err = board.boot()
        self.assertEqual(status, 0, out + err)
        self.assertIn("logged as hung", err)
        self.assertEqual(board.known_good(), TRCD4)
        status, out, err = self.status(board)
        self.assertEqual(out.splitlines()[:2], ["no search is running", "no search is unfinished"])
        self.assertIn(f"  kept: {TRCD4}\n", out)

    def test_status_of_no_search(self):
        """No state folder: no search has run, and it is not made."""
        board = self.board()
        status, out, err = self.status(board)
        self.assertEqual((status, out, err),
                         (0, f"no search has run: there is no {board.state}\n"
                             f"the next boot applies {board.config} ({START})\n", ""))
        self.assertFalse(os.path.exists(board.state))

    def test_hangup_of_an_unattended_search(self):
        """An unattended search whose terminal, a pty, closes in its first
        trial's check: it goes on to its end, and --status shows its output."""
        board = self.board()
        check = self.holding_check(board, 2)
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.tmp)
                os.execv(board.search, [board.search, "--check", check, "--unattended", "trcd"])
            finally:
                os._exit(127)
        shown = b""
        while not os.path.exists(self.held):
            ready = select.select([master], [], [], 0.1)[0]
            if ready:
                try:
                    shown += os.read(master, 4096)
                except OSError:
                    break
        os.close(master)  # the terminal hangs up
        self.release()
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), 0, shown.decode())
        self.assertIn(b"check: " + check.encode(), shown)
        self.assertEqual(board.known_good(), TRCD4)
        with open(os.path.join(board.state, "output")) as f:
            output = f.read()
        self.assertIn(f"\nkept: {TRCD4}\n", output)
        status, out, err = self.status(board)
        self.assertEqual(status, 0, err)
        tail = out[out.index(f"the unattended search's output ({board.state}/output), its last "
                             "lines:\n"):].splitlines()[1:]
        self.assertEqual(tail, ["  " + line for line in output.splitlines()[-10:]])

    def test_undo(self):
        """--undo puts the known-good file from before the last search back
        whole, through a link too, and applies it."""
        for name, linked in (("file", False), ("link", True)):
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.tmp) as tmp:
                board = Board(tmp, "trcd=2")
                target = board.config
                if linked:
                    target = os.path.join(tmp, "sdramtune.real")
                    os.symlink(target, board.config)
                with open(target, "w") as f:
                    f.write(KNOWN_GOOD)
                status, out, err = board.run([board.search, "--check", board.check, "trcd"])
                self.assertEqual(status, 0, out + err)
                self.assertEqual(board.known_good(), TRCD4)
                status, out, err = board.run([board.search, "--undo"])
                self.assertEqual((status, out, err),
                                 (0, f"sdramtune-search: {board.config} is back as it was before "
                                     f"the last search, and applied: {START}\n", ""))
                with open(target) as f:
                    self.assertEqual(f.read(), KNOWN_GOOD)
                self.assertEqual(os.path.islink(board.config), linked)
                self.assertEqual(board.applied_after_boots()[-1], (0, START))

    def test_undo_refused(self):
        """--undo with nothing kept, while a search runs, and with a trial
        pending: refused, the known-good file as it was."""
        board = self.board()
        status, out, err = board.run([board.search, "--undo"])
        self.assertEqual((status, out, err),
                         (1, "", "sdramtune-search: no known-good file from before a search is "
                                 f"kept ({board.state}/before): nothing to undo\n"))
        check = self.holding_check(board, 2)
        search = subprocess.Popen([board.search, "--check", check, "trcd"], cwd=self.tmp,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.addCleanup(lambda: search.poll() is not None or search.kill())
        self.wait_held(search)
        status, out, err = board.run([board.search, "--undo"])
        self.assertEqual((status, out, err),
                         (1, "", f"sdramtune-search: a search is running (process {search.pid}): "
                                 "sdramtune-search --stop ends it first\n"))
        # The search reset in its trial: the record stays.
        search.kill()
        search.wait()
        status, out, err = board.run([board.search, "--undo"])
        self.assertEqual((status, out, err),
                         (1, "", f"sdramtune-search: a trial is pending in {board.state}/trial: "
                                 f"restart the board; its boot applies {board.config} and logs "
                                 "the trial as hung\n"))
        self.assertEqual(board.known_good(), START)

    def test_messages(self):
        """A wrong command line: the word and why, a line that points at
        --help, status 2, nothing run."""
        board = self.board()
        cases = [
            (["--margin", "two", "trcd"], "--margin two: not a number of steps (0 to 99999)"),
            (["--margin", "100000", "trcd"],
             "--margin 100000: not a number of steps (0 to 99999)"),
            (["trcd", "--margin"], "--margin: needs a number of steps (0 to 99999)"),
            (["--margn", "0", "trcd"], "no option --margn"),
            (["--check"], '--check: needs a COMMAND, such as --check "memtester 64M 1"'),
            (["--timeout", "060", "trcd"], "--timeout 060: not a number of seconds (1 to 999999)"),
            (["--timeout", "1000000", "trcd"],
             "--timeout 1000000: not a number of seconds (1 to 999999)"),
            (["trcd", "--timeout"], "--timeout: needs a number of seconds (1 to 999999)"),
            (["--dry-run"], "no FIELD given: name at least one"),
            (["trdc"], "no field trdc"),
            (["trcd", "trcd"], "trcd twice"),
            ([], "no FIELD given: name at least one"),
            (["--unattended"], "no FIELD given: name at least one"),
            (["--resume", "trcd"], "--resume takes no FIELD: the plan names them"),
            (["--status", "trcd"], "--status takes no FIELD"),
            (["--stop", "trp"], "--stop takes no FIELD"),
            (["--undo", "cas"], "--undo takes no FIELD"),
        ]
        for words, why in cases:
            with self.subTest(words):
                status, out, err = board.run([board.search] + words)
                self.assertEqual((status, out, err), (2, "", f"sdramtune-search: {why}\n" + HINT))
        self.assertFalse(os.path.exists(board.state))
        self.assertEqual(board.applied_after_boots(), [])

    def test_help(self):
        """--help on standard output, status 0: the usage, each option and
        word with what it does, and the fields last."""
        board = self.board()
        status, out, err = board.run([board.search, "--help"])
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "usage: sdramtune-search [--check COMMAND] [--margin N] "
                                   "[--timeout SECONDS] [--unattended] FIELD...")
        for word in ("--check COMMAND", "--margin N", "--unattended", "--resume", "--status",
                     "--stop", "--undo", "--abandon", "--help"):
            with self.subTest(word):
                described = [line for line in lines if line.startswith(f"  {word}  ")]
                self.assertEqual(len(described), 1, out)
                self.assertRegex(described[0], rf"^  {word} +[a-z]")
        self.assertEqual(lines[-1], "FIELD: cas trc tras twr tmrd trfc trp trcd cpuclk ")

    def test_not_root(self):
        """Any other user than root, whose state folder is root's: each
        word that reads or writes it says it must run as root."""
        board = self.board()
        os.mkdir(board.state, 0o700)
        # The user reads the scripts and the tool's --help, and nothing else.
        own = os.path.join(self.tmp, "nobody")
        os.mkdir(own)
        tool = os.path.join(own, "sdramtune")
        with open(tool, "w") as f:
            f.write(f"#!/bin/sh\n[ \"$1\" = --help ] && exec cat {own}/help\nexit 1\n")
        shutil.copy(os.path.join(simboard.ROOT, "tests", "expected", "help"), own)
        functions = os.path.join(own, "functions.sh")
        shutil.copy(os.path.join(search_board.PREFIX, "share", "sdramtune", "functions.sh"),
                    functions)
        search = os.path.join(own, "sdramtune-search")
        test_copy(os.path.join(search_board.PREFIX, "sbin", "sdramtune-search"), search,
                  {"CONFIG": board.config, "TOOL": tool, "STATE": board.state,
                   "FUNCTIONS": functions},
                  dict(INSTALLED, CHECK=INSTALLED["TOOL"] + "-check"))
        for path in (self.tmp, own, tool, functions, os.path.join(own, "help")):
            os.chmod(path, 0o755)
        for words in (["trcd"], ["--resume"], ["--abandon"], ["--status"], ["--stop"],
                      ["--undo"]):
            with self.subTest(words):
                proc = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                       "--clear-groups", search] + words, cwd=own,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, "", "sdramtune-search: must run as root\n"))


def main():
    return suite.main(suite.parser(__doc__), setup=search_board.staged)


if __name__ == "__main__":
    sys.exit(main())
