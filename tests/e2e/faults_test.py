# SPDX-License-Identifier: MIT
"""Runs that meet a fault: a line that cannot be written, a /dev/mem that is
not the board's memory, another run's lock, a signal amid the stores.

  --runner namespace  a host build
  --runner qemu       an ARM build under qemu-arm -L ROOT

Both run in a private mount namespace whose /dev is a tmpfs of this test
(private_dev.sh; needs root, else 77): its /dev/mem, or ROOT/dev/mem for
qemu-arm, is whatever node a case asks for, never the memory device, and
nothing outside sees it.

Run from the repository root: python3 -m tests.e2e.faults_test ...
"""

import argparse
import contextlib
import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

import simboard
from tests.e2e import expected
from tests.e2e.cases import (CLOCK, NAME, REWRITTEN, SHOWN, TRCD3, UPDATED, USAGE, WARNING,
                             clock_set, rejected)
from tests.e2e.run_cases import prepare_node, report, seed_window, window_problems
from tests.e2e.streams_test import ENV, in_private_dev, private_dev
from tests.system.busybox import readme_recipe

WHO = "faults_test"
README = os.path.join(simboard.ROOT, "README.md")


def lost(error):
    return expected.text("write-error", ERROR=error)


NO_SPACE = lost("No space left on device")
BROKEN_PIPE = lost("Broken pipe")
FULL_RUN = ["--trcd", "3", "--cpuclk", "200"]
FULL_RUN_REGS = {**TRCD3, CLOCK: 0x4904}
SHORT_WINDOW = expected.text("short-window")
LOCK_HELD_WRITER = expected.text("lock-held-writer")
LOCK_HELD_READERS = expected.text("lock-held-readers")


def case(name, args, out="", err="", status=0, regs=None, node="file", stdout="capture",
         stderr="capture", sigpipe="default", lock=None):
    """node: 'file' (the board file), 'short' and 'empty' (plain files short
    of the window), 'zero' (character device 1, 5), 'loop' (a loop device
    over a board file). stdout, stderr: 'capture', 'full' (/dev/full),
    'disk' (a file on a full file system) or 'closed-pipe' (no reader).
    lock: (kind, seconds) held on the node by the test meanwhile, None for
    the whole run. out, err: what the captured streams carry."""
    return {"name": name, "args": args, "out": out, "err": err, "status": status,
            "regs": regs or {}, "node": node, "stdout": stdout, "stderr": stderr,
            "sigpipe": sigpipe, "lock": lock}


# A lost line ends the run after all its register work: 2 when no register
# was written, 3 when they were.
OUTPUT_CASES = [
    case("--show on /dev/full", ["--show"], stdout="full", err=NO_SPACE, status=2),
    case("--show on a full disk", ["--show"], stdout="disk", err=NO_SPACE, status=2),
    case("--show on /dev/full, stderr too", ["--show"], stdout="full", stderr="full", status=2),
    case("full run on /dev/full", FULL_RUN, stdout="full", err=WARNING + NO_SPACE, status=3,
         regs=FULL_RUN_REGS),
    case("full run on a full disk", FULL_RUN, stdout="disk", err=WARNING + NO_SPACE, status=3,
         regs=FULL_RUN_REGS),
    # The clock is stored even though no reader is left for the lines.
    case("full run into a closed pipe", FULL_RUN, stdout="closed-pipe",
         err=WARNING + BROKEN_PIPE, status=3, regs=FULL_RUN_REGS),
    case("full run into a closed pipe, SIGPIPE ignored", FULL_RUN, stdout="closed-pipe",
         sigpipe="ignore", err=WARNING + BROKEN_PIPE, status=3, regs=FULL_RUN_REGS),
    case("rejection and warning on /dev/full", ["--cas", "9", "--trcd", "5"], stderr="full",
         out=UPDATED, status=3, regs=REWRITTEN),
    case("usage on /dev/full", ["--cas", "9"], stderr="full", status=2),
    case("usage on a closed pipe", ["--cas", "9"], stderr="closed-pipe", status=2),
    case("--help into a closed pipe", ["--help"], stdout="closed-pipe", err=BROKEN_PIPE,
         status=2),
    # Nothing lost: a stream that carries nothing may be anything.
    case("usage, stdout on /dev/full", ["--cas", "9"], stdout="full",
         err=rejected("--cas", "9") + USAGE),
]

