# SPDX-License-Identifier: MIT
"""sdramtune-check's default run against chips that fail as wrong timings do.

Run from the repository root as
  python3 -m tests system-check guest --kernel eabi|oabi --build DIR [TEST...]
  python3 -m tests system-check user --build DIR [TEST...]
the build's sdramtune-check, and in the guest its sdramtune and test init;
each boot or run leaves its logs in the work folder's NAME (--work DIR; by
default the build's tests/system/KERNEL-check or user-check).

The controller plugin (controller.c) gives each field's marginal band a
fault of its own: rows opened or cycled too soon, a write cut short by a
row change, bursts shifted, cells that lose their charge while the
processor idles, bits flipped by a clock too fast. Each FAULTS row puts one
field in its band, and the check must then end with status 1, its error
lines naming only the patterns that can meet that fault; at the chips'
limits it must pass. The run is always the default one, no --size: half of
the memory available, which the guests keep to a few MiB.

guest (Guest; ctest system-eabi-check, system-oabi-check): integratorcp
with 12 MiB of RAM, two boots, the init (init.c) running the
tool and the check in turn. The timings boot: the check at the limits, then
for each timing the tool's marginal value, the check, and the boot
loader's value back, a subtest each. The clock boot: the clock register is
the LCD controller's on integratorcp, so the guest cannot set it: the RAM
file's clock word starts marginal (start=marginal). mem= gives the kernel
8 MiB, and 4 MiB at 128 MiB, where qemu puts the initrd: the check then
takes about 3.5 MiB.

user (User; system-user-check): qemu-arm -cpu ti925t -B ADDR (ARMv4T)
with the plugin in its user mode (user=on,base=ADDR), a run a row, each on
a board file seeded with its row's registers; -L ROOT hands the check
ROOT/proc/meminfo, 8 MiB available. One by name: User.test_twr.
"""

import contextlib
import os
import re
import subprocess
import sys
import time
import unittest

import simboard
from tests.lib import guests, initramfs, records, suite
from tests.lib.guests import INTEGRATORCP
from tests.lib.registers import CLOCK, REG0, REG1, seed_window

WHO = "system-check"
PATTERNS = ("own-address", "walking-ones", "walking-zeros", "solid-bits", "checkerboard",
            "random", "row-hop", "write-then-row", "copy", "refresh")
ERROR = re.compile(r"^([a-z-]+): offset 0x[0-9a-f]{8}, address 0x[0-9a-f]{8}: expected"
                   r" 0x([0-9a-f]{8}), found 0x([0-9a-f]{8}), bits 0x([0-9a-f]{8})$")
FAILED = re.compile(r"^failed: (\d+) KiB, 1 loop, 10 patterns, [0-9.]+ s, (\d+) errors?$")
PASSED = re.compile(r"^passed: (\d+) KiB, 1 loop, 10 patterns, [0-9.]+ s, 0 errors$")
# The most error lines a run prints, as documented.
MOST_LINES = 100

# The boot loader's timings, CAS 3 so that CAS 2 can be the marginal one:
# tMRD 2, tRFC 3, tRP 4, tRCD 5 / CAS 3, tRC 6, tRAS 7, tWR 8, at 200 MHz.
SEED = {REG0: 0x1234, REG1: 0x7567, CLOCK: 0x4904}
# Each field's limit is the boot loader's encoding (the cycles less one, CAS
# less two), one cycle tighter is marginal; the clock's high byte 0x49 is
# marginal past 0x48.
LIMITS = ["cas=1", "trc=5", "tras=6", "twr=7", "tmrd=1", "trfc=2", "trp=3", "trcd=4"]
CLOCK_LIMIT = "cpuclk=0x48"
EVERY = set(PATTERNS)
HOPS = {"row-hop", "write-then-row"}


def fault(field, cycles, regs, found_by):
    """field at `cycles`, one tighter than the boot loader's, which leaves
    the registers `regs`; found_by: the patterns that can meet its fault."""
    return {"field": field, "cycles": cycles, "regs": regs, "found_by": found_by}


