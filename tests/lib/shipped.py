# SPDX-License-Identifier: MIT
"""The board programs as shipped, run under qemu-arm: their system calls
under -strace, each in the order the program makes them and each known to
the board's oldest kernel, and the tool's poll counted in qemu's
per-instruction log.
"""

import collections
import contextlib
import os
import re
import subprocess
import sys

import simboard
from tests.lib import traces
from tests.lib.expected import NOT_MAPPABLE, WARNING
from tests.lib.isa import CONDITION, INSTRUCTION
from tests.lib.testbeds import under_qemu

WHO = "board program"
FULL_RUN = ["--trcd", "3", "--cpuclk", "200"]


class Shipped:
    """A program of a board build (tests/lib/build.py), as shipped and as
    linked (NAME.unstripped beside it), and the tools that run and read it."""

    def __init__(self, build, program):
        self.program = program
        self.binary = build.tool if program == "sdramtune" else build.check
        self.unstripped = self.binary + ".unstripped"
        self.qemu, self.objdump, self.readelf = build.qemu_user, build.objdump, build.readelf


def qemu_run(shipped, root, node, args, qemu_flags, preexec_fn=None, unmappable=False):
    """The tool under qemu-arm -L ROOT, its dev/mem the node checked first."""
    simboard.refuse_real_devmem(WHO)
    if unmappable:
        simboard.require_unmappable_node(WHO, node)
    else:
        simboard.require_board_file(WHO, node)
    return subprocess.run(under_qemu(shipped.qemu, root, "sdramtune", shipped.binary, qemu_flags)
                          + args, capture_output=True, text=True, timeout=300,
                          preexec_fn=preexec_fn)


@contextlib.contextmanager
def stuck_board():
    """A qemu root whose board file holds a window of zeros, where nothing
    clears the apply bit: (root, node), and the root takes logs too."""
    with simboard.qemu_root() as (root, node):
        simboard.write_window(node, bytearray(simboard.SIZE))
        yield root, node


@contextlib.contextmanager
def unmappable_board():
    """A qemu root whose dev/mem is a fifo: the open succeeds and the mapping
    fails with ENODEV."""
    with simboard.qemu_root() as (root, node):
        os.mkfifo(node)
        yield root, node


STDIO = {"write", "writev"}


def traced_calls(shipped, args, close_stdin, unmappable):
    """The calls of one run under qemu-arm -strace, each (name, args, result),
    and what is wrong with them. The trace goes to a log file that qemu
    opens, which would take a closed standard input's descriptor; with stdin
    closed it goes to qemu's standard error instead, the tool's own too, so
    that run must write nothing there. A run on the unmappable board must
    end with status 1 and the mapping's message."""
    with unmappable_board() if unmappable else stuck_board() as (root, node):
        log = os.path.join(root, "strace.log")
        if close_stdin:
            proc = qemu_run(shipped, root, node, args, ["-strace"], preexec_fn=lambda: os.close(0),
                            unmappable=unmappable)
            trace = proc.stderr
        else:
            proc = qemu_run(shipped, root, node, args, ["-strace", "-D", log],
                            unmappable=unmappable)
            with open(log) as f:
                trace = f.read()
    problems = []
    if unmappable:
        if (proc.returncode, proc.stdout, proc.stderr) != (1, "", NOT_MAPPABLE):
            problems.append(f"the refused mapping: status {proc.returncode}, {proc.stdout!r}, {proc.stderr!r}")
    elif proc.returncode != 0 or not proc.stdout:
        problems.append(f"the run failed: status {proc.returncode}, {proc.stdout!r}")
    calls, kernel = traces.kernel_problems(trace)
    return calls, problems + kernel


def matches(want, got):
    """A call's arguments against the wanted ones, None matching any."""
    return len(got) >= len(want) and all(w is None or w == g for w, g in zip(want, got))


