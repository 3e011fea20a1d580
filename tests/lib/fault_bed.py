# SPDX-License-Identifier: MIT
"""The private /dev of the runs that meet a fault (tests/e2e/faults_test.py):
the node at /dev/mem (or qemu-arm's ROOT/dev/mem) that a case asks for,
/dev/full, a full file system, a loop device over a board file, and a lock
on the node held as another run would hold it. Every node is checked not
to be the memory device before a run.
"""

import contextlib
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import threading

import simboard
from tests.lib.registers import prepare_node
from tests.lib.testbeds import in_private_dev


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
        if not in_private_dev():
            sys.exit(f"fault bed: refusing to run: /dev is not this test's tmpfs")
        mode = os.lstat(self.node).st_mode
        if stat.S_ISCHR(mode) and os.lstat(self.node).st_rdev == os.makedev(1, 1):
            sys.exit(f"fault bed: refusing to run: {self.node} is the memory device")
        want = {"zero": stat.S_ISCHR, "loop": stat.S_ISBLK}.get(kind, stat.S_ISREG)
        if not want(mode):
            sys.exit(f"fault bed: refusing to run: {self.node} is not the {kind} node")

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
