# SPDX-License-Identifier: MIT
"""Boots test kernels under qemu-system-arm and runs the board binary there.

Run from the repository root as
  python3 -m tests.system.run TABLE --kernel K ... [unittest's arguments]
TABLE first; it runs its class alone, or the tests of it named after the
options (Registers.test_taken_after_1: one boot):
  cases      Cases: versatilepb, one boot (test_cases): the table CASES run
             by INIT (init.c), each compared with its exact stdout, stderr
             and status, a subtest each. Nothing answers at 0xC0000000
             there (reads give 0, writes are dropped): these prove the
             kernel side, the open of /dev/mem, the mapping under
             STRICT_DEVMEM, messages, statuses, both system-call ABIs.
  registers  Registers: integratorcp, one boot per case (REGISTERS), a test
             each: the window is RAM backed by a file of this machine,
             seeded afresh for each case, and the controller plugin
             (controller.c) logs the guest's accesses and clears the apply
             bit after N reads. Each case checks the output, the exact
             access log and the window after.
  refusals   Refusals: integratorcp, one boot per case (REFUSALS): the
             kernel's refusals, each switched on by a boot argument or the
             init, and the remedies that work.
  locking    Locking: integratorcp, one boot per case (LOCKING), a subtest
             per run: runs that overlap, started together or one held by
             the init at a point it knows, and the log that shows them one
             after the other.
  clock      Clock: virt (ARMv7, so the EABI-only kernel virt), one boot
             (CLOCK_CASES): RAM under the whole window, so the clock
             register's value is seen in the file too.
  probe      Probe: versatilepb, PROBE (thumb_probe.S) as init proves the
             kernel takes system calls made in Thumb state and tells which
             ABI it speaks.

The controller is RAM with one rule, not a timing model. The guest's
/dev/mem is its own, declared in the initramfs's archive list; the host's is
never touched, and the runner refuses to run on a host that has one. Kernels
come from build-kernel, which caches them; the plugin from build-plugin.
"""

import argparse
import contextlib
import difflib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import simboard
from tests.lib import suite as harness
from tests.lib import expected
from tests.lib.expected import (UPDATED, USAGE, WARNING, clock_set, mmap_error, open_error,
                                rejected)
from tests.lib.registers import CLOCK, REG0, REG1, SEED_6567, SHOWN_6567, TAKEN_6567

HERE = os.path.dirname(os.path.abspath(__file__))

WHO = "system"
DEVMEM = ("/dev/mem", 0o600, 1, 1)
WINDOW = 0x10000  # the register window's size, as documented


def machine(name, memory, dtb, ports, extra=(), append="", ram=None):
    """ram: (file size, the window's offset in the RAM file, the address qemu
    reports for the window's RAM) on a machine with RAM under the window."""
    return {"name": name, "memory": memory, "dtb": dtb, "ports": ports, "extra": list(extra),
            "append": append, "ram": ram}


# The boards' sound chip, given a backend that needs no host sound.
SILENT = ["-audiodev", "none,id=silent", "-global", "pl041.audiodev=silent"]
# ARM926; nothing at 0xC0000000.
VERSATILEPB = machine("versatilepb", "128M", "versatile-pb.dtb", 2, extra=SILENT)
# ARM926. With 1040 MB qemu puts the RAM's alias at 0x80000000 up to 0xC1000000,
# so the window is RAM from 0xC0001000; its first page is the LCD controller.
# mem=256M keeps the kernel out of it (128M would lose the initrd, which qemu
# puts at 128 MB). qemu reports an access through the alias at the RAM's own
# address, 0x40000000 on.
INTEGRATORCP = machine("integratorcp", "1040M", "integratorcp.dtb", 2, extra=SILENT,
                       append="mem=256M", ram=(1040 << 20, 0x40000000, 0x40000000))
# Cortex-A15. RAM from 0x40000000 covers the whole window, 0x0910 included.
# One UART: the results share the console.
VIRT = machine("virt", "3G", None, 1, append="mem=256M", ram=(3 << 30, 0x80000000, 0xC0000000))


def case(name, args, out="", err="", status=0, flags="", signal=None, within=None):
    """flags: as init.c lists them ('u' runs as uid and gid 1000, 'c' with
    stderr closed, ...). signal: the run ends by that signal, not with
    status. within: it ends in fewer seconds of guest time."""
    return {"name": name, "args": args, "out": out, "err": err,
            "status": f"signal {signal}" if signal else f"exit {status}", "flags": flags,
            "within": within}


# Each case's registers read 0, so no apply bit is ever seen set: no warning.
CASES = [
    case("full-run", ["--trcd", "3", "--cpuclk", "200"], out=UPDATED + clock_set(200)),
    case("usage", [], err=USAGE),
    case("rejection", ["--cas", "4"], err=rejected("--cas", "4") + USAGE),
    case("non-root", ["--trcd", "3"], err=open_error("Permission denied"), status=1,
         flags="u"),
    # The rejection has nowhere to go, and must not go to /dev/mem; the
    # status tells that it was lost after the registers were written.
    case("closed-stderr", ["--cas", "4", "--trc", "5"], out=UPDATED, status=3, flags="c"),
    # All fields 0: CAS 2, and each cycle count one more than its field.
    case("show", ["--show"], out=expected.text("show-0000-0000")),
]

