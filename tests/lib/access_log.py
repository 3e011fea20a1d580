# SPDX-License-Identifier: MIT
"""The controller plugin's access log (controller.c), and the accesses a run makes.

The plugin logs every access that user space makes to the window, a line
each: kind, size in bits, offset, value, and the repeats of equal
neighbours (`R16 0x3804 0x8567 x99999`); `io` stands for the value of a
store that reached integratorcp's LCD controller instead of RAM. The
builders below write a run's accesses as the tool makes them: it reads
timing_reg1, then timing_reg0, stores timing_reg0, then timing_reg1 with
the apply bit set, and polls timing_reg1 until the bit is clear or for
POLL_READS reads.
"""

import difflib

from tests.lib.registers import CLOCK, REG0, REG1

# timing_reg1's apply bit, bit 15.
APPLY = 0x8000
# The wait's limit, as documented.
POLL_READS = 100000
# The clock register lies in the LCD controller's page on integratorcp: the
# store is seen, its value is not.
CLOCK_STORE = f"W16 0x{CLOCK:04x} io"


def polls(value, times=1):
    return f"R16 0x{REG1:04x} {value}" + (f" x{times}" if times > 1 else "")


def reads(regs):
    """A run's start on the timings `regs`: it reads timing_reg1, then timing_reg0."""
    return [f"R16 0x{REG1:04x} 0x{regs[REG1]:04x}", f"R16 0x{REG0:04x} 0x{regs[REG0]:04x}"]


def stored(regs):
    """The stores of a run that leaves the timings `regs`: timing_reg0, then
    timing_reg1 with the apply bit set."""
    return [f"W16 0x{REG0:04x} 0x{regs[REG0]:04x}", f"W16 0x{REG1:04x} 0x{regs[REG1] | APPLY:04x}"]


def pending(regs, times=1):
    """The polls after stored(regs) that see the apply bit still set."""
    return polls(f"0x{regs[REG1] | APPLY:04x}", times)


def taken(regs):
    """The poll that sees it cleared."""
    return polls(f"0x{regs[REG1]:04x}")


def taken_after_one(regs):
    """Both timing registers stored, the apply bit taken after one read."""
    return stored(regs) + [pending(regs), taken(regs)]


def one_run(before, after):
    """A run's accesses, from its loads of `before` to the wait for `after`
    taken after one read."""
    return reads(before) + taken_after_one(after)


def repeats(lines):
    """[access, times] of log lines, equal neighbours merged as the plugin does."""
    merged = []
    for line in lines:
        access, _, times = line.rpartition(" x")
        access, times = (access, int(times)) if access and times.isdigit() else (line, 1)
        if merged and merged[-1][0] == access:
            merged[-1][1] += times
        else:
            merged.append([access, times])
    return merged


def squeezed(lines):
    """Accesses as the log writes them: one line per run of equal ones."""
    return [access + (f" x{times}" if times > 1 else "") for access, times in repeats(lines)]


def expanded(lines):
    """The log's accesses one a line, its repeats written out."""
    return [access for access, times in repeats(lines) for _ in range(times)]


def read_expanded(log):
    """The accesses of the log file `log`, one a line, its repeats written out."""
    with open(log) as f:
        return expanded(f.read().splitlines())


def access_problems(log, want, context):
    """The access log file against the accesses wanted, as a diff, or []. A
    run's last read and the next run's first, when equal, share a line."""
    with open(log) as f:
        accesses = f.read().splitlines()
    want = squeezed(want)
    if accesses == want:
        return []
    return ["access log (-want +got):"] + [
        "  " + d for d in difflib.unified_diff(want, accesses, lineterm="", n=context)][2:]
