# SPDX-License-Identifier: MIT
"""System-call traces: strace's lines (with or without -f) and qemu-arm
-strace's alike, and what they show of /dev/mem."""

import re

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