# The boot cases: one boot each, on a fresh RAM file whose window holds a
# pattern and the registers of SEED_6567 (or a case's seed). The pattern:
# the window's other bytes, so that a store anywhere else shows.
PATTERN = bytes((i * 7 + 0x5A) & 0xFF for i in range(WINDOW))


def boot_case(name, args=(), out="", err="", status=0, clear=1, log=(), changed=None, seed=None,
              append="", flags="-", replay=None, signal=None, devmem=(1, 1), runs=None,
              stall=None):
    """clear: the controller's rule (clears after that many reads, 0 at the
    write, "never"), or None for a boot without the plugin, where neither the
    log nor the window is checked. log: the exact access log, or a function
    of the log's accesses (one a line, repeats written out) that returns
    what is wrong with them and a summary. changed: the registers (16-bit,
    offset -> value) as the runs leave them, where they may differ from the
    seed; every other byte of the window must stay. replay: the case whose
    standard output, split into words, comes before args. devmem: the
    guest's /dev/mem node, character MAJOR, MINOR. stall: the controller's
    stall, in microseconds, at every 1000th read of the wait. runs: a boot of more
    runs than one, each a case() named within it, in place of args, out,
    err, status, flags and signal."""
    return {"name": name, "clear": clear, "log": log if callable(log) else list(log),
            "changed": changed or {}, "seed": SEED_6567 if seed is None else seed, "append": append,
            "replay": replay, "devmem": devmem, "stall": stall,
            "runs": runs or [case(name, list(args), out, err, status, flags, signal)]}


def polls(value, times=1):
    return f"R16 0x3804 {value}" + (f" x{times}" if times > 1 else "")


# The tool reads timing_reg1, then timing_reg0, stores timing_reg0, then
# timing_reg1 with the apply bit (bit 15) set, and polls timing_reg1.
APPLY = 0x8000
# A writing run on SEED_6567 leaves TAKEN_6567: rewritten whole, bits 13 and
# 14 of timing_reg1 cleared, the apply bit taken. busybox.py builds on it too.
# --trcd 3 there: tRCD's field 2.
TRCD3_TAKEN = {**TAKEN_6567, REG0: 0x1232}


def reads(regs):
    """A run's start on the timings `regs`: it reads timing_reg1, then timing_reg0."""
    return [f"R16 0x3804 0x{regs[REG1]:04x}", f"R16 0x3802 0x{regs[REG0]:04x}"]


READ_6567 = reads(SEED_6567)


def stored(regs):
    """The stores of a run that leaves the timings `regs`: timing_reg0, then
    timing_reg1 with the apply bit set."""
    return [f"W16 0x3802 0x{regs[REG0]:04x}", f"W16 0x3804 0x{regs[REG1] | APPLY:04x}"]


def pending(regs, times=1):
    """The polls after stored(regs) that see the apply bit still set."""
    return polls(f"0x{regs[REG1] | APPLY:04x}", times)


def taken(regs):
    """The poll that sees it cleared."""
    return polls(f"0x{regs[REG1]:04x}")


def taken_after_one(regs):
    """Both timing registers stored, the apply bit taken after one read."""
    return stored(regs) + [pending(regs), taken(regs)]


STORE_TRCD3 = stored(TRCD3_TAKEN)
# The clock register lies in the LCD controller's page on integratorcp: the
# store is seen, its value is not.
CLOCK_STORE = "W16 0x0910 io"
FULL_RUN = ["--trcd", "3", "--cpuclk", "200"]
# FULL_RUN's whole store sequence, the wait taken after one read.
STORES_FULL_RUN = taken_after_one(TRCD3_TAKEN) + [CLOCK_STORE]
# The wait's limit, as documented.
POLL_READS = 100000


def write_error(error):
    return expected.text("write-error", ERROR=error)

