# SPDX-License-Identifier: MIT
"""Runs that meet a fault: a line that cannot be written, a /dev/mem that is
not the board's memory, another run's lock, a signal amid the stores.

  python3 -m tests e2e-faults --build DIR [unittest's arguments]
  e.g. python3 -m tests e2e-faults --build build/host FaultsTest.test_show_on_dev_full

A host build, or a board build under qemu-arm -L ROOT, in a private mount
namespace whose /dev is a tmpfs of this test (private_dev.sh; needs root,
else 77): its /dev/mem, or ROOT/dev/mem for qemu-arm, is whatever node a
case asks for, never the memory device, and nothing outside sees it. One
method per case.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import expected, suite, testbeds, traces
from tests.lib.expected import (NAME, UPDATED, USAGE, WARNING, clock_set, rejected,
                                 write_error)
from tests.lib.fault_bed import Bed, held_lock
from tests.lib.installed import write_script
from tests.lib.readme import readme_recipe
from tests.lib.registers import (CLOCK, SHOWN_7567, STORED_7567, TRCD3, seed_window,
                                 window_problems)

WHO = "faults_test"
README = os.path.join(simboard.ROOT, "README.md")
NO_SPACE = write_error("No space left on device")
BROKEN_PIPE = write_error("Broken pipe")
FULL_RUN = ["--trcd", "3", "--cpuclk", "200"]
FULL_RUN_REGS = {**TRCD3, CLOCK: 0x4904}
SHORT_WINDOW = expected.text("short-window")
LOCK_HELD_WRITER = expected.text("lock-held-writer")
LOCK_HELD_READERS = expected.text("lock-held-readers")


def case(name, args, out="", err="", status=0, regs=None, node="file", stdout="capture",
         stderr="capture", sigpipe="default", lock=None, refused=None):
    """node: 'file' (the board file), 'short' and 'empty' (plain files short
    of the window), 'zero' (character device 1, 5), 'loop' (a loop device
    over a board file). stdout, stderr: 'capture', 'full' (/dev/full),
    'disk' (a file on a full file system) or 'closed-pipe' (no reader).
    lock: (kind, seconds) held on the node by the test meanwhile, None for
    the whole run. out, err: what the captured streams carry. refused: the
    node's kind and numbers as the refusal, err, names them; the loop
    device's numbers are the kernel's pick, known once it is attached."""
    return {"name": name, "args": args, "out": out, "err": err, "status": status,
            "regs": regs or {}, "node": node, "stdout": stdout, "stderr": stderr,
            "sigpipe": sigpipe, "lock": lock, "refused": refused}


# A lost line ends the run after all its register work: 2 when no register
# was written, 3 when they were.
OUTPUT_CASES = [
    case("--show on /dev/full", ["--show"], stdout="full", err=NO_SPACE, status=2),
    case("--show on a full disk", ["--show"], stdout="disk", err=NO_SPACE, status=2),
    case("--show on /dev/full, stderr too", ["--show"], stdout="full", stderr="full", status=2),
    # An option given to --show is applied to the line only: no register is written.
    case("--show --cas 2 on /dev/full", ["--show", "--cas", "2"], stdout="full", err=NO_SPACE,
         status=2),
    case("full run on /dev/full", FULL_RUN, stdout="full", err=WARNING + NO_SPACE, status=3,
         regs=FULL_RUN_REGS),
    case("full run on a full disk", FULL_RUN, stdout="disk", err=WARNING + NO_SPACE, status=3,
         regs=FULL_RUN_REGS),
    # The clock is stored even though no reader is left for the lines.
    case("full run into a closed pipe", FULL_RUN, stdout="closed-pipe",
         err=WARNING + BROKEN_PIPE, status=3, regs=FULL_RUN_REGS),
    case("full run into a closed pipe, SIGPIPE ignored", FULL_RUN, stdout="closed-pipe",
         sigpipe="ignore", err=WARNING + BROKEN_PIPE, status=3, regs=FULL_RUN_REGS),
    case("rejection and warning on /dev/full", ["--cas", "9", "--trcd", "5"], stderr="full",
         out=UPDATED, status=3, regs=STORED_7567),
    case("usage on /dev/full", ["--cas", "9"], stderr="full", status=2),
    case("usage on a closed pipe", ["--cas", "9"], stderr="closed-pipe", status=2),
    case("--help into a closed pipe", ["--help"], stdout="closed-pipe", err=BROKEN_PIPE,
         status=2),
    # Nothing lost: a stream that carries nothing may be anything.
    case("usage, stdout on /dev/full", ["--cas", "9"], stdout="full",
         err=rejected("--cas", "9") + USAGE),
]

# What the board build and any other build say of a device at /dev/mem.
NOT_MEMORY = {
    "qemu": lambda kind, major, minor: expected.text("not-memory", KIND=kind, MAJOR=major,
                                                     MINOR=minor),
    "namespace": lambda kind, major, minor: expected.text("not-simulated", KIND=kind),
}


def refusal(runner, bed, refused):
    kind, *numbers = refused
    return NOT_MEMORY[runner](kind, *(numbers or bed.loop_numbers()))


# Nothing is mapped, read or written: status 1 and the reason.
NODE_CASES = [
    case("a file short of the window", FULL_RUN, node="short", err=SHORT_WINDOW, status=1),
    case("an empty file", ["--show"], node="empty", err=SHORT_WINDOW, status=1),
    case("character device 1, 5", FULL_RUN, node="zero", refused=("character", 1, 5), status=1),
    case("a loop device over a board file", FULL_RUN, node="loop", refused=("block",), status=1),
]


LOCK_CASES = [
    case("a writer holds the lock", ["--trcd", "3"], lock=("exclusive", None),
         err=LOCK_HELD_WRITER, status=1),
    case("readers hold the lock", ["--trcd", "3"], lock=("shared", None),
         err=LOCK_HELD_READERS, status=1),
    case("--show while a writer holds it", ["--show"], lock=("exclusive", None),
         err=LOCK_HELD_WRITER, status=1),
    # Readers share it.
    case("--show while readers hold it", ["--show"], lock=("shared", None), out=SHOWN_7567 + "\n"),
    # A run waits for a holder that lets go within the bound.
    case("a writer lets go after 1 s", FULL_RUN, lock=("exclusive", 1.0),
         out=UPDATED + clock_set(200), err=WARNING, regs=FULL_RUN_REGS),
]


def run_problems(tool, bed, runner, c):
    window = seed_window()
    bed.prepare(c["node"], window)

    def child_setup():
        if c["sigpipe"] == "ignore":
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    with bed.stream(c["stdout"]) as out, bed.stream(c["stderr"]) as err, \
            held_lock(bed.node, c["lock"]):
        proc = subprocess.run(tool + c["args"], stdin=subprocess.DEVNULL,
                              stdout=out or subprocess.PIPE, stderr=err or subprocess.PIPE,
                              timeout=60, env=testbeds.TRACED_ENV, preexec_fn=child_setup)
    want_err = refusal(runner, bed, c["refused"]) if c["refused"] else c["err"]
    problems = suite.end_problems(proc, c["status"], c["out"] if out is None else None,
                                    want_err if err is None else None)
    if c["node"] == "file":
        problems += window_problems(bed.node, window, c["regs"])
    elif c["node"] in ("short", "empty"):
        size = os.path.getsize(bed.node)
        if size not in (0, simboard.BASE + simboard.REG1) or simboard.data_extents(bed.node):
            problems.append("the short file was written to")
    elif c["node"] == "loop" and window_problems(bed.loop[1], bytearray(simboard.SIZE), {}):
        problems.append("the loop device's window was written to")
    return problems


SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def signal_problems(tool, bed, signum, work):
    """A signal that arrives as the run holds the signals for its stores
    (strace sends it at that very call) takes effect after the clock store:
    the whole sequence is in the window, and no line is printed."""
    window = seed_window()
    bed.prepare("file", window)
    log = os.path.join(work, "masks")
    trace = ["strace", "-qq", "-o", log, "-e", "trace=rt_sigprocmask", "--"]
    subprocess.run(trace + tool + FULL_RUN, capture_output=True, timeout=60, env=testbeds.TRACED_ENV, check=True)
    masks = [args for _, name, args, _ in traces.calls(log) if name == "rt_sigprocmask"]
    holds = [i for i, args in enumerate(masks, 1) if args.startswith("SIG_BLOCK, ~[")]
    if len(holds) != 1:
        return [f"want one call that holds the signals, got {masks}"]
    bed.prepare("file", window)
    inject = f"inject=rt_sigprocmask:signal={signal.Signals(signum).name}:when={holds[0]}"
    proc = subprocess.run(trace[:-1] + ["-e", inject, "--"] + tool + FULL_RUN, capture_output=True,
                          text=True, timeout=60, env=testbeds.TRACED_ENV)
    problems = []
    # strace ends as its tracee did: killed by the signal, which it passes on.
    if proc.returncode not in (-signum, 128 + signum):
        problems.append(f"status: got {proc.returncode}, want the signal {signum}")
    if proc.stdout:
        problems.append(f"stdout: got {proc.stdout!r}, want nothing")
    return problems + window_problems(bed.node, window, FULL_RUN_REGS)


def recipe_problems(bed, work):
    """README's save, change, check, restore, as a script under set -e in a
    folder on a full disk: the save fails, so nothing after it runs."""
    window = seed_window()
    bed.prepare("file", window)
    folder = os.path.dirname(bed.full_file)
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs, exist_ok=True)
    # A failing check would restore.
    write_script(os.path.join(stubs, "sdramtune-check"), "#!/bin/sh\nexit 1\n")
    script = "set -e\n" + "".join(line + "\n" for line in readme_recipe(README))
    env = dict(testbeds.TRACED_ENV, PATH=stubs + os.pathsep + testbeds.TRACED_ENV["PATH"])
    proc = subprocess.run(["sh", "-c", script], cwd=folder, capture_output=True, text=True,
                          timeout=60, env=env)
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(folder, "good"))
    problems = []
    if (proc.returncode, proc.stdout, proc.stderr) != (2, "", NO_SPACE):
        problems.append(f"got status {proc.returncode}, {proc.stdout!r}, {proc.stderr!r}; "
                        f"want 2, nothing, {NO_SPACE!r}")
    return problems + window_problems(bed.node, window, {})


# Set by board(): the argument vector that starts the binary as NAME, the
# runner and the private /dev's Bed.
TOOL, RUNNER, BED = None, None, None


class FaultsTest(unittest.TestCase):
    """One method per case of OUTPUT_CASES, NODE_CASES and LOCK_CASES, per
    signal of SIGNALS (test_SIGTERM_amid_the_stores), and README's recipe."""

    def test_readme_recipe_its_save_on_a_full_disk(self):
        """README's recipe, its save on a full disk"""
        if RUNNER != "namespace":
            self.skipTest("the recipe runs the tool from PATH: a host build")
        problems = recipe_problems(BED, BED.work)
        suite.check(self, problems)