FAULTS = [
    # Any sweep opens rows.
    fault("trcd", 4, {REG0: 0x1233}, EVERY),
    fault("trp", 3, {REG0: 0x1224}, EVERY),
    # A row open for one access: the hops; opened again at once: the copy too.
    fault("tras", 6, {REG1: 0x7557}, HOPS),
    fault("trc", 5, {REG1: 0x7467}, HOPS | {"copy"}),
    # Every store that ends a row.
    fault("twr", 7, {REG1: 0x7566}, EVERY),
    # Reads upwards; a shift among equal words leaves them as they were.
    fault("cas", 2, {REG1: 0x6567}, EVERY - {"solid-bits"}),
    fault("tmrd", 1, {REG0: 0x0234}, EVERY - {"solid-bits"}),
    # Only the refresh pattern leaves the processor idle.
    fault("trfc", 2, {REG0: 0x1134}, {"refresh"}),
]
CLOCK_FAULT = fault("cpuclk", None, {}, EVERY)


def check_problems(record, f):
    """What is wrong with a check's record: for a fault f, status 1 and error
    lines from f's patterns alone; for None, a pass."""
    if record is None:
        return ["no record"]
    lines = record["out"].splitlines()
    problems = [] if record["err"] == "" else [f"stderr: {record['err']!r}"]
    if f is None:
        if record["status"] != "exit 0" or len(lines) != 1 or not PASSED.match(lines[0]):
            problems.append(f"{record['status']}, stdout {record['out'][-400:]!r}: want exit 0"
                            " and one passed: line")
        return problems
    summary = FAILED.match(lines[-1]) if lines else None
    errors = [ERROR.match(line) for line in lines[:-1]]
    if record["status"] != "exit 1" or not summary or not errors or not all(errors):
        return problems + [f"{record['status']}, stdout {record['out'][-400:]!r}: want exit 1,"
                           " error lines and a failed: line"]
    named = {e.group(1) for e in errors}
    if not named <= f["found_by"]:
        problems.append(f"errors in {sorted(named - f['found_by'])}, which cannot meet the"
                        f" {f['field']} fault: {lines[:3]}")
    if len(errors) > MOST_LINES or int(summary.group(2)) < len(errors):
        problems.append(f"{len(errors)} error lines and a count of {summary.group(2)}")
    if any(int(e.group(2), 16) ^ int(e.group(3), 16) != int(e.group(4), 16) for e in errors):
        problems.append(f"bits that are not expected XOR found: {lines[:3]}")
    return problems


def summary(record):
    lines = record["out"].splitlines() if record else []
    return lines[-1] if lines else "nothing"


# Set by setup: the suite's qemu (guests.Qemu), the build, the kernel's folder
# and the work folder.
QEMU = BUILD = KERNEL = WORK = None
# The guests' RAM: the kernel's 8 MiB, and 4 MiB where the initrd lies.
SMALL = "mem=8M mem=4M@128M"
BOARD = dict(INTEGRATORCP, append=SMALL)
TOOL_OK = "RAM timings updated.\n"


def option(field, cycles):
    return [f"--{field}", str(cycles)]


def boot_loaders(field):
    """The field's cycles as the boot loader leaves them."""
    return {"cas": 3, "trc": 6, "tras": 7, "twr": 8, "tmrd": 2, "trfc": 3, "trp": 4,
            "trcd": 5}[field]


class Guest(unittest.TestCase):
    """integratorcp: the timings boot and the clock boot."""

    def boot(self, name, runs, chips):
        work = os.path.join(WORK, name)
        os.makedirs(work, exist_ok=True)
        archive = initramfs.with_init(WHO, KERNEL, work, {
            "/init": BUILD.init, "/sbin/sdramtune": BUILD.tool,
            "/sbin/sdramtune-check": BUILD.check,
            "/cases": records.case_list(WHO, work, runs)})
        console, results, seconds, _, _, hung = QEMU.boot_on_ram(
            BOARD, KERNEL, archive, work, "", SEED, 1, chips=chips)
        found, errors = records.parse_records(results)
        self.assertFalse(hung, "the chips hung")
        guests.check(self, [f"init: {e}" for e in errors], console)
        return found, seconds, console

    def test_timings(self):
        """the check at the limits, then each timing one cycle tighter, one boot"""
        runs = [("limits", "C", [])]
        for f in FAULTS:
            runs += [(f"set-{f['field']}", "-", option(f["field"], f["cycles"])),
                     (f["field"], "C", []),
                     (f"back-{f['field']}", "-", option(f["field"], boot_loaders(f["field"])))]
        records, seconds, console = self.boot("timings", runs, LIMITS)
        guests.note(seconds, [f"{len(FAULTS) + 1} checks", summary(records.get("limits"))])
        with self.subTest("limits"):
            guests.check(self, check_problems(records.get("limits"), None))
        for f in FAULTS:
            with self.subTest(f["field"]):
                problems = []
                for name in (f"set-{f['field']}", f"back-{f['field']}"):
                    got = records.get(name)
                    if not got or (got["status"], got["out"], got["err"]) != ("exit 0", TOOL_OK, ""):
                        problems.append(f"{name}: {got}")
                guests.check(self, problems + check_problems(records.get(f["field"]), f))

    def test_clock(self):
        """the clock one step too fast from the start, one boot"""
        records, seconds, console = self.boot("clock", [("cpuclk", "C", [])],
                                              [CLOCK_LIMIT, "start=marginal"])
        guests.note(seconds, [summary(records.get("cpuclk"))])
        guests.check(self, check_problems(records.get("cpuclk"), CLOCK_FAULT))


