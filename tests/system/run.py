# SPDX-License-Identifier: MIT
"""The board binary on real ARM kernels under qemu-system-arm.

Run from the repository root as
  python3 -m tests system TABLE --kernel eabi|oabi|virt --build DIR [TEST...]
TABLE first: it runs its class alone, one test per boot, or the tests of it
named (Registers.test_taken_after_1: one boot; or -k PATTERN); a run of a
boot with more than one is a subtest, as is each case of CASES. The
binary, the init (init.c), the probe, the plugin, qemu and the kernels are
the build's. Each case's initramfs, console.log, results.log and access.log
stay in the work folder's CASE (--work DIR; by default the build's
tests/system/KERNEL-TABLE). replay boots show first, for the line it
replays. cases and probe need no plugin.

  cases      Cases (CASES; ctest system-eabi, system-oabi): versatilepb,
             one boot (test_cases), each run compared with its exact
             stdout, stderr and status. Nothing answers at 0xC0000000
             there (reads give 0, writes are dropped): these prove the
             kernel side, the open of /dev/mem, the mapping under
             STRICT_DEVMEM, messages, statuses, both system-call ABIs.
  registers  Registers (REGISTERS; system-eabi-registers,
             system-oabi-registers): integratorcp, one boot per case, the
             window RAM backed by a file of this machine, seeded afresh,
             and the controller plugin (controller.c) logging the guest's
             accesses and clearing the apply bit after N reads. A full run,
             --show, --cpuclk alone, a replay of the --show line onto other
             registers, nothing accepted, and the wait cleared at the first
             read, after 1, 99999 and 100000 reads and never; a lost line:
             stdout on /dev/full or a pipe without a reader (SIGPIPE at its
             default and ignored) after the whole store sequence (status
             3), --show on /dev/full (status 2); SIGTERM, SIGINT and SIGHUP
             sent during a wait that never clears, which end the run only
             after the clock's store, with nothing printed. Each checks the
             exact stdout, stderr, status, access log and window.
  refusals   Refusals (REFUSALS; system-eabi-refusals,
             system-oabi-refusals): integratorcp: the window busy
             (reserve=) and the run that iomem=relaxed lets through,
             lockdown=integrity, root without CAP_SYS_RAWIO, uid 1000 with
             a 0600 node, the window as the kernel's high memory
             (mem=...@0xc0001000), where iomem=relaxed does not help, and a
             /dev/mem that is /dev/zero (character 1, 5) for the tool's own
             refusal. Each checks the message, the status and that the
             window saw no access. Not booted: a kernel without DEVMEM
             (open(/dev/mem): No such device or address), which would need
             kernels of its own.
  locking    Locking (LOCKING; system-eabi-locking, system-oabi-locking):
             integratorcp: 200 pairs of runs started together, --trcd 3
             with --trp 2, then --trcd 2 with --trp 3, so that each pair
             changes both fields: the log must hold each pair as one whole
             run after the other, in either order, with both changes kept;
             a run held with the lock while the next one waits, and let go
             within its wait (the log: the first's loads, stores and wait,
             then the second's); and held until the next one gives up, in
             under 15 s of guest time, with the writer's message, or the
             readers' when the held run is a --show, and not one access of
             its own.
  clock      Clock (CLOCK_CASES; system-virt-clock): virt (ARMv7, so the
             EABI-only kernel virt), RAM under the whole window, so the
             clock register's value is seen in the file too: --trcd 3
             --cpuclk 200 leaves 0x4904 at 0x0910.
  virt-refusals
             VirtRefusals (VIRT_REFUSALS; system-virt-refusals): virt,
             whose kernel alone has RAM disks: a /dev/mem that is the RAM
             disk /dev/ram1, block 1, 1, made to reach past the window's
             end, for the tool's refusal of a node with the memory
             device's numbers that is no character device. Then busybox
             (the armel userland's) reads the RAM disk at the window's
             offset: it must hold zeros still. The message, the status,
             the RAM disk and that the window saw no access.
  probe      Probe (system-eabi-probe, system-oabi-probe): versatilepb, the
             Thumb-state probe (thumb_probe.S) as init proves the kernel
             takes system calls made in Thumb state and tells which ABI it
             speaks.

The controller is RAM with one rule, not a timing model. The guest's
/dev/mem is its own, declared in the initramfs's archive list; the host's is
never touched, and the runner refuses to run on a host that has one.
"""

import contextlib
import difflib
import sys

