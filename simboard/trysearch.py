# SPDX-License-Identifier: MIT
"""Try sdramtune-search on a PC: a whole search, its hangs and boots
included, on the simulated board with test chips.

usage: scripts/try-search [--chips=LIST] [SEARCH WORDS...] FIELD...
       e.g. scripts/try-search trcd trp tras cpuclk

Builds build/try, installs it into build/try/search/stage as a board's
/usr/local, and runs the installed sdramtune-search (with --unattended) and
init script there, their paths replaced so that everything they write lies
in build/try/search: the known-good file etc/sdramtune, the state folder
var/lib/sdramtune, the board file board/dev/mem. Never the PC's own /etc,
/var or /dev/mem.

The tool is the installed PC build under qemu's user-mode emulator with the
controller plugin of the whole-system tests as the memory controller and
the chips (--chips=LIST, the plugin's FIELD=LIMIT[:BAND] words, comma
separated; by default ones that pass, fail and hang). A trial beyond the
chips' limits hangs the board: everything the board runs is killed, as a
reset does, the window gets the boot loader's timings back, and the init
script's start is the next boot, which resumes the search. The check is a
stand-in for the installed sdramtune-check that fails while the chips are
marginal: the PC's own memory cannot show what the simulated chips do.

At the end: the search's log and the known-good file it saved. Ends with
the search's status when it never hung the board; after a boot, whose
search runs in the background, with 0 when it ended and left no plan, 1
when it left one; with 125 when the try-out itself cannot run.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import time

import simboard
from simboard import tryout

SEARCH_DIR = os.path.join(tryout.BUILD, "search")
PREFIX = "/usr/local"
# The chips of tests/lib/chips.py's second model: tRCD hangs at 2 cycles,
# tRAS fails at 2, the clock hangs past 202 MHz, tRP passes down to its
# range's end.
DEFAULT_CHIPS = "trcd=2:0,tras=2,cpuclk=0x4A:0"
# The boot loader's registers: tMRD 2, tRFC 3, tRP 4, tRCD 5 / CAS 2, tRC 6,
# tRAS 7, tWR 8, and the clock register of 200 MHz, which the chips pass.
BOOT = {simboard.REG0: 0x1234, simboard.REG1: 0x6567, simboard.CLOCK: 0x4904}
BOOT_CLOCK = 200
MAX_BOOTS = 20
OWN_FAILURE = tryout.OWN_FAILURE

# The tool: the installed binary on the board, under the controller and the
# chips. A hang marks the board hung and stops all of it, as a reset would.
STUB_TOOL = """\
#!/bin/sh
# The installed tool on the simulated board, under the controller and its chips.
{qemu} -L {root} \\
    -plugin {plugin},ram={node},at={base},user=on,clear=1,log={log},verdict={verdict},{chips} \\
    -0 sdramtune {binary} "$@"
status=$?
if [ $status -eq {hung} ]; then
    # The chips hung: the board stops, all of it, as at a reset.
    : >{hung_mark}
    kill -KILL 0
fi
exit $status
"""
# The check's stand-in: the words it was given noted in the log, then the
# chips' verdict, which the controller writes at every change.
STUB_CHECK = """\
#!/bin/sh
# The check's stand-in: it passes while the simulated chips do.
read -r verdict field <{verdict}
[ "$verdict" = pass ] && exit 0
echo "sdramtune-check (stand-in): the chips are $verdict${{field:+ in $field}}" >&2
exit 1
"""
# The board's files live on the PC's disk, which a reset here never loses.
STUB_SYNC = "#!/bin/sh\n# The board's files lie on the PC's disk, which no reset here loses.\n"


# Why the try-out cannot go on, in one line: the same as scripts/try's.
TryError = tryout.TryError


def say(text):
    print(f"try-search: {text}", flush=True)


def installed_paths():
    """The paths that the board scripts name at their tops, as installed."""
    return {"CONFIG": "/etc/sdramtune", "TOOL": f"{PREFIX}/sbin/sdramtune",
            "CHECK": f"{PREFIX}/sbin/sdramtune-check", "STATE": "/var/lib/sdramtune",
            "SEARCH": f"{PREFIX}/sbin/sdramtune-search",
            "FUNCTIONS": f"{PREFIX}/share/sdramtune/functions.sh",
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def copy_with_paths(installed, copy, paths):
    """The installed script with each top assignment of paths replaced,
    each exactly once; a script that names another place of the PC at its
    top is refused, so that nothing reaches the PC's own /etc or /var."""
    with open(installed) as f:
        lines = f.read().split("\n")
    wanted = installed_paths()
    for name, path in paths.items():
        line = f"{name}={wanted[name]}"
        if lines.count(line) != 1:
            raise TryError(f"{installed} lacks the line {line}")
        lines[lines.index(line)] = f"{name}={path}"
    for line in lines:
        if line.split("=", 1)[0].isupper() and line.split("=", 1)[-1].startswith(("/etc", "/var")):
            raise TryError(f"{installed} names a place of this PC that is left as it is: {line}")
    with open(copy, "w") as f:
        f.write("\n".join(lines))
    os.chmod(copy, 0o755)