# qemu-arm's guest_base, so that the plugin reaches the check's memory.
GUEST_BASE = 0x200000000
MEMINFO = "MemTotal:       16384 kB\nMemFree:         8192 kB\nMemAvailable:    8192 kB\n"


class User(unittest.TestCase):
    """qemu-arm on an ARMv4T core: a run per fault, and one at the limits."""

    def check_run(self, name, chips, regs):
        work = os.path.join(WORK, name)
        os.makedirs(os.path.join(work, "root", "proc"), exist_ok=True)
        with open(os.path.join(work, "root", "proc", "meminfo"), "w") as f:
            f.write(MEMINFO)
        board = os.path.join(work, "board")
        simboard.write_window(board, seed_window({**SEED, **regs}))
        plugin = ",".join([BUILD.plugin, f"ram={board}", f"at=0x{simboard.BASE:x}", "user=on",
                           "clear=1", f"log={os.path.join(work, 'access.log')}",
                           f"base=0x{GUEST_BASE:x}"] + chips)
        start = time.monotonic()
        proc = subprocess.run([BUILD.qemu_user, "-cpu", "ti925t", "-B", f"0x{GUEST_BASE:x}",
                               "-L", os.path.join(work, "root"), "-plugin", plugin,
                               BUILD.check],
                              capture_output=True, text=True, timeout=300)
        os.remove(board)
        return {"status": f"exit {proc.returncode}", "out": proc.stdout, "err": proc.stderr}, \
            time.monotonic() - start

    def test_limits(self):
        """the chips at their limits: a pass"""
        record, seconds = self.check_run("limits", LIMITS + [CLOCK_LIMIT], {CLOCK: 0x4804})
        guests.note(seconds, [summary(record)])
        guests.check(self, check_problems(record, None))


def user_test(f):
    def test(self):
        clock = {CLOCK: 0x4904 if f is CLOCK_FAULT else 0x4804}
        record, seconds = self.check_run(f["field"], LIMITS + [CLOCK_LIMIT], {**f["regs"], **clock})
        guests.note(seconds, [summary(record)])
        guests.check(self, check_problems(record, f))
    test.__doc__ = f"{f['field']} in its marginal band"
    return test


suite.add_tests(User, FAULTS + [CLOCK_FAULT], user_test, lambda f: [f["field"]])

TABLES = {"guest": Guest, "user": User}
# Set by setup: the selector.
MODE = None


def load_tests(loader, tests, pattern):
    """With no test named, the selector's class alone."""
    return loader.loadTestsFromTestCase(TABLES[MODE]) if MODE else tests


def setup(parser):
    @contextlib.contextmanager
    def using(opts):
        global QEMU, BUILD, KERNEL, WORK, MODE
        build = opts.build
        guest = opts.mode == "guest"
        if guest and not opts.kernel:
            parser.error("guest needs --kernel")
        work = guests.work_folder(opts.work or build.work(
            f"{opts.kernel}-check" if guest else "user-check"))
        guests.require(WHO, build, work, [build.qemu_system if guest else build.qemu_user])
        KERNEL = build.kernel(opts.kernel) if guest else None
        QEMU, BUILD, WORK, MODE = guests.Qemu(WHO, build, opts.timeout), build, work, opts.mode
        yield
    return using


def main():
    parser = suite.parser(__doc__)
    parser.add_argument("mode", choices=tuple(TABLES), help="the table: its tests alone")
    parser.add_argument("--kernel", choices=("eabi", "oabi"))
    parser.add_argument("--timeout", type=int, default=300, help="seconds for one boot")
    parser.add_argument("--work", help="folder for the initramfs and the logs")
    return suite.main(parser, setup=setup(parser))


if __name__ == "__main__":
    sys.exit(main())
