# SPDX-License-Identifier: MIT
"""The installed init script against the host build on the simulated board.

  python3 -m tests init-script --build DIR [unittest's arguments]

Stages an install of DIR under the prefix /usr/local and runs a copy of
its init script whose paths (the options file, the tool, the functions, the
search and its state) are replaced by the test's own: the script itself
reads nothing from its environment; the search is a stand-in that notes
the words it runs with. Each case writes the options file, runs
one action under /bin/sh and under bash, and checks the output, the status
and the window: one unittest method per case and shell. Runs inside
umockdev-run, whose /dev/mem is the board file.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import expected, suite, testbeds
from tests.lib.expected import NOT_MAPPABLE, UPDATED, WARNING, clock_set
from tests.lib.boot_files import write_config, write_lock, write_plan
from tests.lib.installed import NOBODY, stage_install, staged_paths, test_copy, write_script
from tests.lib.registers import (CLOCK, REG0, SHOWN_7567, STORED_7567, TRCD3, make_node,
                                 seed_window, window_problems)

WHO = "init_script_test"
SHELLS = (None, "bash")  # None: the script's own #!/bin/sh

# The saved line of a board, the one tuned field tRCD 3.
SAVED = expected.shown("1234-7567", trcd=3)
TUNED = TRCD3


def case(name, action, config, out="", err="", status=0, regs=None, device="file",
         locale="C.UTF-8", tool="built", search=None, plan=None, resumed=None):
    """config: the options file's text (str, or bytes as they are); None: no
    file; 'dir': a directory; 'unreadable': a file that the script's user may
    not read; 'fifo'; 'link-to-fifo', 'link-to-zero' (/dev/zero),
    'link-to-proc' (/proc/version), 'link-to-missing' (a link to a file
    that does not exist). locale: the script's LC_ALL. tool:
    'built', or 'missing' for a script whose tool is not there. search: None,
    or 'live' or 'gone' for a search's lock in the state folder, held by a
    process that runs or by one that has ended. plan: None, or the
    unattended ('yes' or 'no') of an unfinished search's plan in the state
    folder. resumed: the words that the stand-in search must have run with,
    or None when it must not have run. err may name {config}, the
    file's path, {script}, the script's, {tool}, the tool's, and {holder},
    the live lock's process."""
    return {"name": name, "action": action, "config": config, "out": out, "err": err,
            "status": status, "regs": regs or {}, "device": device, "locale": locale,
            "tool": tool, "search": search, "plan": plan, "resumed": resumed}


CANNOT_READ = "sdramtune: cannot read {config}: the timings stay as they are\n"


def not_applied(reason):
    return f"sdramtune: {{config}} {reason}: nothing applied, the timings stay as they are\n"


NOT_PLAIN = not_applied("is not a plain file")
NO_UTF8 = not_applied("holds bytes that are not UTF-8")
UNFINISHED = "sdramtune: a search is unfinished: sdramtune-search --resume goes on with it\n"
GOES_ON = "sdramtune: an unattended search is unfinished: it goes on in the background\n"
SEARCH_RUNS = "sdramtune: a search is running (process {holder}): nothing applied\n"
BAD_WORDS = not_applied("has words that are no options and values")


def at_line(number, text):
    return f"sdramtune: {{config}}, line {number}: {text}\n"


def out_of_range(number, option, value, low, high):
    return at_line(number, f"'{option} {value}': out of range ({low} to {high})")


def no_option(number, word):
    return at_line(number, f"'{word}' is no option of sdramtune")


def padded(line, size):
    """line, then a comment that fills the file to size bytes."""
    text = f"{line}\n#" + "-" * (size - len(line) - 3) + "\n"
    assert len(text.encode()) == size
    return text


SCRIPT_USAGE = "usage: {script} {start|stop|restart|force-reload|status}\n"