REGISTERS = [
    boot_case("full-run", ["--trcd", "3", "--cpuclk", "200"], clear=2,
              out=UPDATED + clock_set(200),
              log=READ_6567 + STORE_TRCD3 + [pending(TRCD3_TAKEN, 2), taken(TRCD3_TAKEN), CLOCK_STORE],
              changed=TRCD3_TAKEN),
    boot_case("show", ["--show"], out=SHOWN_6567 + "\n", log=READ_6567),
    # Any accepted option rewrites both timing registers, as they were.
    boot_case("cpuclk-alone", ["--cpuclk", "200"], out=UPDATED + clock_set(200),
              log=READ_6567 + taken_after_one(TAKEN_6567) + [CLOCK_STORE],
              changed=TAKEN_6567),
    # The line shown on one board, given as arguments on another, writes the
    # first board's fields.
    boot_case("replay", [], replay="show", seed={REG0: 0xA5C3, REG1: 0x7F0E}, out=UPDATED,
              log=["R16 0x3804 0x7f0e", "R16 0x3802 0xa5c3"] + taken_after_one(TAKEN_6567),
              changed=TAKEN_6567),
    # Nothing accepted: the registers are read, never written.
    boot_case("nothing-accepted", ["--cas", "4"], err=rejected("--cas", "4") + USAGE,
              log=READ_6567),
    # The wait: at most 100000 reads; the warning only when all showed the bit set.
    boot_case("taken-at-once", ["--trcd", "3"], clear=0, out=UPDATED,
              log=READ_6567 + STORE_TRCD3 + [taken(TRCD3_TAKEN)],
              changed=TRCD3_TAKEN),
    boot_case("taken-after-1", ["--trcd", "3"], clear=1, out=UPDATED,
              log=READ_6567 + taken_after_one(TRCD3_TAKEN),
              changed=TRCD3_TAKEN),
    boot_case("taken-after-99999", ["--trcd", "3"], clear=99999, out=UPDATED,
              log=READ_6567 + STORE_TRCD3 + [pending(TRCD3_TAKEN, 99999), taken(TRCD3_TAKEN)],
              changed=TRCD3_TAKEN),
    boot_case("taken-after-100000", ["--trcd", "3"], clear=100000, out=UPDATED, err=WARNING,
              log=READ_6567 + STORE_TRCD3 + [pending(TRCD3_TAKEN, 100000)],
              changed=TRCD3_TAKEN),
    boot_case("never-taken", ["--trcd", "3"], clear="never", out=UPDATED, err=WARNING,
              log=READ_6567 + STORE_TRCD3 + [pending(TRCD3_TAKEN, 100000)],
              changed={**TRCD3_TAKEN, REG1: TRCD3_TAKEN[REG1] | APPLY}),
    # A line lost after the whole store sequence, the clock's included: status 3.
    *[boot_case(name, FULL_RUN, flags=flags, status=3, err=write_error(error),
                log=READ_6567 + STORES_FULL_RUN, changed=TRCD3_TAKEN)
      for name, flags, error in (("stdout-full", "f", "No space left on device"),
                                 ("stdout-closed-pipe", "p", "Broken pipe"),
                                 ("stdout-closed-pipe-sigpipe-ignored", "pi", "Broken pipe"))],
    # And with nothing written: status 2.
    boot_case("show-stdout-full", ["--show"], flags="f", status=2,
              err=write_error("No space left on device"), log=READ_6567),
    # A signal sent between two of the poll's reads ends the run only once the
    # whole store sequence is done, before any line of its report. The
    # controller's stalls let the init look during the poll however busy
    # this machine is.
    *[boot_case(f"{name}-in-the-poll", FULL_RUN, clear="never", flags=f"k{signo}", signal=signo,
                stall=1000,
                log=READ_6567 + STORE_TRCD3 + [pending(TRCD3_TAKEN, 100000), CLOCK_STORE],
                changed={**TRCD3_TAKEN, REG1: TRCD3_TAKEN[REG1] | APPLY})
      for name, signo in (("sigterm", 15), ("sigint", 2), ("sighup", 1))],
]

# What a user whose kernel refuses /dev/mem meets: the system's message and
# status 1, and not one access to the window.
RESERVED = "reserve=0xc0000000,0x10000"  # the window busy, as when a driver holds it
WINDOW_IN_RAM = "mem=256M mem=16380K@0xc0001000"  # the window as the kernel's high memory
REFUSALS = [
    boot_case("window-busy", ["--trcd", "3"], append=RESERVED,
              err=mmap_error("Operation not permitted"), status=1),
    boot_case("window-busy-relaxed", ["--trcd", "3"], append=RESERVED + " iomem=relaxed",
              out=UPDATED, log=READ_6567 + taken_after_one(TRCD3_TAKEN),
              changed=TRCD3_TAKEN),
    boot_case("lockdown", ["--trcd", "3"], append="lockdown=integrity",
              err=open_error("Operation not permitted"), status=1),
    boot_case("no-rawio", ["--trcd", "3"], flags="r",
              err=open_error("Operation not permitted"), status=1),
    boot_case("non-root", ["--trcd", "3"], flags="u",
              err=open_error("Permission denied"), status=1),
    # The kernel's own RAM there: no plugin, its accesses are the kernel's.
    boot_case("window-in-ram", ["--trcd", "3"], append=WINDOW_IN_RAM, clear=None,
              err=mmap_error("Operation not permitted"), status=1),
    boot_case("window-in-ram-relaxed", ["--trcd", "3"], append=WINDOW_IN_RAM + " iomem=relaxed",
              clear=None, err=mmap_error("Operation not permitted"), status=1),
    # /dev/mem with /dev/zero's numbers: refused before any mapping.
    boot_case("not-memory", ["--trcd", "3"], devmem=(1, 5), status=1,
              err=expected.text("not-memory", KIND="character", MAJOR=1, MINOR=5)),
]

# Runs that overlap: the second waits for the first, or gives up.
PAIRS = 200
# The pairs' runs, the even pairs' and the odd pairs', each pair changing
# both fields from what the pair before left.
PAIR_ARGS = [(["--trcd", "3"], ["--trp", "2"]), (["--trcd", "2"], ["--trp", "3"])]
# timing_reg0 before a pair -> after its first run alone, after its second
# alone, and after both. tRCD is bits 0-3, tRP bits 4-7, each the cycles less one.
PAIR_STEPS = {0x1234: (0x1232, 0x1214, 0x1212),  # the seed: tRCD 5, tRP 4
              0x1221: (0x1222, 0x1211, 0x1212),  # tRCD 2, tRP 3
              0x1212: (0x1211, 0x1222, 0x1221)}  # tRCD 3, tRP 2: the odd pairs'
