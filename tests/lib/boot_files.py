# SPDX-License-Identifier: MIT
"""The files the board's init script reads, made as a case asks: the
options file, in each kind it may be found, a search's lock in the state
folder, held by a live process or by one that has ended, and the plan of an
unfinished search.
"""

import os
import shutil
import subprocess

from tests.lib.registers import SHOWN_7567


def boot_id():
    """This boot's id, as a search's lock names it."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def process_start(pid):
    """The process's start time, the twentieth field after its name in /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()[19]


def write_config(path, config, mark):
    """The options file at path as a case gives it (see the init-script
    test's case()): its text, or a kind of file in its place; {mark} in the
    text is the file that a command run from it would make."""
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)
    if config is None:
        return
    if config == "dir":
        os.mkdir(path)
        return
    if config in ("fifo", "link-to-fifo"):
        fifo = path if config == "fifo" else path + ".fifo"
        if not os.path.lexists(fifo):
            os.mkfifo(fifo)
        if config == "link-to-fifo":
            os.symlink(fifo, path)
        return
    if config == "link-to-zero":
        os.symlink("/dev/zero", path)
        return
    if config == "link-to-proc":
        os.symlink("/proc/version", path)
        return
    if config == "link-to-missing":
        os.symlink(path + ".missing", path)
        return
    if isinstance(config, bytes):
        with open(path, "wb") as f:
            f.write(config)
        return
    with open(path, "w") as f:
        f.write("--trcd 3\n" if config == "unreadable" else config.replace("{mark}", mark))
    if config == "unreadable":
        os.chmod(path, 0)


def write_lock(state, search):
    """The state folder, root's alone, with a search's lock.1 as the search
    writes it ("PID BOOT START"); returns the process that holds it and is
    alive, or None."""
    shutil.rmtree(state, ignore_errors=True)
    if search is None:
        return None
    os.mkdir(state, 0o700)
    holder = subprocess.Popen(["sleep", "600"])
    if search == "gone":
        holder.kill()
        holder.wait()
        pid, start = holder.pid, "1"
    else:
        pid, start = holder.pid, process_start(holder.pid)
    with open(os.path.join(state, "lock.1"), "w") as f:
        f.write(f"{pid} {boot_id()} {start}\n")
    return holder if search == "live" else None


def write_plan(folder, check, unattended="yes"):
    """A plan in folder as a search writes it, for the field trcd from the
    registers, with the check given and unattended yes or no."""
    with open(os.path.join(folder, "search"), "w") as f:
        f.write(f"fields trcd\ncheck {check}\nmargin 1\nunattended {unattended}\n"
                f"start {SHOWN_7567}\nsince 0\nfirst 0\ntimeout default\n")