def own_calls_problems(calls, close_stdin, unmappable, lock):
    """The tool's own calls after the C library's start-up: the open, the
    move above the standard streams' descriptors when stdin is closed, what
    the node is and how long, the mapping, the lock (`lock`: flock's
    operation), the signals held around the stores of a writing run, the
    output, the unmapping and the close, in that order; after a refused
    mapping, its message and the close."""
    problems = []
    opens = [i for i, c in enumerate(calls) if c[0] == "open"]
    if len(opens) != 1:
        return [f"{len(opens)} opens, want 1"]
    own = calls[opens[0]:]
    fd = own[0][2]
    expected = [("open", ['"/dev/mem"', "O_RDWR|O_LARGEFILE"])]
    if close_stdin:
        # The lowest free descriptor is standard input's; it must not stay there.
        expected += [("fcntl64", ["0", "F_DUPFD", "3"]), ("close", ["0"])]
        if fd != "0":
            problems.append(f"with stdin closed the open got descriptor {fd}, want 0")
        fd = own[1][2] if len(own) > 1 else "?"
    elif not fd.isdigit() or int(fd) <= 2:
        problems.append(f"the open got descriptor {fd}, want one above 2")
    # fstat64, not musl's statx first: the board's oldest kernels lack statx.
    # A plain file's length is asked for (the fifo has none).
    expected.append(("fstat64", [fd, None]))
    if not unmappable:
        expected.append(("_llseek", [fd, "0", "0", None, "SEEK_END"]))
    expected.append(("mmap2", ["NULL", "65536", "PROT_READ|PROT_WRITE", "MAP_SHARED", fd, "0xc0000"]))
    if not unmappable:
        expected.append(("flock", [fd, lock]))
    window = None
    for (name, args), (got_name, got_args, result) in zip(expected, own):
        if name != got_name or not matches(args, got_args):
            problems.append(f"got {got_name}({','.join(got_args)}), "
                            f"want {name}({','.join(a or '*' for a in args)})")
        if name == "mmap2":
            window = result
    rest = own[len(expected):]
    if unmappable:
        if window is None or not window.startswith("-1 errno=19"):
            problems.append(f"mmap2 returned {window}, want -1 errno=19 (ENODEV)")
        shape = ["output" if c[0] in STDIO and c[1][0] == "2" else c[0] for c in rest]
        collapsed = [s for i, s in enumerate(shape) if i == 0 or s != shape[i - 1]]
        if collapsed != ["output", "close", "exit_group"]:
            problems.append("after the refused mmap2: " + " ".join(collapsed)
                            + ", want output close exit_group")
        closes = [c[1] for c in rest if c[0] == "close"]
        if closes != [[fd]]:
            problems.append(f"closes after the refused mmap2: {closes}, want close({fd}) once")
        return problems

    # Output goes to the standard streams only; stdio asks once whether stdout is a terminal.
    def is_output(c):
        return (c[0] in STDIO and c[1][0] in ("1", "2")) or (c[0] == "ioctl" and c[1][:2] == ["1", "TIOCGWINSZ"])
    shape = [c[0] if not is_output(c) else "output" for c in rest]
    collapsed = [s for i, s in enumerate(shape) if i == 0 or s != shape[i - 1]]
    # A writing run holds the signals around its stores, before any line.
    held = ["rt_sigprocmask"] if lock == LOCK_EX else []
    if collapsed not in (held + ["output", "munmap", "close", "output", "exit_group"],
                         held + ["output", "munmap", "close", "exit_group"]):
        problems.append("after flock: " + " ".join(collapsed))
    masks = [c[1][0] for c in rest if c[0] == "rt_sigprocmask"]
    if masks != (["SIG_BLOCK", "SIG_SETMASK"] if held else []):
        problems.append(f"signal masks after flock: {masks}")
    for name, args, _ in rest:
        if name == "munmap" and args != [window, "65536"]:
            problems.append(f"munmap({','.join(args)}), want munmap({window},65536)")
        if name == "close" and args != [fd]:
            problems.append(f"close({','.join(args)}), want close({fd})")
        if name not in ("munmap", "close") and name != "exit_group" and args and args[0] == fd:
            problems.append(f"{name} uses the /dev/mem descriptor {fd}")
    return problems