PAIR_RUNS = [case(f"{pair:03d}{which}", args, out=UPDATED, flags="&" if which == "a" else "-")
             for pair in range(PAIRS) for which, args in zip("ab", PAIR_ARGS[pair % 2])]


def one_run(before, after):
    """A run's accesses, from its loads of `before` to the wait for `after`
    taken after one read."""
    return reads(before) + taken_after_one(after)


def pairs_problems(accesses):
    """Each pair's accesses are one whole run's, then the other's, in either
    order, and the pair leaves both its changes."""
    regs, at, second_first = SEED_6567, 0, 0
    for pair in range(PAIRS):
        first, second, both = ({**TAKEN_6567, REG0: r} for r in PAIR_STEPS[regs[REG0]])
        orders = [one_run(regs, first) + one_run(first, both),
                  one_run(regs, second) + one_run(second, both)]
        got = accesses[at:at + len(orders[0])]
        if got not in orders:
            return [f"pair {pair} ({' and '.join(' '.join(a) for a in PAIR_ARGS[pair % 2])} on"
                    f" timing_reg0 0x{regs[REG0]:04x}): not one run after the other, or a change"
                    f" lost; the {pair} pairs before kept both (-first run first +got):"] + [
                "  " + d for d in difflib.unified_diff(orders[0], got, lineterm="", n=12)][2:], ""
        second_first += got == orders[1]
        at += len(got)
        regs = both
    if at != len(accesses):
        return [f"{len(accesses) - at} accesses after the last pair: {accesses[at:at + 4]}"], ""
    return [], (f"{PAIRS} of {PAIRS} pairs kept both changes; the second run took the lock"
                f" first in {second_first}")


TRCD3_TRP2 = {**TRCD3_TAKEN, REG0: 0x1212}
# Stops after its loads, the lock held, on its full stderr: --cas 9's rejection
# is written there before any store.
HOLDER = ["--cas", "9", "--trcd", "3"]
HOLDER_ERR = rejected("--cas", "9")
LOCKING = [
    boot_case("pairs", runs=PAIR_RUNS, log=pairs_problems,
              changed={**TAKEN_6567, REG0: 0x1221}),  # the last pair is an odd one
    # The second run waits, and goes on once the first is done.
    boot_case("held-then-let-go",
              runs=[case("a", HOLDER, out=UPDATED, err=HOLDER_ERR, flags="h"),
                    case("b", ["--trp", "2"], out=UPDATED)],
              log=one_run(SEED_6567, TRCD3_TAKEN) + one_run(TRCD3_TAKEN, TRCD3_TRP2), changed=TRCD3_TRP2),
    # The second run gives up without an access; the first, let go then, ends as always.
    boot_case("held-by-a-writer",
              runs=[case("a", HOLDER, out=UPDATED, err=HOLDER_ERR, flags="H"),
                    case("b", ["--trp", "2"], err=expected.text("lock-held-writer"), status=1,
                         within=15)],
              log=one_run(SEED_6567, TRCD3_TAKEN), changed=TRCD3_TAKEN),
    boot_case("held-by-a-reader",
              runs=[case("a", ["--show", "--cas", "9"], out=SHOWN_6567 + "\n", err=HOLDER_ERR,
                         flags="H"),
                    case("b", ["--trp", "2"], err=expected.text("lock-held-readers"), status=1,
                         within=15)],
              log=READ_6567),
]

# virt: the clock register is RAM too.
CLOCK_CASES = [
    boot_case("clock", ["--trcd", "3", "--cpuclk", "200"], seed={**SEED_6567, CLOCK: 0x2004},
              out=UPDATED + clock_set(200),
              log=READ_6567 + taken_after_one(TRCD3_TAKEN) + ["W16 0x0910 0x4904"],
              changed={**TRCD3_TAKEN, CLOCK: 0x4904}),
]

# What the probe's ARM-state exit call does: the EABI kernel exits with 9,
# the OABI kernel sees the obsolete call 0 and raises SIGILL.
PROBE_LINE = "system call from Thumb state: ok"
PROBE_EXIT = {"eabi": 0x0900, "oabi": 0x0004}


def kernel_dir(variant):
    """The cached kernel's directory; build-kernel builds it when missing."""
    proc = subprocess.run([os.path.join(HERE, "build-kernel"), variant], stdout=subprocess.PIPE,
                          text=True)
    if proc.returncode != 0:
        sys.exit(f"{WHO}: no {variant} kernel")
    return proc.stdout.strip().splitlines()[-1]


def cpio_entries(path):
    """name -> (mode, rdevmajor, rdevminor) of a newc archive."""
    with open(path, "rb") as f:
        data = f.read()
    entries, at = {}, 0
    while at + 110 <= len(data) and data[at:at + 6] == b"070701":
        field = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, filesize, rmajor, rminor, namesize = (field[i] for i in (1, 6, 9, 10, 11))
        name = data[at + 110:at + 110 + namesize - 1].decode()
        if name == "TRAILER!!!":
            break
        entries["/" + name.lstrip("/")] = (mode, rmajor, rminor)
        at = (at + 110 + namesize + 3) & ~3
        at = (at + filesize + 3) & ~3
    return entries