def case_test(c):
    def test(self):
        if c["node"] == "loop" and BED.loop_numbers() is None:
            self.skipTest("losetup found no loop device")
        problems = run_problems(TOOL, BED, RUNNER, c)
        suite.check(self, problems)
    test.__doc__ = c["name"]
    return test


def signal_test(signum):
    def test(self):
        if RUNNER != "namespace" or not shutil.which("strace"):
            self.skipTest("the signals amid the stores need strace on a host build")
        problems = signal_problems(TOOL, BED, signum, BED.work)
        suite.check(self, problems)
    test.__doc__ = f"{signal.Signals(signum).name} amid the stores"
    return test


suite.add_tests(FaultsTest, OUTPUT_CASES + NODE_CASES + LOCK_CASES, case_test,
                  lambda c: [c["name"]])
suite.add_tests(FaultsTest, SIGNALS, signal_test,
                  lambda s: [signal.Signals(s).name, "amid the stores"])


@contextlib.contextmanager
def board(opts):
    """The private /dev's Bed, the tool found on PATH as NAME or under
    qemu-arm, its /dev/mem the private /dev's or ROOT/dev/mem."""
    global TOOL, RUNNER, BED
    testbeds.require_fresh_private_dev(WHO)
    binary = opts.build.tool
    RUNNER = "qemu" if opts.build.board else "namespace"
    with contextlib.ExitStack() as stack:
        if RUNNER == "qemu":
            root, node = stack.enter_context(simboard.qemu_root())
            TOOL = testbeds.under_qemu(opts.build.qemu_user, root, NAME, binary)
        else:
            stack.enter_context(testbeds.on_path(binary, NAME))
            node, TOOL = "/dev/mem", [NAME]
        work = stack.enter_context(tempfile.TemporaryDirectory())
        BED = Bed(work, node)
        stack.callback(BED.close)
        yield


def main():
    # Both runners make their nodes in the private /dev.
    testbed = testbeds.private_dev(WHO, "tests.e2e.faults_test")
    return suite.main(suite.parser(__doc__), setup=board, testbed=testbed)


if __name__ == "__main__":
    sys.exit(main())