# flock's operations as qemu prints them: LOCK_EX or LOCK_SH, with LOCK_NB.
LOCK_EX, LOCK_SH = "6", "5"


def poll_problems(shipped):
    """What is wrong with the poll of a full run with the apply bit stuck, and
    the number of instructions executed."""
    objdump = subprocess.run([shipped.objdump, "-d", "--no-show-raw-insn", shipped.unstripped],
                             check=True, capture_output=True, text=True).stdout
    halfword_loads = set()
    for line in objdump.splitlines():
        m = INSTRUCTION.match(line)
        if m and re.fullmatch(r"ldrh" + CONDITION, m.group(2)):
            halfword_loads.add(int(m.group(1), 16))
    with stuck_board() as (root, node):
        log = os.path.join(root, "exec.log")
        proc = qemu_run(shipped, root, node, FULL_RUN,
                        ["-singlestep", "-d", "exec,nochain", "-D", log])
        counts = collections.Counter()
        with open(log) as f:
            for line in f:
                m = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
                if m:
                    counts[int(m.group(1), 16)] += 1
    problems = []
    if proc.returncode != 0 or WARNING not in proc.stderr:
        problems.append(f"the stuck run did not warn: status {proc.returncode}, {proc.stderr!r}")
    if not halfword_loads:
        problems.append("no ldrh instruction in the binary")
    # The poll is the one halfword load that the stuck run repeats.
    most = max((counts[a] for a in halfword_loads), default=0)
    if most != 100000:
        problems.append(f"the most executed ldrh ran {most} times, want 100000")
    return problems, sum(counts.values())


# The memory check's runs.

# The check's traced run: the least memory it takes, one loop of every pattern.
CHECK_RUN = ["--size", "64K"]
CHECK_BYTES = "65536"
CHECK_SUMMARY = re.compile(r"passed: 64 KiB, 1 loop, 10 patterns, \d+\.\d s, 0 errors\n")
MLOCK_WARNING = re.compile(r"sdramtune-check: mlock: .+: the memory may be swapped out, "
                           r"and swap tested instead of RAM\n")
# The refresh pattern's idle wait, in milliseconds.
IDLE_WAIT = "2000"


def qemu_check_run(shipped, root, args, qemu_flags):
    """sdramtune-check under qemu-arm -L ROOT. The check opens no /dev/mem,
    and ROOT has none: a run that tried would find nothing there."""
    simboard.refuse_real_devmem(WHO)
    if os.path.lexists(os.path.join(root, "dev", "mem")):
        sys.exit(f"{WHO}: refusing to run the check beside a dev/mem in {root}")
    return subprocess.run(under_qemu(shipped.qemu, root, "sdramtune-check", shipped.binary,
                                     qemu_flags) + args, capture_output=True, text=True,
                          timeout=300)


def check_traced_calls(shipped):
    """The calls of CHECK_RUN under qemu-arm -strace, the run, and what is
    wrong with its calls' kernels and its end."""
    with simboard.qemu_root() as (root, _):
        log = os.path.join(root, "strace.log")
        proc = qemu_check_run(shipped, root, CHECK_RUN, ["-strace", "-D", log])
        with open(log) as f:
            trace = f.read()
    calls, problems = traces.kernel_problems(trace)
    if proc.returncode != 0 or not CHECK_SUMMARY.fullmatch(proc.stdout):
        problems.append(f"the run failed: status {proc.returncode}, {proc.stdout!r}, "
                        f"want status 0 and one passed: line")
    return calls, proc, problems