CASES = [
    case("no file", ["start"], None),
    case("empty file", ["start"], ""),
    case("comments and blank lines only", ["start"],
         "# saved on the bench\n\n   # CAS 2 failed memtester\n\t\n"),
    case("the saved line and a clock", ["start"],
         f"# sdramtune --show > /etc/sdramtune\n{SAVED}\n\n--cpuclk 266   # after the timings\n",
         out=UPDATED + clock_set(266), err=WARNING, regs={**TUNED, CLOCK: 0x6404}),
    case("words split by tabs and lines", ["start"], "--trcd\t3\n--trp\n2\n",
         out=UPDATED, err=WARNING, regs={**STORED_7567, REG0: 0x1212}),
    # Every word is checked before anything is applied: one wrong word, and
    # the boot loader's timings stay.
    case("a line with --cas 9", ["start"], "--trcd 3\n--cas 9\n--trp 2\n", status=1,
         err=out_of_range(2, "--cas", 9, 2, 3) + BAD_WORDS),
    case("an unknown word, a word with =, a clock out of range", ["start"],
         f"{SAVED}\n--tars 8   # a typo\n--cpuclk=266\n\n--cpuclk 341\n", status=1,
         err=no_option(2, "--tars") + no_option(3, "--cpuclk=266")
         + out_of_range(5, "--cpuclk", 341, 30, 340) + BAD_WORDS),
    # An option word is the option alone, and its value is in range only
    # when the number is: a word that merely begins like one is none.
    case("an option word with more after it", ["start"], "--trcd:1 3\n--cas:2 99999\n",
         status=1, err=no_option(1, "--trcd:1") + no_option(2, "--cas:2") + BAD_WORDS),
    case("numbers too long for test", ["start"],
         "--cas 99999999999999999999\n--trcd 000000\n--trp 100000\n", status=1,
         err=out_of_range(1, "--cas", "99999999999999999999", 2, 3)
         + out_of_range(2, "--trcd", "000000", 1, 16) + out_of_range(3, "--trp", 100000, 1, 16)
         + BAD_WORDS),
    # Alone in the file, a value too long for test is refused on its own:
    # 2^64 + 3, which a test that wrapped would read as 3, in range.
    case("a 20-digit value alone", ["start"], "--cas 18446744073709551619\n", status=1,
         err=out_of_range(1, "--cas", "18446744073709551619", 2, 3) + BAD_WORDS),
    # The tool reads 03 as 3, and so does the check.
    case("leading zeros", ["start"], "--trcd 0000000000000000003\n",
         out=UPDATED, err=WARNING, regs=TUNED),
    case("a NUL byte", ["start"], b"--tr\0cd 3\n", status=1,
         err=not_applied("holds a NUL byte")),
    *(case(f"a byte that is no UTF-8 under {locale}", ["start"], b"--trcd 3 # caf\xe9\n",
           status=1, err=NO_UTF8, locale=locale) for locale in ("C", "C.UTF-8")),
    case("a UTF-8 comment under C", ["start"], "--trcd 3 # r\u00e9gl\u00e9\n".encode(),
         out=UPDATED, err=WARNING, regs=TUNED, locale="C"),
    case("a link to /proc/version", ["start"], "link-to-proc", status=1, err=NOT_PLAIN),
    # A link whose file is gone is not a board without a file.
    case("a link to a missing file", ["start"], "link-to-missing", status=1,
         err=not_applied("is a link to a missing file")),
    # Without the tool, the message names it, not the file's words.
    case("the tool missing", ["start"], "--trcd 3\n", status=1, tool="missing",
         err="sdramtune: {tool} is missing or not executable\n"
         + not_applied("cannot be checked without the tool")),
    case("the tool missing, comments only", ["start"], "# nothing saved yet\n",
         tool="missing"),
    case("a value that is no number, a value missing", ["start"], "--trc 5x\n--trcd\n",
         status=1, err=at_line(1, "'--trc 5x': 5x is no decimal number")
         + at_line(2, "'--trcd' has no value") + BAD_WORDS),
    # Nothing in the file is globbed or run: the working directory holds the
    # files --cpuclk and 300, and the touches would leave a mark; and none
    # of these words is an option, so nothing is applied.
    case("globs and commands are words", ["start"],
         "--trcd 3 * $(touch {mark}) `touch {mark}`; touch {mark} | touch {mark}\n", status=1,
         err="".join(no_option(1, w) for w in ("*", "$(touch", "{mark})", "`touch", "{mark}`;",
                                               "touch", "{mark}", "|", "touch", "{mark}"))
         + BAD_WORDS),
    case("a directory", ["start"], "dir", status=1, err=NOT_PLAIN),
    case("a fifo", ["start"], "fifo", status=1, err=NOT_PLAIN),
    case("a link to a fifo", ["start"], "link-to-fifo", status=1, err=NOT_PLAIN),
    case("a link to /dev/zero", ["start"], "link-to-zero", status=1, err=NOT_PLAIN),
    case("an unreadable file", ["start"], "unreadable", status=1, err=CANNOT_READ),
    case("a file longer than 4096 bytes", ["start"], f"{SAVED}\n" + "#" * 4096 + "\n",
         status=1, err=not_applied("is longer than 4096 bytes")),
    # Both sides of the bound: 4096 bytes are read, 4097 are not.
    case("a file of 4096 bytes", ["start"], padded(SAVED, 4096), out=UPDATED, err=WARNING,
         regs=TUNED),
    case("a file of 4097 bytes", ["start"], padded(SAVED, 4097), status=1,
         err=not_applied("is longer than 4096 bytes")),
    case("a word of 300 KB", ["start"], "--trcd " + "3" * 300_000 + "\n", status=1,
         err=not_applied("is longer than 4096 bytes")),
    # Files saved elsewhere read as plain ones.
    case("a byte order mark and CRLF", ["start"],
         b"\xef\xbb\xbf" + f"{SAVED}\r\n--cpuclk 266\r\n".encode(),
         out=UPDATED + clock_set(266), err=WARNING, regs={**TUNED, CLOCK: 0x6404}),
    case("CR line ends, tabs, trailing blanks", ["start"],
         f"# saved\r{SAVED}  \t\r--cpuclk\t266 \r".encode(),
         out=UPDATED + clock_set(266), err=WARNING, regs={**TUNED, CLOCK: 0x6404}),
    case("CRLF comments only", ["start"], b"# nothing saved yet\r\n\r\n"),
    case("the tool fails", ["start"], "--trcd 3\n", status=1,
         err=NOT_MAPPABLE, device="fifo"),
    case("restart", ["restart"], SAVED + "\n", out=UPDATED, err=WARNING, regs=TUNED),
    case("force-reload", ["force-reload"], SAVED + "\n", out=UPDATED, err=WARNING, regs=TUNED),
    # While a search runs, its trial is on the registers: nothing is applied.
    *(case(f"{action} during a search", [action], SAVED + "\n", status=1, err=SEARCH_RUNS,
           search="live") for action in ("start", "restart", "force-reload")),
    case("restart after a search ended", ["restart"], SAVED + "\n", out=UPDATED, err=WARNING,
         regs=TUNED, search="gone"),
    # The boot goes on with an unattended search alone: an attended one
    # waits for its user, whom start tells how.
    case("start with an attended search unfinished", ["start"], SAVED + "\n", out=UPDATED,
         err=WARNING + UNFINISHED, regs=TUNED, plan="no"),
    case("start with an unattended search unfinished", ["start"], SAVED + "\n", out=UPDATED,
         err=WARNING + GOES_ON, regs=TUNED, plan="yes", resumed="--resume"),
    *(case(f"{action} with an unattended search unfinished", [action], SAVED + "\n",
           out=UPDATED, err=WARNING, regs=TUNED, plan="yes") for action in ("restart",
                                                                             "force-reload")),
    case("stop", ["stop"], SAVED + "\n"),
    case("status", ["status"], SAVED + "\n", out=SHOWN_7567 + "\n"),
    case("status, the tool fails", ["status"], None, status=4,
         err=NOT_MAPPABLE, device="fifo"),
    case("reload", ["reload"], SAVED + "\n", status=2, err=SCRIPT_USAGE),
    case("no action", [], SAVED + "\n", status=2, err=SCRIPT_USAGE),
]