def build_and_stage(stage):
    tryout.build()
    subprocess.run(["cmake", "--build", tryout.BUILD], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--install", tryout.BUILD, "--prefix", PREFIX], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, DESTDIR=stage))
    return stage + PREFIX


class Board:
    """The simulated board's files, all under SEARCH_DIR; token marks every
    process it runs, so that a reset finds them all."""

    def __init__(self, qemu, chips):
        shutil.rmtree(SEARCH_DIR, ignore_errors=True)
        prefix = build_and_stage(os.path.join(SEARCH_DIR, "stage"))
        self.root = os.path.join(SEARCH_DIR, "board")
        os.makedirs(os.path.join(self.root, "dev"))
        self.node = os.path.join(self.root, "dev", "mem")
        self.config = os.path.join(SEARCH_DIR, "etc", "sdramtune")
        os.makedirs(os.path.dirname(self.config))
        self.state = os.path.join(SEARCH_DIR, "var", "lib", "sdramtune")
        os.makedirs(os.path.dirname(self.state))
        self.verdict = os.path.join(SEARCH_DIR, "verdict")
        self.hung_mark = os.path.join(SEARCH_DIR, "hung")
        bin_dir = os.path.join(SEARCH_DIR, "bin")
        os.mkdir(bin_dir)
        files = {"qemu": qemu, "root": self.root, "plugin": tryout.PLUGIN, "node": self.node,
                 "base": simboard.BASE, "log": os.path.join(SEARCH_DIR, "access.log"),
                 "verdict": self.verdict, "chips": chips, "hung": simboard.HUNG,
                 "hung_mark": self.hung_mark,
                 "binary": os.path.join(prefix, "sbin", "sdramtune")}
        self.tool = os.path.join(bin_dir, "sdramtune")
        for name, text in (("sdramtune", STUB_TOOL), ("sdramtune-check", STUB_CHECK),
                           ("sync", STUB_SYNC)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text.format(**files))
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.search = os.path.join(SEARCH_DIR, "sdramtune-search")
        self.init = os.path.join(SEARCH_DIR, "sdramtune.init")
        paths = {"CONFIG": self.config, "TOOL": self.tool, "STATE": self.state,
                 "FUNCTIONS": os.path.join(prefix, "share", "sdramtune", "functions.sh"),
                 "PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"}
        copy_with_paths(os.path.join(prefix, "sbin", "sdramtune-search"), self.search,
                        dict(paths, CHECK=os.path.join(bin_dir, "sdramtune-check")))
        copy_with_paths(os.path.join(prefix, "etc", "init.d", "sdramtune"), self.init,
                        dict(paths, SEARCH=self.search))
        self.token = f"{SEARCH_DIR}:{os.getpid()}"
        self.env = dict(os.environ, SDRAMTUNE_TRY_SEARCH_BOARD=self.token, PATH=paths["PATH"])
        self.seed()

    def seed(self):
        """The window as the boot loader leaves it, and chips that pass it."""
        window = bytearray(simboard.SIZE)
        for offset, value in BOOT.items():
            simboard.put_word(window, offset, value)
        simboard.write_window(self.node, window)
        with open(self.verdict, "w") as f:
            f.write("pass\n")

    def processes(self):
        """The process ids that the board runs: those that carry its token."""
        mark = f"SDRAMTUNE_TRY_SEARCH_BOARD={self.token}".encode()
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:  # gone, or another user's
                pass
        return pids

    def reset(self):
        """Everything the board runs killed at once, as a reset stops it."""
        for _ in range(100):
            pids = self.processes()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        raise TryError("the board's processes outlive their kill")

    def run(self, command):
        """command on the board, its output shown as it comes; returns its
        status once nothing of the board runs any more, or None when it hung
        the board."""
        proc = subprocess.Popen(command, cwd=SEARCH_DIR, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        out = proc.stdout
        while True:
            ready, _, _ = select.select([out], [], [], 0.2)
            if os.path.exists(self.hung_mark):
                self.reset()
            if ready:
                chunk = os.read(out.fileno(), 65536)
                if not chunk:
                    break
                sys.stdout.buffer.write(chunk)
                sys.stdout.flush()
        status = proc.wait()
        # A search that the init script started in the background may hold
        # no output of its own: the board is done when none of it runs.
        while self.processes():
            if os.path.exists(self.hung_mark):
                self.reset()
            time.sleep(0.2)
        if os.path.exists(self.hung_mark):
            os.remove(self.hung_mark)
            return None
        return status

    def show_file(self, title, path):
        print(f"\n== {title} ({os.path.relpath(path, simboard.ROOT)})", flush=True)
        try:
            with open(path) as f:
                sys.stdout.write(f.read())
        except FileNotFoundError:
            print("(none)")
        sys.stdout.flush()


def own_words(argv):
    """(chips, the search's words): --chips=LIST first, as scripts/try's own."""
    chips = DEFAULT_CHIPS
    while argv and (argv[0] == "--chips" or argv[0].startswith("--chips=")):
        if "=" not in argv[0]:
            raise TryError("--chips takes its value after an =: --chips=trcd=2:0,tras=2")
        chips = argv[0].removeprefix("--chips=")
        if not chips:
            raise TryError("--chips= names no chips: give FIELD=LIMIT[:BAND] words, comma "
                           "separated")
        argv = argv[1:]
    if not argv:
        raise TryError("name the fields to search, e.g. scripts/try-search trcd trp tras cpuclk")
    if "--unattended" not in argv:
        argv = ["--unattended"] + argv
    return chips, argv


def main(argv):
    board = None
    try:
        chips, words = own_words(argv)
        qemu = tryout.emulator()
        board = Board(qemu, chips)
        say(f"the board's files are in {os.path.relpath(SEARCH_DIR, simboard.ROOT)}: "
            "etc/sdramtune, var/lib/sdramtune, the board file board/dev/mem")
        say(f"the chips: {chips}")
        say("the check: a stand-in for sdramtune-check that fails while the chips are marginal")
        say("the known-good set: the boot loader's timings and the clock it sets")
        print(f"$ sdramtune --show > /etc/sdramtune\n$ echo --cpuclk {BOOT_CLOCK} >> "
              "/etc/sdramtune", flush=True)
        with open(board.config, "w") as f:
            shown = subprocess.run([board.tool, "--show"], env=board.env, stdout=f,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
            if shown.returncode != 0:
                raise TryError(f"sdramtune --show failed: {shown.stderr.strip()}")
            f.write(f"--cpuclk {BOOT_CLOCK}\n")
        print(f"$ sdramtune-search {' '.join(words)}", flush=True)
        status = board.run([board.search] + words)
        boots = 0
        while status is None or os.path.exists(os.path.join(board.state, "search")):
            if status is not None:
                say(f"the search ended with status {status} and left its plan")
                break
            boots += 1
            if boots > MAX_BOOTS:
                raise TryError(f"the board hung at each of {MAX_BOOTS} boots")
            say(f"the board hung: reset; boot {boots}, the boot loader's timings, then")
            print(f"$ {PREFIX}/etc/init.d/sdramtune start", flush=True)
            board.seed()
            status = board.run([board.init, "start"])
        if boots:
            # The search that the last boot resumed ran in the background,
            # whose status no one sees: its plan tells whether it ended.
            status = 1 if os.path.exists(os.path.join(board.state, "search")) else 0
        say(f"done after {boots} boot{'' if boots == 1 else 's'}, status {status}")
        board.show_file("the log, /var/lib/sdramtune/log", os.path.join(board.state, "log"))
        board.show_file("the known-good file, /etc/sdramtune", board.config)
        return status
    except TryError as e:
        say(str(e))
        return OWN_FAILURE
    except subprocess.CalledProcessError as e:
        say(f"{' '.join(map(str, e.cmd))} failed")
        return OWN_FAILURE
    except OSError as e:
        say(str(e))
        return OWN_FAILURE
    except KeyboardInterrupt:
        return 130
    finally:
        if board:
            board.reset()


if __name__ == "__main__":
    try:
        status = main(sys.argv[1:])
        sys.stdout.flush()
    except BrokenPipeError:
        status = OWN_FAILURE
    # A closed stream must not turn into a traceback at exit.
    os._exit(status)