def check_own_calls_problems(calls, proc):
    """The check's own calls after the C library's start-up, in order: SIGPIPE
    held back before any line; /proc/meminfo opened (its one open), read and
    closed; the memory mapped and locked; the idle wait (polls on no
    descriptor, the first for the whole wait), with the clock read around it;
    the mlock warning if the lock was refused, the summary, exit_group(0)."""
    problems = []
    opens = [i for i, c in enumerate(calls) if c[0] == "open"]
    if len(opens) != 1:
        return [f"{len(opens)} opens, want 1: " + ", ".join(",".join(calls[i][1]) for i in opens)]
    first_line = next((i for i, c in enumerate(calls) if c[0] in STDIO), len(calls))
    if not any(c[0] == "rt_sigprocmask" and c[1][0] == "SIG_BLOCK" for c in calls[:first_line]):
        problems.append("no rt_sigprocmask(SIG_BLOCK,...) before the first line written")
    own = calls[opens[0]:]
    _, args, fd = own[0]
    if args[:2] != ['"/proc/meminfo"', "O_RDONLY|O_LARGEFILE"]:
        problems.append(f"open({','.join(args)}), "
                        f"want open(\"/proc/meminfo\",O_RDONLY|O_LARGEFILE)")
    if not fd.isdigit() or int(fd) <= 2:
        return problems + [f"the open got descriptor {fd}, want one above 2"]
    at = 1
    while at < len(own) and own[at][0] == "read" and own[at][1][0] == fd:
        at += 1
    if at == 1:
        problems.append(f"no read({fd},...) after the open")
    expected = [("close", [fd]),
                ("mmap2", ["NULL", CHECK_BYTES, "PROT_READ|PROT_WRITE",
                           "MAP_PRIVATE|MAP_ANONYMOUS", "-1", "0"]),
                ("mlock", [None, CHECK_BYTES])]
    got = own[at:at + len(expected)]
    order = [f"got {got_name}({','.join(got_args)}), "
             f"want {want_name}({','.join(a or '*' for a in want_args)})"
             for (want_name, want_args), (got_name, got_args, _) in zip(expected, got)
             if want_name != got_name or not matches(want_args, got_args)]
    if at == 1 or len(got) < len(expected) or order:
        return problems + order + ["after the open: " + " ".join(c[0] for c in own[1:])]
    memory, locked = got[1][2], got[2][2]
    if got[2][1][0] != memory:
        problems.append(f"mlock({','.join(got[2][1])}) is not of the mapping at {memory}")
    refused = not locked.startswith("0")
    if refused != bool(MLOCK_WARNING.fullmatch(proc.stderr)) or (not refused and proc.stderr):
        problems.append(f"mlock returned {locked}, and stderr is {proc.stderr!r}")

    rest = own[at + len(expected):]
    if not rest or rest[-1][:2] != ("exit_group", ["0"]):
        problems.append(f"the last call is {rest[-1][0] if rest else 'mlock'}, want exit_group(0)")
    rest = rest[:-1]

    # Between the lock and the end: the clock, the terminal question of
    # stdio and of the progress, the idle wait and the lines written.
    def kind(c):
        name, args, _ = c
        if name in STDIO and args[0] in ("1", "2"):
            return "stdout" if args[0] == "1" else "stderr"
        if name == "ioctl" and args[:2] in (["1", "TIOCGWINSZ"], ["2", "TIOCGWINSZ"]):
            return None
        return None if name == "times" else name
    shape = [k for k in map(kind, rest) if k is not None]
    collapsed = [k for i, k in enumerate(shape) if i == 0 or k != shape[i - 1]]
    want = (["stderr"] if refused else []) + ["poll", "stdout"]
    if collapsed != want:
        problems.append("after mlock: " + " ".join(collapsed) + ", want " + " ".join(want))
    polls = [c[1] for c in rest if c[0] == "poll"]
    if polls and polls[0][1:3] != ["0", IDLE_WAIT]:
        problems.append(f"the first poll({','.join(polls[0])}), want poll(*,0,{IDLE_WAIT})")
    if any(p[1] != "0" for p in polls):
        problems.append(f"a poll on descriptors: {polls}")
    for stream, text in (("1", proc.stdout), ("2", proc.stderr)):
        written = sum(int(c[2]) for c in rest if c[0] in STDIO and c[1][0] == stream
                      and c[2].isdigit())
        if written != len(text.encode()):
            problems.append(f"{written} bytes written to {stream}, want {len(text.encode())}")
    used = [c[0] for c in own[at + 1:] if c[1] and c[1][0] == fd]
    if used:
        problems.append(f"the closed /proc/meminfo descriptor {fd} used again: {used}")
    return problems