# The stand-in search notes the words it runs with in {searched}. While
# {hold} is a fifo, it first waits for the test to write a line to it.
STUB_SEARCH = """\
#!/bin/sh
[ ! -p {hold} ] || read -r _ <{hold}
echo "$*" >>{searched}
"""


def beside(config, name):
    """The test's file name, in the folder that holds the options file's folder."""
    return os.path.join(os.path.dirname(os.path.dirname(config)), name)


def write_state(config, c):
    """The state folder as the case gives it; returns the live lock's process, or None."""
    state = beside(config, "state")
    holder = write_lock(state, c["search"])
    if c["plan"]:
        os.makedirs(state, 0o700, exist_ok=True)
        write_plan(state, "true", c["plan"])
    return holder


def search_problems(searched, resumed):
    """How the stand-in search's runs differ from the words expected, or None for none."""
    got = None
    if os.path.lexists(searched):
        with open(searched) as f:
            got = f.read()
        os.remove(searched)
    want = None if resumed is None else resumed + "\n"
    return [] if got == want else [f"the search ran with {got!r}, want {want!r}"]


def run_case(c, shell, script, tool, config, mark, workdir, node):
    window = seed_window()
    make_node(WHO, node, c["device"], window)
    write_config(config, c["config"], mark)
    if c["tool"] == "missing":
        script, tool = script + ".no-tool", tool + ".missing"
    holder = write_state(config, c)
    command = ([shell] if shell else []) + [script] + c["action"]
    user = {}
    if c["config"] == "unreadable" and os.getuid() == 0:
        user = {"user": NOBODY, "group": NOBODY, "extra_groups": []}  # root reads anything
    try:
        proc = subprocess.run(command, cwd=workdir, capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, LC_ALL=c["locale"]), **user)
    finally:
        if holder:
            holder.kill()
            holder.wait()
    want_err = c["err"]
    for name, value in (("config", config), ("script", script), ("tool", tool), ("mark", mark),
                        ("holder", str(holder.pid) if holder else "")):
        want_err = want_err.replace("{" + name + "}", value)
    problems = suite.end_problems(proc, c["status"], c["out"], want_err)
    if c["device"] == "file":
        problems += window_problems(node, window, c["regs"])
    if os.path.lexists(mark):
        problems.append("a command in the options file was run")
        os.remove(mark)
    return problems + search_problems(beside(config, "searched"), c["resumed"])


