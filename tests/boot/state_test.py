# SPDX-License-Identifier: MIT
"""The search's state folder and its lock, as the init script and the search
meet them, against a stand-in tool.

  python3 -m tests state --build DIR [unittest's arguments]

Stages an install of DIR and runs copies of its init script and search
whose paths are the test's, on the rig of tests/lib/state_rig.py, whose
stand-in tool needs no board. Each case plants what another
user, a reset or a kill could leave in the folder, runs `start` and the
search, and checks the messages, the statuses and that nothing planted was
followed, read or run. Runs as root, which the folders of another user need.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from tests.lib import suite
from tests.lib.boot_files import boot_id, process_start
from tests.lib.installed import NOBODY, stage_install, test_copy
from tests.lib.registers import SHOWN_7567
from tests.lib.state_rig import SECRET, Rig

# The state folders planted; each returns the folder that a message names.
def others_folder_log_new(rig):
    """Another user's folder with a trial pending and log.new a link to a root-only file."""
    os.mkdir(rig.state, 0o755)
    with open(os.path.join(rig.state, "trial"), "w") as f:
        f.write(f"trcd 4\n{SHOWN_7567.replace('trcd 5', 'trcd 4')}\n")
    os.symlink(rig.secret, os.path.join(rig.state, "log.new"))
    for name in ("", "trial", "log.new"):
        os.lchown(os.path.join(rig.state, name), NOBODY, NOBODY)
    return rig.state


def others_folder_log(rig):
    """Another user's folder with a trial pending and log a link to a root-only file."""
    others_folder_log_new(rig)
    os.rename(os.path.join(rig.state, "log.new"), os.path.join(rig.state, "log"))
    return rig.state


def link_to_open_folder(rig):
    """The folder a link to one that others may write, which holds an unattended plan."""
    folder = os.path.join(rig.tmp, "open")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    rig.plan(folder, f"touch {rig.mark}")
    os.symlink(folder, rig.state)
    return rig.state


def fifo_trial(rig):
    os.mkdir(rig.state, 0o700)
    os.mkfifo(os.path.join(rig.state, "trial"))
    return rig.state


def open_folder(rig):
    os.mkdir(rig.state)
    os.chmod(rig.state, 0o777)
    return rig.state


def others_folder_plan(rig):
    """Another user's folder, 0700 as a search makes its own, holding an unattended plan."""
    os.mkdir(rig.state, 0o700)
    rig.plan(rig.state, f"touch {rig.mark}")
    for name in ("", "search"):
        os.lchown(os.path.join(rig.state, name), NOBODY, NOBODY)
    return rig.state


def folder_of_mode(mode):
    """Root's folder with `mode`, holding an unattended plan."""
    def make(rig):
        os.mkdir(rig.state)
        os.chmod(rig.state, mode)
        rig.plan(rig.state, f"touch {rig.mark}")
        return rig.state
    return make


def under(mode, owner=0):
    def make(rig):
        above = os.path.join(rig.tmp, "above")
        os.mkdir(above)
        os.chmod(above, mode)
        os.chown(above, owner, owner)
        rig.state = os.path.join(above, "state")
        os.mkdir(rig.state, 0o700)
        for script in (rig.init, rig.search):
            test_copy(script, script, {"STATE": rig.state}, {"STATE": os.path.join(rig.tmp, "state")})
        return above
    return make


def refused(why):
    return (1, f"sdramtune: {{folder}} {why}: nothing in it is read\n",
            1, f"sdramtune-search: {{folder}} {why}: refusing to run a check named there\n")


UNDER_OPEN = (1, "sdramtune: {folder}/state is under {folder}, which others may write: nothing in"
              " it is read\n", 1, "sdramtune-search: {folder}/state is under {folder}, which others"
              " may write: refusing to run a check named there\n")
UNDER_OTHERS = (1, "sdramtune: {folder}/state is under {folder}, which another user owns: nothing"
                " in it is read\n", 1, "sdramtune-search: {folder}/state is under {folder}, which"
                " another user owns: refusing to run a check named there\n")
DROPPED = "sdramtune-search: the unfinished search is dropped; {config} stays as it is\n"