def make_initramfs(kernel, work, files, devmem=(1, 1)):
    """files: guest path -> host path; devmem: the numbers of the guest's
    /dev/mem. Returns the archive's path."""
    path, mode, _, _ = DEVMEM
    major, minor = devmem
    return pack_initramfs(kernel, work, [
        "dir /dev 0755 0 0",
        "nod /dev/console 0600 0 0 c 5 1",
        f"nod {path} {mode:04o} 0 0 c {major} {minor}",
        "nod /dev/full 0666 0 0 c 1 7",
        "nod /dev/ttyAMA0 0600 0 0 c 204 64",  # the console, and virt's result port
        "nod /dev/ttyAMA1 0600 0 0 c 204 65",  # the result port
        "dir /proc 0755 0 0",
        "dir /sbin 0755 0 0",
        "dir /tmp 1777 0 0",
    ] + [f"file {guest} {host} 0755 0 0" for guest, host in files.items()], devmem)


def pack_initramfs(kernel, work, lines, devmem=(1, 1)):
    """gen_init_cpio's archive of the list `lines`, which must give the guest
    its own /dev/mem node, character `devmem`. Returns the archive's path."""
    listing = os.path.join(work, "initramfs.list")
    with open(listing, "w") as f:
        f.write("\n".join(lines) + "\n")
    archive = os.path.join(work, "initramfs.cpio")
    with open(archive, "wb") as f:
        subprocess.run([os.path.join(kernel, "gen_init_cpio"), listing], stdout=f, check=True)
    # The guest's own node, and nothing else by that name: check what the kernel gets.
    path, mode, _, _ = DEVMEM
    got = cpio_entries(archive).get(path)
    if got != (0o020000 | mode, *devmem):
        sys.exit(f"{WHO}: refusing to boot: the initramfs lacks its {path} node (got {got})")
    return archive


# The controller's status for chips that hung, as controller.c documents it.
HUNG = 86


def boot(board, kernel, archive, work, opts, append="", ram=None, plugin=None, may_hang=False):
    """Boots to the end of init; returns (console text, result port text, seconds),
    and with may_hang whether the controller's chips hung the machine.
    ram: the RAM file; plugin: the controller's arguments, without ram=."""
    console = os.path.join(work, "console.log")
    results = os.path.join(work, "results.log")
    for p in (console, results):
        if os.path.exists(p):
            os.remove(p)
    line = f"console=ttyAMA0 rdinit=/init panic=-1 quiet {board['append']} {append}".split()
    serial = ["-serial", f"file:{console}"]
    if board["ports"] == 2:
        serial += ["-serial", f"file:{results}"]
    else:
        line += ["--", "/dev/ttyAMA0"]  # the init's argument: its result port
    command = ["timeout", str(opts.timeout), opts.qemu, "-M", board["name"], "-m", board["memory"],
               "-nodefaults", "-display", "none", "-no-reboot"] + board["extra"] + [
               "-kernel", os.path.join(kernel, "zImage"), "-initrd", archive,
               "-append", " ".join(line)] + serial
    if board["dtb"]:
        command += ["-dtb", os.path.join(kernel, board["dtb"])]
    if ram:
        command += ["-object", f"memory-backend-file,id=ram,mem-path={ram},size={board['memory']},"
                    "share=on", "-machine", "memory-backend=ram"]
    if plugin:
        command += ["-plugin", ",".join([opts.plugin, f"ram={ram}"] + plugin)]
    start = time.monotonic()
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    seconds = time.monotonic() - start
    text = []
    for p in (console, results) if board["ports"] == 2 else (console,):
        with open(p, "rb") as f:
            text.append(f.read().decode("latin-1").replace("\r", ""))
    hung = may_hang and proc.returncode == HUNG
    if proc.returncode != 0 and not hung:
        raise BootFailed("\n".join(
            [f"{WHO}: qemu ended with status {proc.returncode}"
             + (" (timed out: the guest did not restart)" if proc.returncode == 124 else "")]
            + proc.stdout.splitlines() + console_lines(text[0])))
    return (text[0], text[-1], seconds) + ((hung,) if may_hang else ())


class BootFailed(AssertionError):
    """A boot that qemu did not end as the init does: the test fails on it."""


def console_lines(console):
    """The guest console's last lines, and how the init ended where it did."""
    lines = ["--- guest console (last lines)"] + console.splitlines()[-30:]
    status = init_exit(console)
    if status is not None:
        lines.append(f"--- the init ended: {describe(status)}")
    return lines


def init_exit(console):
    """The wait status of an init that ended, as the kernel's panic reports it."""
    marker = "Attempted to kill init! exitcode="
    at = console.find(marker)
    if at < 0:
        return None
    return int(console[at + len(marker):].split()[0], 16)


def describe(status):
    if status & 0x7F:
        return f"killed by signal {status & 0x7F}" + (" (SIGILL)" if status & 0x7F == 4 else "")
    return f"exit status {status >> 8}"