# What the board build and any other build say of a device at /dev/mem.
NOT_MEMORY = {
    "qemu": lambda kind, major, minor: expected.text("not-memory", KIND=kind, MAJOR=major,
                                                     MINOR=minor),
    "namespace": lambda kind, major, minor: expected.text("not-simulated", KIND=kind),
}


def node_cases(runner, loop_numbers):
    """Nothing is mapped, read or written: status 1 and the reason."""
    refused = NOT_MEMORY[runner]
    cases = [
        case("a file short of the window", FULL_RUN, node="short", err=SHORT_WINDOW, status=1),
        case("an empty file", ["--show"], node="empty", err=SHORT_WINDOW, status=1),
        case("character device 1, 5", FULL_RUN, node="zero", err=refused("character", 1, 5),
             status=1),
    ]
    if loop_numbers:
        cases.append(case("a loop device over a board file", FULL_RUN, node="loop",
                          err=refused("block", *loop_numbers), status=1))
    return cases


LOCK_CASES = [
    case("a writer holds the lock", ["--trcd", "3"], lock=("exclusive", None),
         err=LOCK_HELD_WRITER, status=1),
    case("readers hold the lock", ["--trcd", "3"], lock=("shared", None),
         err=LOCK_HELD_READERS, status=1),
    case("--show while a writer holds it", ["--show"], lock=("exclusive", None),
         err=LOCK_HELD_WRITER, status=1),
    # Readers share it.
    case("--show while readers hold it", ["--show"], lock=("shared", None), out=SHOWN + "\n"),
    # A run waits for a holder that lets go within the bound.
    case("a writer lets go after 1 s", FULL_RUN, lock=("exclusive", 1.0),
         out=UPDATED + clock_set(200), err=WARNING, regs=FULL_RUN_REGS),
]


@contextlib.contextmanager
def held_lock(node, lock):
    """The test's own lock on the node, as another run would hold it."""
    if lock is None:
        yield
        return
    kind, seconds = lock
    with open(node, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX if kind == "exclusive" else fcntl.LOCK_SH)
        timer = threading.Timer(seconds, fcntl.flock, (f, fcntl.LOCK_UN)) if seconds else None
        if timer:
            timer.start()
        try:
            yield
        finally:
            if timer:
                timer.cancel()


LOOP_CTL_GET_FREE = 0x4C82


def attach_loop(work):
    """(node, backing file): a free loop device, its node made in this /dev,
    over a board file, or None when the kernel has none to give."""
    backing = os.path.join(work, "loop-board")
    simboard.write_window(backing, bytearray(simboard.SIZE))
    try:
        os.mknod("/dev/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
        control = os.open("/dev/loop-control", os.O_RDWR)
        try:
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
        finally:
            os.close(control)
        node = f"/dev/loop{number}"
        os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(7, number))
    except OSError:
        return None
    if subprocess.run(["losetup", node, backing], capture_output=True).returncode != 0:
        return None
    return node, backing


