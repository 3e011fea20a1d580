# SPDX-License-Identifier: MIT
"""sdramtune-check run as a user runs it: a host build here, a board build
under qemu-arm -L ROOT, with a /proc/meminfo of the test's where a run asks
for one; and its memory changed from outside while it runs.
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import simboard
from tests.lib.testbeds import under_qemu


@contextlib.contextmanager
def root_with(meminfo=None):
    """A folder that stands for the board's root: qemu-arm's -L, and, with
    meminfo, its proc/meminfo."""
    with tempfile.TemporaryDirectory() as root:
        if meminfo is not None:
            os.makedirs(os.path.join(root, "proc"))
            with open(os.path.join(root, "proc", "meminfo"), "w") as f:
                f.write(meminfo)
        yield root


class Check:
    """The check of a build (tests/lib/build.py), as its runs start."""

    def __init__(self, build):
        self.build = build

    def command(self, args, root, binary=None):
        """The argument vector of a run of the build's check, or of `binary`,
        with root as qemu-arm's -L."""
        binary = binary or self.build.check
        if self.build.board:
            return under_qemu(self.build.qemu_user, root, "sdramtune-check", binary) + args
        return [binary] + args

    def run(self, args, meminfo=None, binary=None, **popen):
        """A finished run of the check (the build's, or `binary`), with text
        streams unless told otherwise."""
        simboard.refuse_real_devmem("sdramtune-check's run")
        with root_with(meminfo) as root:
            argv = self.command(args, root, binary)
            if meminfo is not None and not self.build.board:
                # The check reads /proc/meminfo itself: a private mount namespace
                # shows it another.
                if os.geteuid() != 0 or not shutil.which("unshare"):
                    raise unittest.SkipTest("another /proc/meminfo needs root and unshare")
                fake = os.path.join(root, "proc", "meminfo")
                argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /proc/meminfo && exec "$@"', fake] + argv
            popen.setdefault("capture_output", "stdout" not in popen)
            popen.setdefault("text", True)
            return subprocess.run(argv, timeout=600, **popen)


def flip_bits(proc, size):
    """Flips one bit of a word of the check's memory every 50 ms until the
    run ends: the check's mapping is its one mapping of `size` bytes."""
    start = None
    while proc.poll() is None and start is None:
        try:
            with open(f"/proc/{proc.pid}/maps") as f:
                for line in f:
                    low, high = (int(x, 16) for x in line.split()[0].split("-"))
                    if high - low == size:
                        start = low
        except OSError:
            return
        time.sleep(0.01)
    k = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/mem", "r+b", buffering=0) as mem:
                at = start + (k * 4099 * 8) % size
                mem.seek(at)
                byte = mem.read(1)
                mem.seek(at)
                mem.write(bytes([byte[0] ^ 0x10]))
        except OSError:
            return
        k += 1
        time.sleep(0.05)
