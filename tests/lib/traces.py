# SPDX-License-Identifier: MIT
"""System-call traces: strace's lines (with or without -f) and qemu-arm
-strace's alike, what they show of /dev/mem, and the calls a board's
oldest kernel lacks."""

import re

import simboard

# One system call, the process id first where there is one; a call that
# never returns (exit_group) has no result.
RETURNED = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)\s*= (.*)$")
UNRETURNED = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)$")
OPEN_PATH = re.compile(r'\bopen(?:at)?\((?:[^,]*, ?)?"([^"]*)"')
NUMBER = re.compile(r"0x[0-9a-f]+|-?\d+")


def trace_calls(text):
    """Each call of a trace's text, (pid, name, args, result as printed or
    None), and the lines that are no call. pid is None where the tracer
    does not print it."""
    found, unparsed = [], []
    for line in text.splitlines():
        m = RETURNED.match(line) or UNRETURNED.match(line)
        if m:
            found.append(m.groups() if m.re is RETURNED else m.groups() + (None,))
        else:
            unparsed.append(line)
    return found, unparsed


def calls(log):
    """Each call of the trace in `log` that returned, its result a number:
    (pid, name, args, result)."""
    with open(log) as f:
        found, _ = trace_calls(f.read())
    numbered = []
    for pid, name, args, result in found:
        m = NUMBER.match(result or "")
        if m:
            numbered.append((pid, name, args, int(m.group(0), 0)))
    return numbered


def opened_path(name, args):
    """The path an open or openat call names, or None."""
    if name not in ("open", "openat"):
        return None
    m = OPEN_PATH.search(f"{name}({args}")
    return m.group(1) if m else None


def is_devmem(path):
    """The tool's /dev/mem, or the board file that stands for it."""
    return path is not None and path.endswith("/dev/mem")


def devmem_opened(traced):
    """Whether the calls of a trace show an attempt to open /dev/mem."""
    return any(is_devmem(opened_path(name, args)) for _, name, args, _ in traced)


def devmem_left_open(traced):
    """The descriptors on /dev/mem that the calls of a trace show opened and
    never closed."""
    left = set()
    for pid, name, args, result in traced:
        if is_devmem(opened_path(name, args)) and result >= 0:
            left.add((pid, result))
        elif name == "close":
            left.discard((pid, int(args.split(",")[0])))
    return sorted(fd for _, fd in left)


def descriptor_problems(log, lowest_free, maps):
    """What the strace log in `log` shows wrong of the descriptors open on
    /dev/mem, followed through every move: the one open must return
    `lowest_free`; the window is mapped once through a descriptor above 2
    if `maps`, else never; nothing is written through one, and none is
    left open at exit."""
    devmem, opened, mapped, problems = set(), [], 0, []
    for _, call, args, result in calls(log):
        words = args.split(", ")
        if is_devmem(opened_path(call, args)):
            if result >= 0:
                devmem.add(result)
                opened.append(result)
        elif call in ("fcntl", "dup", "dup2", "dup3") and int(words[0]) in devmem:
            if result >= 0 and (call != "fcntl" or words[1].startswith("F_DUPFD")):
                devmem.add(result)
        elif call == "close":
            devmem.discard(int(words[0]))
        elif call == "mmap" and len(words) == 6 and words[5] == f"{simboard.BASE:#x}":
            mapped += 1
            if int(words[4]) <= 2 or devmem & {0, 1, 2}:
                problems.append(f"mapped through descriptor {words[4]}, /dev/mem open on "
                                f"{sorted(devmem)}")
        elif call == "write" and int(words[0]) in devmem:
            problems.append(f"wrote through /dev/mem's descriptor: {call}({args}) = {result}")
    if opened != [lowest_free]:
        problems.append(f"opens of /dev/mem returned {opened}, want [{lowest_free}]")
    if mapped != (1 if maps else 0):
        problems.append(f"the window was mapped {mapped} times")
    if devmem:
        problems.append(f"/dev/mem still open at exit on {sorted(devmem)}")
    return problems


# Each call the board programs may make, with the kernel release that
# brought it (for the ARM EABI system-call table). The board's oldest
# kernel is 2.6.16.
KERNEL_SINCE = {
    "set_tid_address": (2, 5, 48),
    "open": (1, 0), "close": (1, 0), "write": (1, 0), "ioctl": (1, 0), "munmap": (1, 0),
    "flock": (1, 0), "_llseek": (1, 0), "times": (1, 0),
    "writev": (2, 0), "mmap2": (2, 3, 31), "exit_group": (2, 5, 35), "fcntl64": (2, 4, 0),
    "rt_sigprocmask": (2, 1, 68), "fstat64": (2, 3, 34), "poll": (2, 1, 23),
    # The memory check's calls besides: mlock is in 2.0 already.
    "read": (1, 0), "mlock": (2, 0),
}
OLDEST_KERNEL = (2, 6, 16)


def kernel_problems(trace):
    """The calls of a qemu-arm -strace trace, each (name, args, result as
    printed, "" for a call that never returns), and what is wrong with them:
    lines that are no call, calls that Linux 2.6.16 lacks."""
    found, unparsed = trace_calls(trace)
    calls = [(name, call_args.split(","), result or "") for _, name, call_args, result in found]
    problems = [f"unparsed trace line: {line}" for line in unparsed]
    for name, _, _ in calls:
        since = KERNEL_SINCE.get(name)
        if since is None:
            problems.append(f"{name}: not on the list of calls known to exist in Linux 2.6.16")
        elif since > OLDEST_KERNEL:
            problems.append(f"{name}: needs Linux {'.'.join(map(str, since))}")
    return calls, problems