class Bed:
    """The private /dev of this run: the node at /dev/mem (or ROOT/dev/mem),
    /dev/full, a full file system and the loop device."""

    def __init__(self, work, node):
        self.work = work
        self.node = node
        self.loop = None
        full = os.path.join(work, "full")
        os.mkdir(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "full-disk", full], check=True)
        self.full_file = os.path.join(full, "out")
        with open(os.path.join(full, "filler"), "wb", buffering=0) as f:
            with contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * 4096)
        os.mknod("/dev/full", 0o666 | stat.S_IFCHR, os.makedev(1, 7))

    def loop_numbers(self):
        """A loop device over a board file of its own, or None where none can be had."""
        if self.loop is None and shutil.which("losetup"):
            self.loop = attach_loop(self.work)
        if self.loop is None:
            return None
        rdev = os.stat(self.loop[0]).st_rdev
        return os.major(rdev), os.minor(rdev)

    def close(self):
        if self.loop:
            subprocess.run(["losetup", "--detach", self.loop[0]], check=False)
        subprocess.run(["umount", os.path.dirname(self.full_file)], check=False)

    def prepare(self, kind, window):
        prepare_node(self.node, "file" if kind == "file" else "none", window)
        if kind == "short":
            with open(self.node, "wb") as f:
                f.truncate(simboard.BASE + simboard.REG1)  # ends inside the window
        elif kind == "empty":
            open(self.node, "wb").close()
        elif kind == "zero":
            os.mknod(self.node, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        elif kind == "loop":
            major, minor = self.loop_numbers()
            os.mknod(self.node, 0o600 | stat.S_IFBLK, os.makedev(major, minor))
        self.check(kind)

    def check(self, kind):
        """Never the memory device, and the node is the one this case made."""
        if not private_dev():
            sys.exit(f"{WHO}: refusing to run: /dev is not this test's tmpfs")
        mode = os.lstat(self.node).st_mode
        if stat.S_ISCHR(mode) and os.lstat(self.node).st_rdev == os.makedev(1, 1):
            sys.exit(f"{WHO}: refusing to run: {self.node} is the memory device")
        want = {"zero": stat.S_ISCHR, "loop": stat.S_ISBLK}.get(kind, stat.S_ISREG)
        if not want(mode):
            sys.exit(f"{WHO}: refusing to run: {self.node} is not the {kind} node")

    @contextlib.contextmanager
    def stream(self, target):
        """The file object a stream goes to, or None for a pipe to capture."""
        if target == "capture":
            yield None
        elif target == "full":
            with open("/dev/full", "wb") as f:
                yield f
        elif target == "disk":
            with open(self.full_file, "wb") as f:
                yield f
            os.remove(self.full_file)
        elif target == "closed-pipe":
            read_end, write_end = os.pipe()
            os.close(read_end)
            with os.fdopen(write_end, "wb") as f:
                yield f


def run_one(tool, bed, c):
    window = seed_window()
    bed.prepare(c["node"], window)

    def child_setup():
        if c["sigpipe"] == "ignore":
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    with bed.stream(c["stdout"]) as out, bed.stream(c["stderr"]) as err, \
            held_lock(bed.node, c["lock"]):
        proc = subprocess.run(tool + c["args"], stdin=subprocess.DEVNULL,
                              stdout=out or subprocess.PIPE, stderr=err or subprocess.PIPE,
                              timeout=60, env=ENV, preexec_fn=child_setup)
    problems = []
    for what, got, want in (("status", proc.returncode, c["status"]),
                            ("stdout", proc.stdout, c["out"] if out is None else None),
                            ("stderr", proc.stderr, c["err"] if err is None else None)):
        got = got.decode() if isinstance(got, bytes) else got
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    if c["node"] == "file":
        problems += window_problems(bed.node, window, c["regs"])
    elif c["node"] in ("short", "empty"):
        size = os.path.getsize(bed.node)
        if size not in (0, simboard.BASE + simboard.REG1) or simboard.data_extents(bed.node):
            problems.append("the short file was written to")
    elif c["node"] == "loop" and window_problems(bed.loop[1], bytearray(simboard.SIZE), {}):
        problems.append("the loop device's window was written to")
    return problems


def signal_cases():
    return [(f"{signal.Signals(s).name} amid the stores", s)
            for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]


def signal_problems(tool, bed, signum, work):
    """A signal that arrives as the run holds the signals for its stores
    (strace sends it at that very call) takes effect after the clock store:
    the whole sequence is in the window, and no line is printed."""
    window = seed_window()
    bed.prepare("file", window)
    log = os.path.join(work, "masks")
    trace = ["strace", "-qq", "-o", log, "-e", "trace=rt_sigprocmask", "--"]
    subprocess.run(trace + tool + FULL_RUN, capture_output=True, timeout=60, env=ENV, check=True)
    with open(log) as f:
        calls = [line for line in f if line.startswith("rt_sigprocmask(")]
    holds = [i for i, line in enumerate(calls, 1) if line.startswith("rt_sigprocmask(SIG_BLOCK, ~[")]
    if len(holds) != 1:
        return [f"want one call that holds the signals, got {calls}"]
    bed.prepare("file", window)
    inject = f"inject=rt_sigprocmask:signal={signal.Signals(signum).name}:when={holds[0]}"
    proc = subprocess.run(trace[:-1] + ["-e", inject, "--"] + tool + FULL_RUN, capture_output=True,
                          text=True, timeout=60, env=ENV)
    problems = []
    # strace ends as its tracee did: killed by the signal, which it passes on.
    if proc.returncode not in (-signum, 128 + signum):
        problems.append(f"status: got {proc.returncode}, want the signal {signum}")
    if proc.stdout:
        problems.append(f"stdout: got {proc.stdout!r}, want nothing")
    return problems + window_problems(bed.node, window, FULL_RUN_REGS)


def recipe_problems(bed, work):
    """README's save, change, check, restore, as a script under set -e in a
    folder on a full disk: the save fails, so nothing after it runs."""
    window = seed_window()
    bed.prepare("file", window)
    folder = os.path.dirname(bed.full_file)
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs, exist_ok=True)
    with open(os.path.join(stubs, "memtester"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")  # a failing check would restore
    os.chmod(os.path.join(stubs, "memtester"), 0o755)
    script = "set -e\n" + "".join(line + "\n" for line in readme_recipe(README))
    env = dict(ENV, PATH=stubs + os.pathsep + ENV["PATH"])
    proc = subprocess.run(["sh", "-c", script], cwd=folder, capture_output=True, text=True,
                          timeout=60, env=env)
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(folder, "good"))
    problems = []
    if (proc.returncode, proc.stdout, proc.stderr) != (2, "", NO_SPACE):
        problems.append(f"got status {proc.returncode}, {proc.stdout!r}, {proc.stderr!r}; "
                        f"want 2, nothing, {NO_SPACE!r}")
    return problems + window_problems(bed.node, window, {})


def run_all(tool, node, runner, sanitized):
    with tempfile.TemporaryDirectory() as work:
        bed = None
        try:
            bed = Bed(work, node)
            cases = OUTPUT_CASES + node_cases(runner, bed.loop_numbers()) + LOCK_CASES
            if not bed.loop:
                print("skip the loop device: losetup found none")
            results = [(c["name"], run_one(tool, bed, c)) for c in cases]
            if runner == "namespace" and shutil.which("strace"):
                results += [(name, signal_problems(tool, bed, s, work)) for name, s in signal_cases()]
            else:
                print("skip the signals amid the stores: they need strace on a host build")
            if runner == "namespace":
                results.append(("README's recipe, its save on a full disk",
                                recipe_problems(bed, work)))
        finally:
            if bed:
                bed.close()
    return report(results)


def inside_namespace(binary, runner, qemu, sanitized):
    if not private_dev() or os.path.lexists("/dev/mem"):
        sys.exit(f"{WHO}: refusing to run: /dev is not a fresh tmpfs of this test")
    if runner == "qemu":
        with simboard.qemu_root() as (root, node):
            return run_all([qemu, "-L", root, "-0", NAME, binary], node, runner, sanitized)
    with tempfile.TemporaryDirectory() as bindir:
        # Found on PATH, so that argv[0] is the plain name, under strace too.
        os.symlink(binary, os.path.join(bindir, NAME))
        ENV["PATH"] = bindir + os.pathsep + ENV["PATH"]
        os.environ["PATH"] = ENV["PATH"]
        return run_all([NAME], "/dev/mem", runner, sanitized)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", choices=("namespace", "qemu"), default="namespace")
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    if opts.inside_namespace:
        return inside_namespace(binary, opts.runner, opts.qemu, opts.sanitized)
    extra = ["--runner", opts.runner, "--qemu", opts.qemu] + (["--sanitized"] if opts.sanitized else [])
    return in_private_dev(WHO, "tests.e2e.faults_test",
                          ["--inside-namespace", "--binary", binary] + extra)


if __name__ == "__main__":
    sys.exit(main())
