# SPDX-License-Identifier: MIT
"""The board of the search suites: a staged install of the host build, its
board scripts with the test's paths, driving the tool under qemu's
user-mode emulator for this PC with the controller plugin's chips
(tests/system/controller.c).

A trial beyond a chip's limit and its marginal band ends the tool with the
plugin's status simboard.HUNG, and the tool's stand-in then kills
everything the board runs, as a reset would. The check stands in for
memtester: it fails while the chips are marginal, which the plugin writes
to its verdict file. A boot is the window seeded afresh with the boot
loader's timings and the init script's start. The stand-in tool notes
the registers that each of its runs leaves, and the board's sync can reset
the board at the first sync at which a command succeeds.
"""

import contextlib
import os
import subprocess
import tempfile

import simboard
from simboard import CLOCK, REG0, REG1, tryout
from tests.lib.chips import BOOT, BOOT_WORDS, logged_trials, words
from tests.lib.installed import INSTALLED, stage_install, staged_paths, test_copy, write_script
from tests.lib.registers import seed_window

# The staged install's prefix folder and the controller plugin; set by staged.
PREFIX = PLUGIN = None
KNOWN_GOOD = f"# passed memtester on the bench\n{BOOT_WORDS}\n--cpuclk 200\n"

STUB_TOOL = """\
#!/bin/sh
echo "$*" >>{calls}
# While the file refuse is there, the tool's lock is another run's: every
# write is refused, as the tool refuses it after its wait.
case $1 in
--show | --help) ;;
*)
    if [ -e {refuse} ]; then
        echo "sdramtune: flock(/dev/mem): still locked after 5 s by a run that writes the" \\
            "registers (exclusive lock)" >&2
        exit 1
    fi
    ;;
esac
{qemu} -L {root} -plugin {plugin},ram={node},at={base},user=on,clear=1,log={log},verdict={verdict},takes={takes}{chips} \\
    -0 sdramtune {binary} "$@"
status=$?
# The registers as the run left them: timing_reg0, timing_reg1, the clock.
echo "$* |" $(od -An -tx2 -v -j {timings_at} -N 4 {node}) $(od -An -tx2 -v -j {clock_at} -N 2 {node}) \
    >>{after}
# The chips hung: the board stops, all of it, as at a reset.
[ $status -ne {hung} ] || kill -KILL 0
exit $status
"""
# The sync of the board scripts: counted, and the board stopped at the one
# numbered in kill-at, unless a trial is under way (a stop inside a trial is
# a hang, which the models show), and at the first sync at which the
# command in reset-if succeeds; the search, whose process search-pid
# names, terminated at the one numbered in term-at.
STUB_SYNC = """\
#!/bin/sh
n=$(($(cat {count} 2>/dev/null || echo 0) + 1))
echo $n >{count}
if [ "$n" = "$(cat {kill_at} 2>/dev/null)" ] && [ ! -e {state}/trial ]; then
    kill -KILL 0
fi
if [ -e {reset_if} ] && sh -c "$(cat {reset_if})"; then
    rm -f {reset_if}
    kill -KILL 0
fi
if [ "$n" = "$(cat {term_at} 2>/dev/null)" ]; then
    kill -TERM "$(cat {search_pid})"
fi
"""
# The check: memtester's stand-in, which fails while the chips corrupt.
STUB_CHECK = """\
#!/bin/sh
read -r verdict _ <{verdict}
[ "$verdict" = pass ]
"""
# The installed sdramtune-check's stand-in, the search's default check: its
# arguments noted, then the same verdict.
STUB_DEFAULT_CHECK = """\
#!/bin/sh
echo "$*" >>{check_calls}
read -r verdict _ <{verdict}
[ "$verdict" = pass ]
"""


