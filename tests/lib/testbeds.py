# SPDX-License-Identifier: MIT
"""The places where the tool's /dev/mem is the board file: umockdev-run or
the private mount namespace of private_dev.sh, with a /dev of its own,
where a suite re-runs itself, and the environments its runs get there;
and qemu-arm -L ROOT, where a board binary's /dev/mem is ROOT/dev/mem.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

import simboard

PRIVATE_DEV_SH = os.path.join(simboard.ROOT, "tests", "e2e", "private_dev.sh")

# umockdev's preload library comes before a sanitizer runtime; tell ASan
# that this is expected. No effect on a build without it.
PRELOAD_ENV = dict(os.environ)
PRELOAD_ENV["ASAN_OPTIONS"] = ":".join(filter(None, [PRELOAD_ENV.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
# LeakSanitizer cannot run under ptrace: a traced run's environment.
TRACED_ENV = dict(PRELOAD_ENV, ASAN_OPTIONS=PRELOAD_ENV["ASAN_OPTIONS"] + ":detect_leaks=0")


def under_qemu(qemu, root, program, binary, flags=()):
    """The argument vector of a board binary under qemu-arm with `flags`,
    `program` its argv[0] and root its /, whose dev/mem stands for the
    memory device (simboard.qemu_root makes one)."""
    return [qemu] + list(flags) + ["-L", root, "-0", program, binary]


def umockdev(who, module):
    """The testbed of a host build: umockdev-run, its /dev/mem a plain file."""
    return lambda opts, argv: simboard.run_in_umockdev(who, module, argv)


def private_dev(who, module, tools=()):
    """The testbed of a host build that needs a real path: the private mount
    namespace of private_dev.sh, whose /dev is a fresh tmpfs. Its status is
    77, the skip, where that cannot be had: not root, or unshare or one of
    `tools` missing."""
    def run(opts, argv):
        simboard.refuse_real_devmem(who)
        if os.geteuid() != 0:
            print(f"{who}: skipped: a private /dev needs root (a mount namespace)")
            return 77
        for tool in ("unshare",) + tuple(tools):
            if not shutil.which(tool):
                print(f"{who}: skipped: {tool} is missing")
                return 77
        with tempfile.TemporaryDirectory() as keep:
            return subprocess.run([PRIVATE_DEV_SH, keep, sys.executable, "-m", module] + argv,
                                  cwd=simboard.ROOT).returncode
    return run


def in_private_dev():
    """Whether this process's /dev is the tmpfs that private_dev.sh mounted."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split(" - ") for line in f]
    dev = [after.split()[:2] for before, after in mounts if before.split()[4] == "/dev"]
    return dev != [] and dev[-1] == ["tmpfs", "simboard"]  # as private_dev.sh names it


def require_fresh_private_dev(who):
    """Stops unless /dev is private_dev.sh's tmpfs and holds no mem yet."""
    if not in_private_dev() or os.path.lexists("/dev/mem"):
        sys.exit(f"{who}: refusing to run: /dev is not a fresh tmpfs of this test")


@contextlib.contextmanager
def on_path(binary, name):
    """binary found on PATH as `name`, in this process's and TRACED_ENV's
    PATH: strace runs what it finds there with argv[0] as given."""
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(binary, os.path.join(folder, name))
        TRACED_ENV["PATH"] = os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
        yield


def children():
    """The process ids of this process's children that are still there."""
    pids = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            pids += [int(p) for p in f.read().split()]
    return pids