# name, the planting, (start's status and stderr, --abandon's status and stderr).
GATES = [
    ("another user's folder, log.new a link", others_folder_log_new, refused("is not owned by root")),
    ("another user's folder, log a link", others_folder_log, refused("is not owned by root")),
    ("a link to a folder others may write", link_to_open_folder, refused("is a symbolic link")),
    ("a fifo as the trial", fifo_trial, refused("holds trial, which is not a plain file")),
    ("a folder others may write", open_folder, refused("is writable by others")),
    ("another user's folder, 0700, a plan in it", others_folder_plan,
     refused("is not owned by root")),
    ("a folder its group may write, 0770", folder_of_mode(0o770), refused("is writable by others")),
    ("a folder its group may write, 0720", folder_of_mode(0o720), refused("is writable by others")),
    ("a folder others may write, 0702", folder_of_mode(0o702), refused("is writable by others")),
    ("under a folder others may write", under(0o777), UNDER_OPEN),
    ("under a sticky folder others may write", under(0o1777), (0, "", 0, None)),
    ("under a folder of another user", under(0o755, NOBODY), UNDER_OTHERS),
]


def gone_pid():
    """The number of a process that has ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


@contextlib.contextmanager
def zombie():
    """A process that has ended, which no one has waited for yet."""
    proc = subprocess.Popen(["true"])
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    try:
        yield proc
    finally:
        proc.wait()


@contextlib.contextmanager
def impostor():
    """A live process whose command line holds sdramtune-search."""
    proc = subprocess.Popen(["sdramtune-search", "600"], executable="sleep")
    try:
        yield proc
    finally:
        proc.kill()
        proc.wait()


class StateTest(unittest.TestCase):
    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("another user's folder needs root")
        self.tmp = tempfile.mkdtemp(prefix="state_test.")
        os.chmod(self.tmp, 0o755)  # the read-only case runs as nobody
        self.addCleanup(shutil.rmtree, self.tmp)
        self.rig = Rig(PREFIX, self.tmp)

    def reset(self):
        shutil.rmtree(self.tmp)
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o755)
        self.rig = Rig(PREFIX, self.tmp)

    def test_gate(self):
        """Nothing in a folder that is not root's alone is read, written or run."""
        for name, plant, (start_status, start_err, search_status, search_err) in GATES:
            with self.subTest(name):
                self.reset()
                folder = plant(self.rig)
                status, _, err = self.rig.run([self.rig.init, "start"])
                self.assertEqual((status, err), (start_status, start_err.format(folder=folder)))
                status, _, err = self.rig.run([self.rig.search, "--abandon"])
                want = search_err or DROPPED.format(config=self.rig.config)
                self.assertEqual((status, err if search_err else _ + err),
                                 (search_status, want.format(folder=folder)))
                with open(self.rig.secret) as f:
                    self.assertEqual(f.read(), SECRET)
                self.assertEqual(self.rig.leaks(), [])
                self.assertFalse(os.path.exists(self.rig.mark), "the planted check ran")
                self.assertFalse(os.path.exists(self.rig.calls), "the tool applied a set")

    def test_read_only(self):
        """A folder that cannot be written is said to be read-only."""
        os.mkdir(self.rig.state, 0o755)
        with open(os.path.join(self.rig.state, "trial"), "w") as f:
            f.write(f"trcd 4\n{SHOWN_7567}\n")
        nobody = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        self.assertEqual(self.rig.run([self.rig.init, "start"], **nobody)[::2], (
            1, f"sdramtune: {self.rig.state} is read-only: the search it holds waits for a boot"
            " that can write it\n"))
        # The search tells a user who is not root that first.
        self.assertEqual(self.rig.run([self.rig.search, "--abandon"], **nobody)[::2], (
            1, "sdramtune-search: must run as root\n"))

    def test_stale_locks(self):
        """A lock whose process is gone, of another boot, or whose number
        another process or the search itself took since, is taken over
        without a word; the folder of earlier versions, with an owner or
        without, too."""
        with impostor() as other, zombie() as ended:
            start = process_start(other.pid)
            cases = [
                ("a lock of a zombie",
                 {"lock.1": f"{ended.pid} {boot_id()} {process_start(ended.pid)}\n"}),
                ("an empty lock", {"lock.1": ""}),
                ("a lock of a process gone", {"lock.3": f"{gone_pid()} {boot_id()} 1\n"}),
                ("a lock of another boot", {"lock.1": f"{other.pid} 0-other-boot {start}\n"}),
                ("a reused number", {"lock.1": f"{other.pid} {boot_id()} {int(start) - 1}\n"}),
                # A search of this boot, gone, whose number the new search got.
                ("a lock of the search's own number",
                 {"lock.1": lambda own: f"{own} {boot_id()} {int(process_start(own)) - 1}\n"}),
                ("an earlier version's, its owner empty", {"running/owner": ""}),
                ("an earlier version's, its number reused",
                 {"running/owner": f"{other.pid} {boot_id()}\n"}),
                ("an earlier version's, its process gone",
                 {"running/owner": f"{gone_pid()} {boot_id()}\n"}),
            ]
            for name, files in cases:
                with self.subTest(name):
                    shutil.rmtree(self.rig.state, ignore_errors=True)
                    os.mkdir(self.rig.state, 0o700)
                    # A text made from a number is the search's own process's,
                    # which writes it before it becomes the search.
                    def plant(own=None):
                        for path, text in files.items():
                            if callable(text) != (own is not None):
                                continue
                            os.makedirs(os.path.dirname(os.path.join(self.rig.state, path)),
                                        exist_ok=True)
                            with open(os.path.join(self.rig.state, path), "w") as f:
                                f.write(text(own) if own else text)
                    plant()
                    own = any(callable(text) for text in files.values())
                    got = self.rig.run([self.rig.search, "--abandon"],
                                       preexec_fn=(lambda: plant(os.getpid())) if own else None)
                    self.assertEqual(got, (0, DROPPED.format(config=self.rig.config), ""))
                    self.assertEqual(os.listdir(self.rig.state), ["lock.4" if "lock.3" in files
                                                                  else "lock.2" if "lock.1" in files
                                                                  else "lock.1"])

    def test_live_lock(self):
        """A lock of a process alive in this boot holds off the search and
        the init script."""
        with impostor() as other:
            os.mkdir(self.rig.state, 0o700)
            with open(os.path.join(self.rig.state, "lock.7"), "w") as f:
                f.write(f"{other.pid} {boot_id()} {process_start(other.pid)}\n")
            self.assertEqual(self.rig.run([self.rig.search, "--abandon"]), (
                1, "", f"sdramtune-search: another search is running (process {other.pid});"
                " one at a time\n"))
            self.assertEqual(self.rig.run([self.rig.init, "restart"]), (
                1, "", f"sdramtune: a search is running (process {other.pid}): nothing applied\n"))

    def test_two_takeovers(self):
        """Two --resume at once over one stale lock: one runs, the other is
        refused, in every round."""
        notify, go = os.path.join(self.tmp, "notify"), os.path.join(self.tmp, "go")
        os.mkfifo(notify)
        # The check says it runs, then waits until the test lets it go; its
        # first run, on the known-good set, passes at once.
        check = (f"[ -e {self.tmp}/first-ran ] || {{ : >{self.tmp}/first-ran; exit 0; }}; "
                 f"echo ran >{notify}; while [ ! -e {go} ]; do sleep 0.05; done")
        reader = os.open(notify, os.O_RDONLY | os.O_NONBLOCK)
        keeper = os.open(notify, os.O_WRONLY)  # no end of file while the test looks
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, keeper)
        for round_ in range(10):
            with self.subTest(round=round_):
                shutil.rmtree(self.rig.state, ignore_errors=True)
                for done in (go, os.path.join(self.tmp, "first-ran")):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(done)
                # A search killed in its first trial's check: its lock, plan and trial stay.
                first = subprocess.Popen([self.rig.search, "--check", check, "trcd"],
                                         cwd=self.tmp, start_new_session=True,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.assertTrue(select.select([reader], [], [], 120)[0], "the first check never ran")
                self.assertEqual(os.read(reader, 100), b"ran\n")
                os.killpg(first.pid, signal.SIGKILL)
                first.wait()
                status, _, err = self.rig.run([self.rig.init, "start"])
                self.assertIn("logged as hung", err)
                both = [subprocess.Popen([self.rig.search, "--resume"], cwd=self.tmp,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        for _ in range(2)]
                ran, ended = 0, []
                while ran < 2 and not (ran == 1 and ended):
                    ready, _, _ = select.select([reader] + [p.stdout for p in both
                                                            if p not in ended], [], [], 120)
                    self.assertTrue(ready, "neither search ran nor ended")
                    if reader in ready:
                        ran += os.read(reader, 100).count(b"ran\n")
                    ended += [p for p in both if p.stdout in ready and not p.stdout.read1()]
                open(go, "w").close()
                results = [(p.communicate()[1].decode(), p.returncode)[::-1] for p in both]
                self.assertEqual(ran, 1, results)
                refused = [r for r in results if r[0] != 0]
                self.assertEqual(len(refused), 1, results)
                self.assertRegex(refused[0][1], r"^sdramtune-search: another search is "
                                 r"(running \(process \d+\)|starting); one at a time\n$")


BUILD = PREFIX = None  # set by staged


@contextlib.contextmanager
def staged(opts):
    global BUILD, PREFIX
    BUILD = opts.build.path
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        PREFIX = stage_install(BUILD, os.path.join(tmp, "stage"))
        yield


def main():
    return suite.main(suite.parser(__doc__), setup=staged)


if __name__ == "__main__":
    sys.exit(main())