class Board:
    """A staged install, its scripts on a board file with chips; without
    default_check, the installed check is missing."""

    def __init__(self, tmp, chips, default_check=True):
        self.tmp = tmp
        prefix = PREFIX
        paths = staged_paths(prefix, tmp)
        self.config, self.state = paths["CONFIG"], paths["STATE"]
        os.makedirs(os.path.dirname(self.config))
        stubs = os.path.join(tmp, "stubs")
        os.mkdir(stubs)
        self.root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(self.root, "dev"))
        self.node = os.path.join(self.root, "dev", "mem")
        self.calls = os.path.join(tmp, "calls")
        self.verdict = os.path.join(tmp, "verdict")
        self.kill_at = os.path.join(tmp, "kill-at")
        self.check_calls = os.path.join(tmp, "check-calls")
        self.refuse = os.path.join(tmp, "refuse")
        self.term_at = os.path.join(tmp, "term-at")
        self.search_pid = os.path.join(tmp, "search-pid")
        self.reset_if = os.path.join(tmp, "reset-if")
        self.after = os.path.join(tmp, "after")
        self.takes = os.path.join(tmp, "takes")
        files = {"calls": self.calls, "qemu": tryout.emulator(), "root": self.root,
                 "plugin": PLUGIN, "node": self.node, "base": simboard.BASE,
                 "log": os.path.join(tmp, "access.log"), "verdict": self.verdict,
                 "chips": "," + chips if chips else "", "hung": simboard.HUNG,
                 "binary": paths["TOOL"], "count": os.path.join(tmp, "syncs"),
                 "kill_at": self.kill_at, "state": self.state, "check_calls": self.check_calls,
                 "refuse": self.refuse, "term_at": self.term_at, "search_pid": self.search_pid,
                 "reset_if": self.reset_if, "after": self.after, "takes": self.takes,
                 "timings_at": simboard.BASE + simboard.REG0,
                 "clock_at": simboard.BASE + simboard.CLOCK}
        for name, text in (("sdramtune", STUB_TOOL), ("sync", STUB_SYNC),
                           ("check", STUB_CHECK), ("sdramtune-check", STUB_DEFAULT_CHECK)):
            write_script(os.path.join(stubs, name), text.format(**files))
        self.check = os.path.join(stubs, "check")
        self.enter = []  # what a command is run under: the namespace that small_state makes
        self.default_check = os.path.join(stubs if default_check else tmp, "sdramtune-check")
        paths["TOOL"] = os.path.join(stubs, "sdramtune")
        paths["PATH"] = f"{stubs}:/usr/sbin:/usr/bin:/sbin:/bin"
        self.search = paths["SEARCH"] = os.path.join(tmp, "sdramtune-search")
        self.init = os.path.join(tmp, "sdramtune.init")
        # The search runs the check installed beside the tool.
        installed = dict(INSTALLED, PATH="/usr/sbin:/usr/bin:/sbin:/bin",
                         CHECK=INSTALLED["TOOL"] + "-check")
        test_copy(os.path.join(prefix, "sbin", "sdramtune-search"), self.search,
                  dict({k: paths[k] for k in ("CONFIG", "TOOL", "STATE", "FUNCTIONS", "PATH")},
                       CHECK=self.default_check), installed)
        test_copy(os.path.join(prefix, "etc", "init.d", "sdramtune"), self.init, paths, installed)
        self.seed()

    def seed(self):
        """The window as the boot loader leaves it, the chips cold."""
        simboard.write_window(self.node, seed_window(BOOT))
        if os.path.exists(self.takes):
            os.remove(self.takes)
        with open(self.verdict, "w") as f:
            f.write("pass\n")

    def run(self, command):
        """A command in a session of its own, as the board runs it: a reset
        (the stand-ins' kill) ends it all. Waits for every process that
        holds its output, a search it started in the background too."""
        proc = subprocess.run(self.enter + command, cwd=self.tmp, capture_output=True, text=True,
                              start_new_session=True, timeout=600)
        return proc.returncode, proc.stdout, proc.stderr

    def boot(self):
        """A reset's boot: the boot loader's timings, then the init script."""
        self.seed()
        with open(self.calls, "a") as f:
            f.write("boot\n")
        return self.run([self.init, "start"])

    def trials(self):
        with open(os.path.join(self.state, "log")) as f:
            return logged_trials(f.read())

    def known_good(self):
        """The known-good file's words."""
        with open(self.config) as f:
            return words(f.read())

    def window(self):
        return simboard.read_window(self.node)

    def applied_after_boots(self):
        """(boots before, words) of each tool run that wrote."""
        with open(self.calls) as f:
            calls = f.read().splitlines()
        runs, boots = [], 0
        for call in calls:
            boots += call == "boot"
            if call not in ("boot", "--help") and not call.startswith("--show"):
                runs.append((boots, call))
        return runs

    def registers_after_writes(self):
        """(words, registers) of each tool run that wrote: the registers
        timing_reg0, timing_reg1 and the clock as the run left them."""
        with open(self.after) if os.path.exists(self.after) else open(os.devnull) as f:
            lines = f.read().splitlines()
        runs = []
        for line in lines:
            call, regs = line.rsplit(" |", 1)
            if call not in ("", "--help") and not call.startswith("--show"):
                runs.append((call, dict(zip((REG0, REG1, CLOCK),
                                            (int(w, 16) for w in regs.split())))))
        return runs


def after_first_run(tmp, check):
    """check as a command that passes at once the first time it runs, the
    search's first run on the known-good set, and is check from then on."""
    ran = os.path.join(tempfile.mkdtemp(dir=tmp), "ran")
    return f"[ -e {ran} ] || {{ : >{ran}; exit 0; }}; {check}"


def with_pid(board, command):
    """command run with its process's number in the board's search-pid."""
    return ["sh", "-c", 'echo $$ >"$0" && exec "$@"', board.search_pid] + command


@contextlib.contextmanager
def small_state(board):
    """The board's state folder a file system of 64 KiB, in a mount
    namespace of its own that the board's commands enter."""
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs -o size=64k,mode=700 sdramtune-state "$0" && echo mounted && '
         'exec sleep 100000', board.state], stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline() != "mounted\n":
            raise RuntimeError("cannot mount a small file system on the state folder")
        board.enter = ["nsenter", "--target", str(holder.pid), "--mount", "--"]
        yield
    finally:
        board.enter = []
        holder.kill()
        holder.communicate()


@contextlib.contextmanager
def staged(opts):
    """The host build staged as an install, and the controller plugin."""
    global PREFIX, PLUGIN
    with tempfile.TemporaryDirectory() as tmp:
        PREFIX = stage_install(opts.build.path, os.path.join(tmp, "stage"))
        PLUGIN = os.path.join(tmp, "controller.so")
        subprocess.run([os.path.join(simboard.ROOT, "tests", "system", "build-plugin"), PLUGIN],
                       check=True)
        yield