def unescape(s):
    out, i = bytearray(), 0
    while i < len(s):
        if s[i] == "\\" and s[i + 1:i + 2] == "x":
            out.append(int(s[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(ord(s[i]))
            i += 1
    return out.decode("utf-8", "replace")


def record_problems(got, c):
    """How a run's record differs from the case's status, stdout and stderr,
    its time bound, and for a signal sent during the poll, where it went."""
    if got is None:
        return ["no record"]
    labels = {"status": "status", "out": "stdout", "err": "stderr"}
    problems = [f"{label}: got {got[what]!r}, want {c[what]!r}"
                for what, label in labels.items() if got[what] != c[what]]
    ms = got["notes"].get("ms", math.inf)
    if c["within"] is not None and not ms < c["within"] * 1000:
        problems.append(f"took {ms / 1000} s of guest time, want less than {c['within']} s")
    polled = got["notes"].get("polled")
    if "k" in c["flags"] and not (polled is not None and 0 < polled < POLL_READS):
        problems.append(f"the signal went after {polled} of the poll's reads, want between"
                        f" its first and its last ({POLL_READS})")
    return problems


def parse_records(results):
    """The runs' records by name, each with its notes, and the init's errors."""
    records, notes, errors, ended = {}, {}, [], False
    for line in results.splitlines():
        fields = line.split("\t")
        if fields[0] == "case":
            if len(fields) != 5:
                errors.append(f"malformed record: {line!r}")
                continue
            records[fields[1]] = {"status": fields[2], "out": unescape(fields[3]),
                                  "err": unescape(fields[4])}
        elif fields[0] == "note":
            if len(fields) != 4 or not fields[3].lstrip("-").isdigit():
                errors.append(f"malformed note: {line!r}")
                continue
            notes.setdefault(fields[1], {})[fields[2]] = int(fields[3])
        elif line.startswith("error"):
            errors.append(line)
        elif line == "end":
            ended = True
    for name, record in records.items():
        record["notes"] = notes.get(name, {})
    if not ended:
        errors.append("the init did not finish its cases")
    return records, errors


def cases_initramfs(opts, kernel, work, cases, devmem=(1, 1)):
    """The archive whose init (init.c) runs the tool on `cases`, each
    (name, flags, arguments), with /dev/mem the node `devmem`."""
    with open(os.path.join(work, "cases"), "w") as f:
        for name, flags, args in cases:
            if any("\t" in a or "\n" in a for a in args):
                sys.exit(f"{WHO}: case {name}: arguments cannot hold tabs or newlines")
            f.write("\t".join([name, flags or "-"] + args) + "\n")
    return make_initramfs(kernel, work, {
        "/init": os.path.abspath(opts.init),
        "/sbin/sdramtune": os.path.abspath(opts.binary),
        "/cases": os.path.join(work, "cases")}, devmem)


def seeded_window(seed):
    return simboard.with_words(PATTERN, seed)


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


def access_problems(log, want, context):
    """The access log against the accesses wanted, as a diff, or []. A run's
    last read and the next run's first, when equal, share a line."""
    with open(log) as f:
        accesses = f.read().splitlines()
    want = squeezed(want)
    if accesses == want:
        return []
    return ["access log (-want +got):"] + [
        "  " + d for d in difflib.unified_diff(want, accesses, lineterm="", n=context)][2:]


def window_problems(got, seed, changed):
    """The window afterwards against the seeded one with `changed` stored."""
    diffs = simboard.word_differences(got, simboard.with_words(seeded_window(seed), changed))
    problems = [f"window at {d}" for d in diffs[:8]]
    return problems + ([f"... {len(diffs) - 8} more words"] if len(diffs) > 8 else [])


def boot_on_ram(board, kernel, archive, work, opts, append, seed, clear, stall=None, chips=None):
    """Boots on a fresh sparse RAM file whose window holds PATTERN with `seed`
    stored, under the controller clearing the apply bit as `clear` says (no
    controller when None). Returns (console, result port, seconds, the window
    afterwards, the access log's path or None). The RAM file is removed.
    chips: the controller's chip arguments (controller.c); a boot with them
    may hang, and returns whether it did after the rest."""
    size, at, phys = board["ram"]
    ram = os.path.join(work, "ram")
    log = os.path.join(work, "access.log")
    for p in (ram, log):
        if os.path.exists(p):
            os.remove(p)
    with open(ram, "wb") as f:  # sparse: only the window holds data
        f.truncate(size)
        f.seek(at)
        f.write(seeded_window(seed))
    plugin = None
    if clear is not None:
        plugin = [f"at=0x{at:x}", f"phys=0x{phys:x}", f"clear={clear}",
                  "kernel=0xbf000000", f"log={log}"]  # the kernel's addresses: 3G/1G split
        plugin += [f"stall={stall}"] if stall else []
        plugin += chips or []
    try:
        ended = boot(board, kernel, archive, work, opts, append, ram, plugin,
                     may_hang=chips is not None)
        console, results, seconds = ended[:3]
        with open(ram, "rb") as f:
            f.seek(at)
            window = f.read(WINDOW)
    finally:
        os.remove(ram)
    return (console, results, seconds, window, log if plugin else None) + ended[3:]


def boot_runs(board, work, c, runs):
    """One boot on a fresh RAM file for the case's runs: what the guest
    recorded, what the boot took, and the window and access log it left."""
    lines = [(r["name"], r["flags"], r["args"]) for r in runs]
    archive = cases_initramfs(OPTS, KERNEL, work, lines, c["devmem"])
    console, results, seconds, window, log = boot_on_ram(board, KERNEL, archive, work, OPTS,
                                                         c["append"], c["seed"], c["clear"],
                                                         c["stall"])
    records, errors = parse_records(results)
    return {"runs": runs, "records": records, "errors": errors, "seconds": seconds,
            "window": window, "log": log, "console": console}


def command_line(run):
    return f"sdramtune {' '.join(run['args'])}".rstrip()


def boot_label(c, runs):
    """The case's name and its runs' command lines, the first two of many."""
    lines = [command_line(r) for r in runs]
    if len(runs) > 1:
        lines = [f"{r['name']}: {line}" for r, line in zip(runs, lines)][:2]
        lines += [f"... {len(runs)} runs"] if len(runs) > 2 else []
    if c["replay"]:
        lines[0] += f", {c['replay']}'s stdout first"
    extra = f" ({c['append']})" if c["append"] else ""
    return f"{c['name']}: {'; '.join(lines)}{extra}"


# Set by setup: the options, the kernel's folder, the work folder.
OPTS = KERNEL = WORK = None
# The failing runs of one boot that are told one by one; the rest are counted.
TOLD_RUNS = 12


def check(test, problems, console=None):
    """Fails the test on `problems`, then the console's last lines where the
    guest may have gone wrong."""
    harness.check(test, problems, console_lines(console) if console is not None else ())


def note(seconds, remarks=()):
    """What a boot took and saw, on its test's line before the verdict."""
    print("[" + "; ".join([f"{seconds:.1f} s"] + list(remarks)) + "] ", end="", file=sys.stderr,
          flush=True)


class Table(unittest.TestCase):
    """The tests of one selector's table: they need its options and kernel."""
    table = board = None

    @classmethod
    def setUpClass(cls):
        if OPTS.mode != cls.table:
            raise AssertionError(f"{cls.__name__} runs under the selector {cls.table},"
                                 f" not {OPTS.mode}")


class Cases(Table):
    table, board = "cases", VERSATILEPB

    def test_cases(self):
        """versatilepb: CASES, one boot"""
        archive = cases_initramfs(OPTS, KERNEL, WORK,
                                  [(c["name"], c["flags"], c["args"]) for c in CASES])
        console, results, seconds = boot(VERSATILEPB, KERNEL, archive, WORK, OPTS)
        records, errors = parse_records(results)
        note(seconds, [f"{len(CASES)} cases"])
        for c in CASES:
            with self.subTest(c["name"]):
                problems = record_problems(records.get(c["name"]), c)
                check(self, [command_line(c)] + problems if problems else [], console)
        check(self, [f"init: {e}" for e in errors], console)


class Probe(Table):
    table, board = "probe", VERSATILEPB

    def test_probe(self):
        """versatilepb: a system call from Thumb state, then an exit call from ARM state"""
        archive = make_initramfs(KERNEL, WORK, {"/init": os.path.abspath(OPTS.probe)})
        console, _, seconds = boot(VERSATILEPB, KERNEL, archive, WORK, OPTS)
        want, got = PROBE_EXIT[OPTS.kernel], init_exit(console)
        problems = []
        if PROBE_LINE not in console:
            problems.append(f"no {PROBE_LINE!r} on the console: the Thumb-state write failed")
        if got != want:
            ended = describe(got) if got is not None else "no exit"
            problems.append(f"the ARM-state exit call: got {ended}, want {describe(want)}")
        note(seconds, [] if problems else [f"the Thumb-state write worked, the ARM-state exit"
                                           f" call ended in {describe(got)}"])
        check(self, [f"{OPTS.kernel} probe: {p}" for p in problems], console)


def boot_test(c):
    """The test of boot case c: each run's record (a subtest each where the
    boot has more than one), the access log and the window."""
    def test(self):
        got = self.boot_once(c)
        runs, records = got["runs"], got["records"]
        problems = [f"init: {e}" for e in got["errors"]]
        remarks = [command_line(runs[0])] if c["replay"] else []
        lost, failing = False, 0
        for r in runs:
            record = records.get(r["name"])
            lost |= record is None
            found = record_problems(record, r)
            notes = record["notes"] if record else {}
            within = "" if len(runs) == 1 else f"{r['name']}: "
            if r["within"] is not None and "ms" in notes:
                remarks.append(f"{within}ended after {notes['ms'] / 1000:.2f} s of guest time")
            if "polled" in notes and not found:
                remarks.append(f"{within}the signal went after {notes['polled']} of the poll's"
                               " reads")
            if len(runs) == 1:
                problems += found
                continue
            failing += bool(found)
            with self.subTest(run=r["name"]):
                check(self, [command_line(r)] + found if found and failing <= TOLD_RUNS else [])
        if failing > TOLD_RUNS:
            problems.append(f"... {failing - TOLD_RUNS} more runs failed")
        if len(problems) > 12:
            problems[12:] = [f"... {len(problems) - 12} more"]
        if got["log"]:
            if callable(c["log"]):
                with open(got["log"]) as f:
                    found, summary = c["log"](expanded(f.read().splitlines()))
                problems += found
                remarks += [summary] if summary else []
            else:
                problems += access_problems(got["log"], c["log"], context=1)
            problems += window_problems(got["window"], c["seed"], c["changed"])
        note(got["seconds"], remarks)
        # The console helps when the guest went wrong, not when the tool did.
        check(self, problems, got["console"] if lost or got["errors"] else None)
    test.__doc__ = boot_label(c, c["runs"])
    return test


class BootTable(Table):
    """One test per case of `cases`, each its own boot on `board`."""
    cases = ()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        harness.add_tests(cls, cls.cases, boot_test, lambda c: [c["name"]])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.booted, cls.seconds = {}, 0.0

    @classmethod
    def tearDownClass(cls):
        print(f"{OPTS.kernel} kernel on {cls.board['name']}: {len(cls.booted)} boots took"
              f" {cls.seconds:.1f} s", file=sys.stderr)

    def boot_once(self, c):
        """The boot of c's runs, booted once whichever test asks first: a
        replay needs the stdout of the case it replays."""
        cls = type(self)
        if c["name"] not in cls.booted:
            runs = c["runs"]
            if c["replay"]:
                source = next(s for s in cls.cases if s["name"] == c["replay"])
                shown = self.boot_once(source)["records"].get(source["name"])
                words = shown["out"].split() if shown else []
                runs = [{**runs[0], "args": words + runs[0]["args"]}]
            work = os.path.join(WORK, c["name"])
            os.makedirs(work, exist_ok=True)
            cls.booted[c["name"]] = boot_runs(cls.board, work, c, runs)
            cls.seconds += cls.booted[c["name"]]["seconds"]
        return cls.booted[c["name"]]


class Registers(BootTable):
    table, board, cases = "registers", INTEGRATORCP, REGISTERS


class Refusals(BootTable):
    table, board, cases = "refusals", INTEGRATORCP, REFUSALS


class Locking(BootTable):
    table, board, cases = "locking", INTEGRATORCP, LOCKING


class Clock(BootTable):
    table, board, cases = "clock", VIRT, CLOCK_CASES


TABLES = {t.table: t for t in (Cases, Registers, Refusals, Locking, Clock, Probe)}


def load_tests(loader, tests, pattern):
    """With no test named, the selector's table alone."""
    return loader.loadTestsFromTestCase(TABLES[OPTS.mode]) if OPTS else tests


@contextlib.contextmanager
def work_folder(opts):
    """--work, or a folder of the run's own."""
    with (contextlib.nullcontext(opts.work) if opts.work
          else tempfile.TemporaryDirectory()) as work:
        work = os.path.abspath(work)
        os.makedirs(work, exist_ok=True)
        yield work


@contextlib.contextmanager
def setup(parser, opts):
    global OPTS, KERNEL, WORK
    needed = {"cases": ("binary", "init"), "probe": ("probe",)}.get(
        opts.mode, ("binary", "init", "plugin"))
    for name in needed:
        if not getattr(opts, name):
            parser.error(f"{opts.mode} needs --{name}")
    board = TABLES[opts.mode].board
    if (opts.kernel == "virt") != (board is VIRT):
        parser.error(f"{opts.mode} runs on {board['name']}: the virt kernel is for virt alone")
    simboard.refuse_real_devmem(WHO)
    if not shutil.which(opts.qemu):
        sys.exit(f"{WHO}: needs {opts.qemu}; scripts/install-deps installs it")
    if opts.plugin and not os.path.isfile(opts.plugin):
        sys.exit(f"{WHO}: no plugin {opts.plugin}: tests/system/build-plugin builds it")
    opts.plugin = opts.plugin and os.path.abspath(opts.plugin)
    # qemu's option syntax splits at commas: the RAM file's and the log's paths are in it.
    if "," in os.path.abspath(opts.work or tempfile.gettempdir()) + (opts.plugin or ""):
        sys.exit(f"{WHO}: the work directory's and the plugin's paths cannot hold a comma")
    KERNEL = kernel_dir(opts.kernel)
    with work_folder(opts) as work:
        OPTS, WORK = opts, work
        yield


def boots_parser(doc, tables, timeout):
    """The options that the suites of boots share: the table to run (a key
    of tables), the binaries, the plugin, qemu, a boot's limit and the work
    folder."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("mode", choices=tuple(tables), help="the table: its tests alone")
    parser.add_argument("--binary", help="the board binary")
    parser.add_argument("--init", help="the test init")
    parser.add_argument("--plugin", help="the controller plugin")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--timeout", type=int, default=timeout, help="seconds for one boot")
    parser.add_argument("--work", help="directory for the initramfs and the logs")
    return parser


def main():
    parser = boots_parser(__doc__, TABLES, 120)
    parser.add_argument("--kernel", choices=("eabi", "oabi", "virt"), required=True)
    parser.add_argument("--probe", help="the Thumb-state probe (probe)")
    return harness.main(parser, setup=lambda opts: setup(parser, opts))


if __name__ == "__main__":
    sys.exit(main())
