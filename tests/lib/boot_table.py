# SPDX-License-Identifier: MIT
"""Tables of boots: a test per boot, the init running a case's runs in it.

A table's class (a Table) runs under its selector alone. Each run of the
init is an init_run(); a BootTable's rows are boot_case()s, each its own
boot on a fresh RAM file: every run's record is checked (a subtest each
where the boot has more than one), then the access log and the window.
"""

import math
import os
import sys
import unittest

from tests.lib import access_log, guests, initramfs, records, suite
from tests.lib.access_log import POLL_READS
from tests.lib.registers import SEED_6567, seed_window, window_problems

# The failing runs of one boot that are told one by one; the rest are counted.
TOLD_RUNS = 12


def init_run(name, args, out="", err="", status=0, flags="", signal=None, within=None):
    """A run of the tool by the init. flags: as init.c lists them ('u' runs
    as uid and gid 1000, 'c' with stderr closed, ...). signal: the run ends
    by that signal, not with status. within: it ends in fewer seconds of
    guest time."""
    return {"name": name, "args": args, "out": out, "err": err,
            "status": f"signal {signal}" if signal else f"exit {status}", "flags": flags,
            "within": within}


def boot_case(name, args=(), out="", err="", status=0, clear=1, log=(), changed=None, seed=None,
              append="", flags="-", replay=None, signal=None, devmem=(1, 1), runs=None,
              stall=None, files=None, texts=None):
    """A boot on a fresh RAM file whose window is seed_window(SEED_6567), or
    seed_window(seed). clear: the controller's rule
    (clears after that many reads, 0 at the write, "never"), or None for a
    boot without the plugin, where neither the log nor the window is
    checked. log: the exact access log, or a function of the log's accesses
    (one a line, repeats written out) that returns what is wrong with them
    and a summary. changed: the registers (16-bit, offset -> value) as the
    runs leave them, where they may differ from the seed; every other byte
    of the window must stay. replay: the case whose standard output, split
    into words, comes before args. devmem: the guest's /dev/mem node,
    (MAJOR, MINOR) a character device, (MAJOR, MINOR, "b") a block device
    (initramfs.py). stall: the controller's stall, in microseconds,
    at every 1000th read of the wait. runs: a boot of more runs than one,
    each an init_run() named within it, in place of args, out, err, status,
    flags and signal. files: more programs in the archive, guest path ->
    host path; texts: guest path -> a script's text, written into the
    case's work folder."""
    return {"name": name, "clear": clear, "log": log if callable(log) else list(log),
            "changed": changed or {}, "seed": SEED_6567 if seed is None else seed, "append": append,
            "replay": replay, "devmem": devmem, "stall": stall, "files": files or {},
            "texts": texts or {},
            "runs": runs or [init_run(name, list(args), out, err, status, flags, signal)]}


def record_problems(got, c):
    """How a run's record differs from the init_run's status, stdout and
    stderr, its time bound, and for a signal sent during the poll, where it
    went."""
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


def command_line(run):
    """The run's command line, named by the program the init runs (flag C: the check's)."""
    program = "sdramtune-check" if "C" in run["flags"] else "sdramtune"
    return f"{program} {' '.join(run['args'])}".rstrip()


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


class Table(unittest.TestCase):
    """The tests of one selector's table, booted on `board`. The suite's
    setup gives every table the boots' context with use()."""
    table = board = None
    qemu = build = variant = kernel = work = mode = None

    @classmethod
    def use(cls, qemu, build, variant, work, mode):
        """The suite's qemu (guests.Qemu), build, kernel variant, work folder
        and selector, for every table."""
        Table.qemu, Table.build, Table.variant, Table.work, Table.mode = \
            qemu, build, variant, work, mode
        Table.kernel = build.kernel(variant)

    @classmethod
    def setUpClass(cls):
        if cls.mode != cls.table:
            raise AssertionError(f"{cls.__name__} runs under the selector {cls.table},"
                                 f" not {cls.mode}")

    def initramfs(self, work, runs, devmem=(1, 1), files=None, texts=None):
        """The archive whose init runs the tool on runs, each (name, flags,
        arguments), with /dev/mem the node `devmem`, and the programs of
        files and texts (boot_case)."""
        programs = {"/init": self.build.init, "/sbin/sdramtune": self.build.tool,
                    "/cases": records.case_list(self.qemu.who, work, runs), **(files or {})}
        for guest, text in (texts or {}).items():
            host = os.path.join(work, os.path.basename(guest))
            with open(host, "w") as f:
                f.write(text)
            programs[guest] = host
        return initramfs.with_init(self.qemu.who, self.kernel, work, programs, devmem)


def boot_test(c):
    """The test of boot case c: each run's record (a subtest each where the
    boot has more than one), the access log and the window."""
    def test(self):
        got = self.boot_once(c)
        runs, found_records = got["runs"], got["records"]
        problems = [f"init: {e}" for e in got["errors"]]
        remarks = [command_line(runs[0])] if c["replay"] else []
        lost, failing = False, 0
        for r in runs:
            record = found_records.get(r["name"])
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
                guests.check(self, [command_line(r)] + found if found and failing <= TOLD_RUNS
                             else [])
        if failing > TOLD_RUNS:
            problems.append(f"... {failing - TOLD_RUNS} more runs failed")
        if len(problems) > 12:
            problems[12:] = [f"... {len(problems) - 12} more"]
        if got["log"]:
            if callable(c["log"]):
                found, summary = c["log"](access_log.read_expanded(got["log"]))
                problems += found
                remarks += [summary] if summary else []
            else:
                problems += access_log.access_problems(got["log"], c["log"], context=1)
            problems += window_problems(got["window"], seed_window(c["seed"]), c["changed"])
        guests.note(got["seconds"], remarks)
        # The console helps when the guest went wrong, not when the tool did.
        guests.check(self, problems, got["console"] if lost or got["errors"] else None)
    test.__doc__ = boot_label(c, c["runs"])
    return test


class BootTable(Table):
    """One test per case of `cases`, each its own boot on `board`."""
    cases = ()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        suite.add_tests(cls, cls.cases, boot_test, lambda c: [c["name"]])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.booted, cls.seconds = {}, 0.0

    @classmethod
    def tearDownClass(cls):
        print(f"{cls.variant} kernel on {cls.board['name']}: {len(cls.booted)} boots took"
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
            work = os.path.join(self.work, c["name"])
            os.makedirs(work, exist_ok=True)
            cls.booted[c["name"]] = self.boot_runs(work, c, runs)
            cls.seconds += cls.booted[c["name"]]["seconds"]
        return cls.booted[c["name"]]

    def boot_runs(self, work, c, runs):
        """One boot on a fresh RAM file for the case's runs: what the guest
        recorded, what the boot took, and the window and access log it left."""
        archive = self.initramfs(work, [(r["name"], r["flags"], r["args"]) for r in runs],
                                 c["devmem"], c["files"], c["texts"])
        console, results, seconds, window, log = self.qemu.boot_on_ram(
            self.board, self.kernel, archive, work, c["append"], c["seed"], c["clear"],
            c["stall"])
        found, errors = records.parse_records(results)
        return {"runs": runs, "records": found, "errors": errors, "seconds": seconds,
                "window": window, "log": log, "console": console}