from tests.lib import expected, guest_root, guests, initramfs, records, suite
from tests.lib.access_log import (APPLY, CLOCK_STORE, one_run, pending, reads, stored, taken,
                                  taken_after_one)
from tests.lib.boot_table import (BootTable, Table, boot_case, command_line, init_run,
                                  record_problems)
from tests.lib.expected import (UPDATED, USAGE, WARNING, clock_set, mmap_error, open_error,
                                rejected, write_error)
from tests.lib.guests import INTEGRATORCP, VERSATILEPB, VIRT
from tests.lib.registers import CLOCK, REG0, REG1, SEED_6567, SHOWN_6567, TAKEN_6567, TRCD3_TAKEN

WHO = "system"

# Each case's registers read 0, so no apply bit is ever seen set: no warning.
CASES = [
    init_run("full-run", ["--trcd", "3", "--cpuclk", "200"], out=UPDATED + clock_set(200)),
    init_run("usage", [], err=USAGE),
    init_run("rejection", ["--cas", "4"], err=rejected("--cas", "4") + USAGE),
    init_run("non-root", ["--trcd", "3"], err=open_error("Permission denied"), status=1,
             flags="u"),
    # The rejection has nowhere to go, and must not go to /dev/mem; the
    # status tells that it was lost after the registers were written.
    init_run("closed-stderr", ["--cas", "4", "--trc", "5"], out=UPDATED, status=3, flags="c"),
    # All fields 0: CAS 2, and each cycle count one more than its field.
    init_run("show", ["--show"], out=expected.text("show-0000-0000")),
]