class InitScriptTest(unittest.TestCase):
    """One method per case and shell, made from CASES below: run one with
    python3 -m tests init-script --build B InitScriptTest.test_sh_a_fifo."""

    @classmethod
    def setUpClass(cls):
        cls.node = simboard.umockdev_node(WHO)
        cls.tmp = tempfile.mkdtemp(prefix="init_script_test.")
        os.chmod(cls.tmp, 0o755)  # the unreadable case runs as nobody, who must reach the script
        prefix = stage_install(BUILD, os.path.join(cls.tmp, "stage"))
        os.makedirs(os.path.join(cls.tmp, "etc"))
        paths = staged_paths(prefix, cls.tmp)
        cls.config, cls.tool = paths["CONFIG"], paths["TOOL"]
        cls.hold = os.path.join(cls.tmp, "hold")
        paths["SEARCH"] = os.path.join(cls.tmp, "sdramtune-search")
        write_script(paths["SEARCH"],
                     STUB_SEARCH.format(hold=cls.hold, searched=beside(cls.config, "searched")))
        cls.script = os.path.join(cls.tmp, "sdramtune.init")
        test_copy(os.path.join(prefix, "etc", "init.d", "sdramtune"), cls.script, paths)
        test_copy(os.path.join(prefix, "etc", "init.d", "sdramtune"), cls.script + ".no-tool",
                  dict(paths, TOOL=cls.tool + ".missing"))
        cls.mark = os.path.join(cls.tmp, "ran")
        # What a glob of the working directory would turn into a clock.
        cls.workdir = os.path.join(cls.tmp, "cwd")
        os.mkdir(cls.workdir)
        for name in ("--cpuclk", "300"):
            open(os.path.join(cls.workdir, name), "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)


def case_test(c, shell):
    def test(self):
        self.assertEqual(run_case(c, shell, self.script, self.tool, self.config, self.mark,
                                  self.workdir, self.node), [])
    test.__doc__ = f"{shell or 'sh'}: {c['name']}: {' '.join(['init.d/sdramtune'] + c['action'])}"
    return test


suite.add_tests(InitScriptTest, [(c, shell) for shell in SHELLS for c in CASES],
                lambda entry: case_test(*entry), lambda entry: [entry[1] or "sh", entry[0]["name"]])



def resume_test(shell):
    def test(self):
        window = seed_window()
        make_node(WHO, self.node, "file", window)
        c = case("", ["start"], SAVED + "\n", plan="yes")
        write_config(self.config, c["config"], self.mark)
        write_state(self.config, c)
        searched = beside(self.config, "searched")
        os.mkfifo(self.hold)
        self.addCleanup(os.remove, self.hold)
        # The test holds the fifo open, so that the search's read waits for
        # a line and not for a writer.
        hold = os.open(self.hold, os.O_RDWR)
        self.addCleanup(os.close, hold)
        proc = subprocess.Popen(([shell] if shell else []) + [self.script, "start"],
                                cwd=self.workdir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        # The bound is a failsafe only: a start that waits for the search
        # would wait for ever, as the search waits for the test.
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        finished_first = os.path.lexists(searched)
        os.write(hold, b"go\n")
        # The search holds the script's streams: they end when it ends.
        out, err = proc.communicate(timeout=60)
        ran = search_problems(searched, "--resume")
        self.assertIsNotNone(status, "start waited for the search")
        self.assertFalse(finished_first, "the search ended before the test let it")
        self.assertEqual((status, out, err), (0, UPDATED, WARNING + GOES_ON))
        self.assertEqual(ran, [])
        self.assertEqual(window_problems(self.node, window, TUNED), [])
    test.__doc__ = (f"{shell or 'sh'}: start returns while the unattended search that it "
                    "started waits for the test to let it go on")
    return test


suite.add_tests(InitScriptTest, SHELLS, resume_test,
                lambda shell: [shell or "sh", "start returns while the search goes on"])

BUILD = None  # set by main


def testbed(opts, argv):
    if not shutil.which("bash"):
        sys.exit(f"{WHO}: needs bash")
    return testbeds.umockdev(WHO, "tests.boot.init_script_test")(opts, argv)


def main():
    return suite.main(suite.parser(__doc__),
                      setup=suite.setting("BUILD", lambda o: o.build.path),
                      testbed=testbed)


if __name__ == "__main__":
    sys.exit(main())
