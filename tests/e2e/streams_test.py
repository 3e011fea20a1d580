# SPDX-License-Identifier: MIT
"""Closed standard streams: /dev/mem never keeps descriptor 0, 1 or 2.

  --runner namespace  a host build in a private mount namespace whose /dev is
                      a tmpfs holding a plain file mem (needs root, else 77)
  --runner qemu       an ARM build under qemu-arm -L ROOT, ROOT/dev/mem the board file

Run from the repository root: python3 -m tests.e2e.streams_test ...

Every run closes none, one or all of stdin, stdout and stderr and runs under
strace. It must print exactly its lines on the streams left open, end with
its status, map the window through a descriptor above 2, write nothing through
a descriptor open on /dev/mem, and leave data in the device file only inside
the window, which holds exactly the expected registers.

qemu-arm closes the files it opens itself before the guest starts, so the
guest's open gets the lowest free descriptor, as a native process's does;
each run checks that it does.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import simboard
from tests.e2e import expected
from tests.e2e.cases import CLOCK, NAME, TRC5, TRCD3, UPDATED, USAGE, WARNING, clock_set, rejected
from tests.e2e.run_cases import report, seed_window, window_problems

WHO = "streams_test"
PRIVATE_DEV_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "private_dev.sh")
STREAMS = {"stdin": 0, "stdout": 1, "stderr": 2}
CLOSINGS = [[], ["stdin"], ["stdout"], ["stderr"], ["stdin", "stdout", "stderr"]]

# A writing run with a rejection, a usage run and a run with the clock, as
# they end with every stream open.
RUNS = [
    {"args": ["--cas", "4", "--trc", "5"], "status": 0, "out": UPDATED,
     "err": rejected("--cas", "4") + WARNING, "regs": TRC5, "maps": True, "writes": True},
    {"args": ["--tras", "17"], "status": 0, "out": "",
     "err": rejected("--tras", "17") + USAGE, "regs": {}, "maps": True, "writes": False},
    {"args": ["--trcd", "3", "--cpuclk", "266"], "status": 0, "out": UPDATED + clock_set(266),
     "err": WARNING, "regs": {**TRCD3, CLOCK: 0x6404}, "maps": True, "writes": True},
]
# No descriptor above 2 to move to: the move fails, nothing is mapped.
LIMITED = {"args": ["--trcd", "3"], "status": 1, "out": "",
           "err": expected.text("fcntl-error", ERROR="Invalid argument"), "regs": {}, "maps": False,
           "writes": False}
# A line for a closed stream is lost: the status says so, 3 once the
# registers were written and 2 when nothing was, and standard error, when
# open, says why.
LOST = expected.text("write-error", ERROR="Bad file descriptor")


def expected_ends(run, fds):
    """The status, stdout and stderr of a run with the streams `fds` closed."""
    out = "" if 1 in fds else run["out"]
    err = "" if 2 in fds else run["err"]
    lost = (1 in fds and run["out"]) or (2 in fds and run["err"])
    if run["status"] != 0 or not lost:
        return run["status"], out, err
    return (3 if run["writes"] else 2), out, "" if 2 in fds else err + LOST

TRACED = "openat,open,fcntl,dup,dup2,dup3,mmap,write,close"
# LeakSanitizer cannot run under ptrace; the other suites check for leaks.
ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, [ENV.get("ASAN_OPTIONS"), "detect_leaks=0"]))
CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+|0x[0-9a-f]+)")


def descriptor_problems(log, lowest_free, maps):
    """Follows every descriptor open on /dev/mem through the strace log."""
    devmem, opened, mapped, problems = set(), [], 0, []
    with open(log) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            call, args, result = m.group(1), m.group(2).split(", "), int(m.group(3), 0)
            if call in ("open", "openat") and any(a.endswith('/dev/mem"') for a in args):
                if result >= 0:
                    devmem.add(result)
                    opened.append(result)
            elif call in ("fcntl", "dup", "dup2", "dup3") and int(args[0]) in devmem:
                if result >= 0 and (call != "fcntl" or args[1].startswith("F_DUPFD")):
                    devmem.add(result)
            elif call == "close":
                devmem.discard(int(args[0]))
            elif call == "mmap" and len(args) == 6 and args[5] == "0xc0000000":
                mapped += 1
                if int(args[4]) <= 2 or devmem & {0, 1, 2}:
                    problems.append(f"mapped through descriptor {args[4]}, /dev/mem open on "
                                    f"{sorted(devmem)}")
            elif call == "write" and int(args[0]) in devmem:
                problems.append(f"wrote through /dev/mem's descriptor: {line.strip()}")
    if opened != [lowest_free]:
        problems.append(f"opens of /dev/mem returned {opened}, want [{lowest_free}]")
    if mapped != (1 if maps else 0):
        problems.append(f"the window was mapped {mapped} times")
    if devmem:
        problems.append(f"/dev/mem still open at exit on {sorted(devmem)}")
    return problems


def check_node(node):
    if node == "/dev/mem":
        if not private_dev():
            sys.exit(f"{WHO}: refusing to run: /dev is not this test's tmpfs")
    else:
        simboard.refuse_real_devmem(WHO)  # qemu-arm falls back to it without ROOT/dev/mem
    if not stat.S_ISREG(os.lstat(node).st_mode):
        sys.exit(f"{WHO}: refusing to run: the board file {node} is not a plain file")


def private_dev():
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split(" - ") for line in f]
    dev = [after.split()[:2] for before, after in mounts if before.split()[4] == "/dev"]
    return dev != [] and dev[-1] == ["tmpfs", "simboard"]  # as private_dev.sh names it


def run_one(tool, node, window, run, closed, work, limited=False):
    simboard.write_window(node, window)
    if simboard.data_outside_window(node):
        sys.exit(f"{WHO}: the file system of {node} does not report holes")
    check_node(node)
    log = os.path.join(work, "strace")
    limit = ["prlimit", "--nofile=3:3", "--"] if limited else []
    fds = [STREAMS[s] for s in closed]

    def close_streams():
        for fd in fds:
            os.close(fd)

    proc = subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=" + TRACED, "--"] + limit +
                          tool + run["args"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120, env=ENV, preexec_fn=close_streams)
    problems = []
    for what, got, want in zip(("status", "stdout", "stderr"),
                               (proc.returncode, proc.stdout, proc.stderr), expected_ends(run, fds)):
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    lowest_free = min(fds + [3])
    problems += descriptor_problems(log, lowest_free, run["maps"])
    outside = simboard.data_outside_window(node)
    if outside:
        with open(node, "rb") as f:
            f.seek(outside[0][0])
            head = f.read(48)
        problems.append(f"data outside the window at {[(hex(s), hex(e)) for s, e in outside]}, "
                        f"first bytes {head!r}")
    problems += window_problems(node, window, run["regs"])
    return problems


def run_all(tool, node, sanitized):
    """tool: the argument vector that starts the binary as NAME."""
    window = seed_window()
    with tempfile.TemporaryDirectory() as work:
        runs = [(run, closed, False) for run in RUNS for closed in CLOSINGS]
        if sanitized:
            # Its runtime wants descriptors above 2 for itself and never starts.
            print("skip the run limited to 3 descriptors: the sanitizer runtime cannot start")
        else:
            # The move fails with descriptor 0, and with 2: its message must not reach the file.
            runs += [(LIMITED, ["stdin"], True), (LIMITED, ["stderr"], True)]
        results = []
        for run, closed, limited in runs:
            label = " ".join([NAME] + run["args"]) + "  [closed: " + (" ".join(closed) or "none") + \
                (", 3 descriptors at most" if limited else "") + "]"
            results.append((label, run_one(tool, node, window, run, closed, work, limited)))
    return report(results)


def in_private_dev(who, module, args, tools=()):
    """Runs `python3 -m module args` from the repository root in the private
    mount namespace of private_dev.sh, whose /dev is a fresh tmpfs. 77, the
    skip, where it cannot be had: not root, or unshare or one of `tools`
    missing."""
    simboard.refuse_real_devmem(who)
    if os.geteuid() != 0:
        print(f"{who}: skipped: a private /dev needs root (a mount namespace)")
        return 77
    for tool in ("unshare",) + tuple(tools):
        if not shutil.which(tool):
            print(f"{who}: skipped: {tool} is missing")
            return 77
    with tempfile.TemporaryDirectory() as keep:
        return subprocess.run([PRIVATE_DEV_SH, keep, sys.executable, "-m", module] + args,
                              cwd=simboard.ROOT).returncode


def in_namespace(binary, extra):
    return in_private_dev(WHO, "tests.e2e.streams_test",
                          ["--inside-namespace", "--binary", binary] + extra, ("strace", "prlimit"))


def inside_namespace(binary, sanitized):
    node = "/dev/mem"
    if not private_dev() or os.path.lexists(node):
        sys.exit(f"{WHO}: refusing to run: /dev is not a fresh tmpfs of this test")
    with tempfile.TemporaryDirectory() as bindir:
        # strace runs the binary found on PATH with argv[0] as given.
        os.symlink(binary, os.path.join(bindir, NAME))
        ENV["PATH"] = bindir + os.pathsep + ENV["PATH"]
        return run_all([NAME], node, sanitized)


def with_qemu(binary, qemu, sanitized):
    for tool in ("strace", "prlimit"):
        if not shutil.which(tool):
            sys.exit(f"{WHO}: needs {tool}")
    with simboard.qemu_root() as (root, node):
        return run_all([qemu, "-L", root, "-0", NAME, binary], node, sanitized)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", choices=("namespace", "qemu"), default="namespace")
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--sanitized", action="store_true",
                        help="the binary is built with AddressSanitizer")
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    if opts.inside_namespace:
        return inside_namespace(binary, opts.sanitized)
    if opts.runner == "qemu":
        return with_qemu(binary, opts.qemu, opts.sanitized)
    return in_namespace(binary, ["--sanitized"] if opts.sanitized else [])


if __name__ == "__main__":
    sys.exit(main())