READ_6567 = reads(SEED_6567)
STORE_TRCD3 = stored(TRCD3_TAKEN)
FULL_RUN = ["--trcd", "3", "--cpuclk", "200"]
# FULL_RUN's whole store sequence, the wait taken after one read.
STORES_FULL_RUN = taken_after_one(TRCD3_TAKEN) + [CLOCK_STORE]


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
PAIR_RUNS = [init_run(f"{pair:03d}{which}", args, out=UPDATED, flags="&" if which == "a" else "-")
             for pair in range(PAIRS) for which, args in zip("ab", PAIR_ARGS[pair % 2])]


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
              runs=[init_run("a", HOLDER, out=UPDATED, err=HOLDER_ERR, flags="h"),
                    init_run("b", ["--trp", "2"], out=UPDATED)],
              log=one_run(SEED_6567, TRCD3_TAKEN) + one_run(TRCD3_TAKEN, TRCD3_TRP2),
              changed=TRCD3_TRP2),
    # The second run gives up without an access; the first, let go then, ends as always.
    boot_case("held-by-a-writer",
              runs=[init_run("a", HOLDER, out=UPDATED, err=HOLDER_ERR, flags="H"),
                    init_run("b", ["--trp", "2"], err=expected.text("lock-held-writer"), status=1,
                             within=15)],
              log=one_run(SEED_6567, TRCD3_TAKEN), changed=TRCD3_TAKEN),
    boot_case("held-by-a-reader",
              runs=[init_run("a", ["--show", "--cas", "9"], out=SHOWN_6567 + "\n", err=HOLDER_ERR,
                             flags="H"),
                    init_run("b", ["--trp", "2"], err=expected.text("lock-held-readers"), status=1,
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

# virt: a RAM disk as /dev/mem. brd makes its pages only when they are
# written, so it can reach past the window's end (3 GiB and 64 KiB, in KiB)
# at no cost: a build that took it for memory would map it and write there.
RAM_DISK = "brd.rd_size=3145792"
# The RAM disk's window, read back: busybox takes the check's place (flag C),
# its shell run through the kernel's script loader.
WINDOW_READER = """#!/sbin/busybox sh
# The RAM disk behind /dev/mem, 64 KiB at 0xC0000000, as od shows them.
/sbin/busybox dd if=/dev/mem of=/tmp/window bs=65536 skip=49152 count=1 2>/tmp/dd.log ||
    { /sbin/busybox cat /tmp/dd.log >&2; exit 1; }
exec /sbin/busybox od -A x -t x1 /tmp/window
"""
# od's view of 64 KiB of zeros: one line of them, then the repeat mark.
ZEROS_64K = "000000" + " 00" * 16 + "\n*\n010000\n"
VIRT_REFUSALS = [
    boot_case("ram-disk", devmem=(1, 1, "b"), append=RAM_DISK,
              files={"/sbin/busybox": guest_root.USERLAND + "/bin/busybox"},
              texts={"/sbin/sdramtune-check": WINDOW_READER},
              runs=[init_run("ram-disk", ["--trcd", "3", "--cpuclk", "200"], status=1,
                             err=expected.text("not-memory", KIND="block", MAJOR=1, MINOR=1)),
                    init_run("ram-disk-window", [], out=ZEROS_64K, flags="C")]),
]

# What the probe's ARM-state exit call does: the EABI kernel exits with 9,
# the OABI kernel sees the obsolete call 0 and raises SIGILL.
PROBE_LINE = "system call from Thumb state: ok"
PROBE_EXIT = {"eabi": 0x0900, "oabi": 0x0004}


class Cases(Table):
    table, board = "cases", VERSATILEPB

    def test_cases(self):
        """versatilepb: CASES, one boot"""
        archive = self.initramfs(self.work, [(c["name"], c["flags"], c["args"]) for c in CASES])
        console, results, seconds = self.qemu.boot(VERSATILEPB, self.kernel, archive, self.work)
        found, errors = records.parse_records(results)
        guests.note(seconds, [f"{len(CASES)} cases"])
        for c in CASES:
            with self.subTest(c["name"]):
                problems = record_problems(found.get(c["name"]), c)
                guests.check(self, [command_line(c)] + problems if problems else [], console)
        guests.check(self, [f"init: {e}" for e in errors], console)


class Probe(Table):
    table, board = "probe", VERSATILEPB

    def test_probe(self):
        """versatilepb: a system call from Thumb state, then an exit call from ARM state"""
        archive = initramfs.with_init(WHO, self.kernel, self.work, {"/init": self.build.probe})
        console, _, seconds = self.qemu.boot(VERSATILEPB, self.kernel, archive, self.work)
        want, got = PROBE_EXIT[self.variant], guests.init_exit(console)
        problems = []
        if PROBE_LINE not in console:
            problems.append(f"no {PROBE_LINE!r} on the console: the Thumb-state write failed")
        if got != want:
            ended = guests.describe(got) if got is not None else "no exit"
            problems.append(f"the ARM-state exit call: got {ended}, want {guests.describe(want)}")
        guests.note(seconds, [] if problems else [
            f"the Thumb-state write worked, the ARM-state exit call ended in"
            f" {guests.describe(got)}"])
        guests.check(self, [f"{self.variant} probe: {p}" for p in problems], console)


class Registers(BootTable):
    table, board, cases = "registers", INTEGRATORCP, REGISTERS


class Refusals(BootTable):
    table, board, cases = "refusals", INTEGRATORCP, REFUSALS


class Locking(BootTable):
    table, board, cases = "locking", INTEGRATORCP, LOCKING


class Clock(BootTable):
    table, board, cases = "clock", VIRT, CLOCK_CASES


class VirtRefusals(BootTable):
    table, board, cases = "virt-refusals", VIRT, VIRT_REFUSALS


TABLES = {t.table: t for t in (Cases, Registers, Refusals, Locking, Clock, VirtRefusals, Probe)}
# Set by setup: the selector.
MODE = None


def load_tests(loader, tests, pattern):
    """With no test named, the selector's table alone."""
    return loader.loadTestsFromTestCase(TABLES[MODE]) if MODE else tests


def setup(parser):
    @contextlib.contextmanager
    def using(opts):
        global MODE
        build = opts.build
        board = TABLES[opts.mode].board
        if (opts.kernel == "virt") != (board is VIRT):
            parser.error(f"{opts.mode} runs on {board['name']}: the virt kernel is for virt alone")
        work = guests.work_folder(opts.work or build.work(f"{opts.kernel}-{opts.mode}"))
        guests.require(WHO, build, work, [build.qemu_system],
                       plugin=opts.mode not in ("cases", "probe"))
        if opts.mode == "virt-refusals":
            guest_root.require_userland(WHO)
        Table.use(guests.Qemu(WHO, build, opts.timeout), build, opts.kernel, work, opts.mode)
        MODE = opts.mode
        yield
    return using


def main():
    parser = suite.parser(__doc__)
    parser.add_argument("mode", choices=tuple(TABLES), help="the table: its tests alone")
    parser.add_argument("--kernel", choices=("eabi", "oabi", "virt"), required=True)
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one boot")
    parser.add_argument("--work", help="folder for the initramfs and the logs")
    return suite.main(parser, setup=setup(parser))


if __name__ == "__main__":
    sys.exit(main())
