# SPDX-License-Identifier: MIT
"""sdramtune-check as a user runs it: its words, its statuses, its lines.

  python3 -m tests check-cli --build DIR [--cpu CORE] [unittest's arguments]
  e.g. python3 -m tests check-cli --build build/host CheckCli.test_passes

A host build runs here, a board build under qemu-arm -L ROOT on the core
that --cpu names; under AddressSanitizer mlock does nothing, and the cases
that need the lock are skipped. The runs that need another /proc/meminfo get it in ROOT/proc/meminfo under
qemu-arm, which looks there first, and natively in a private mount
namespace with a file bound over /proc/meminfo (root only; skipped
otherwise). The check opens no /dev/mem, but nothing here runs on a machine
that has one.
"""

import contextlib
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from tests.lib import expected, suite
from tests.lib.check_runs import Check, flip_bits, root_with

# The build's check and the build; set by setup.
CHECK = BUILD = None

PASSED_64K = re.compile(r"passed: 64 KiB, 1 loop, 10 patterns, \d+\.\d s, 0 errors\n")
ERROR_LINE = re.compile(r"[a-z-]+: offset 0x([0-9a-f]+), address 0x([0-9a-f]+): expected "
                        r"0x([0-9a-f]+), found 0x([0-9a-f]+), bits 0x([0-9a-f]+)$")
# An old kernel's /proc/meminfo, and a new one's, each with 1 MiB to spare.
OLD_MEMINFO = "MemTotal:        62144 kB\nMemFree:          1024 kB\nBuffers:          1460 kB\n"
NEW_MEMINFO = ("MemTotal:        62144 kB\nMemFree:           512 kB\n"
               "MemAvailable:     1024 kB\nBuffers:          1460 kB\n")


class CheckCli(unittest.TestCase):
    """One method per behaviour; runs of one behaviour are subtests."""

    def test_help_and_version(self):
        for args, out in ((["--help"], expected.text("check-help")),
                          (["--size", "1x", "--help"], expected.text("check-help")),
                          (["--version"], expected.text("check-version",
                                                        VERSION=expected.project_version()))):
            with self.subTest(args=args):
                suite.check(self, suite.end_problems(CHECK.run(args), 0, out, ""))

    def test_passes(self):
        proc = CHECK.run(["--size", "64K"])
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertRegex(proc.stdout, "^" + PASSED_64K.pattern + "$")

    def test_sizes_are_rounded_down_to_8K(self):
        proc = CHECK.run(["--size", str(64 * 1024 + 8191)])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, "^" + PASSED_64K.pattern + "$")

    def test_seconds_end_the_run_at_a_pattern_boundary(self):
        # The first loop's refresh pattern alone takes 2 s, so the limit of
        # 1 s ends the run when the first loop is done.
        proc = CHECK.run(["--size", "64K", "--loops", "3", "--seconds", "1"])
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertRegex(proc.stdout, r"^passed: 64 KiB, 10 of 30 patterns, 1 of 3 loops, ended "
                                      r"at --seconds 1, \d+\.\d s, 0 errors\n$")

    def test_refusals(self):
        for args, err in (
                (["--size", "1x"], "sdramtune-check: --size '1x' is no size: bytes, or a number "
                                   "with K, M or G\n"),
                (["--size", "56K"], "sdramtune-check: --size 56K is less than 64K, the least "
                                    "it tests\n"),
                (["--loops", "0"], "sdramtune-check: --loops '0' is no number from 1 to "
                                   "1000000\n"),
                (["--seconds"], "sdramtune-check: --seconds needs a value; see sdramtune-check "
                                "--help\n"),
                (["64M", "1"], "sdramtune-check: '64M' is no option; see sdramtune-check "
                               "--help\n")):
            with self.subTest(args=args):
                suite.check(self, suite.end_problems(CHECK.run(args), 2, "", err))

    def test_the_memory_available(self):
        # 7/8 of 1024 kB is 896K; half of it, 512K, is the default.
        for name, meminfo in (("MemFree", OLD_MEMINFO), ("MemAvailable", NEW_MEMINFO)):
            with self.subTest(meminfo=name):
                proc = CHECK.run([], meminfo)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertRegex(proc.stdout, r"^passed: 512 KiB, 1 loop, 10 patterns, ")
                suite.check(self, suite.end_problems(
                    CHECK.run(["--size", "1M"], meminfo), 2, "",
                    "sdramtune-check: --size 1M is more than the 896K that may be tested here: "
                    f"7/8 of the memory available ({name} 1024 kB)\n"))
                proc = CHECK.run(["--size", "896K", "--seconds", "1"], meminfo)
                self.assertEqual(proc.returncode, 0, proc.stderr)
        for meminfo in ("MemTotal:        62144 kB\n", "MemFree:           64 kB\n"):
            with self.subTest(meminfo=meminfo):
                proc = CHECK.run([], meminfo)
                self.assertEqual((proc.returncode, proc.stdout), (2, ""))
                self.assertRegex(proc.stderr, r"^sdramtune-check: (/proc/meminfo has neither "
                                              r"MemAvailable nor MemFree|half of the memory)")

    def test_lost_lines(self):
        # The summary cannot be written: status 3, and standard error says why.
        def closed_stdout():
            os.close(1)
        with open("/dev/full", "w") as full:
            for name, popen, error in (
                    ("closed", {"preexec_fn": closed_stdout, "stdout": None},
                     "Bad file descriptor"),
                    ("full", {"stdout": full}, "No space left on device")):
                with self.subTest(stdout=name):
                    proc = CHECK.run(["--size", "64K"], stderr=subprocess.PIPE, **popen)
                    self.assertEqual((proc.returncode, proc.stderr),
                                     (3, expected.text("check-write-error", ERROR=error)))
        with self.subTest(stdout="a pipe without a reader"):
            with root_with() as root:
                reader, writer = os.pipe()
                os.close(reader)
                proc = subprocess.run(CHECK.command(["--size", "64K"], root), stdout=writer,
                                      stderr=subprocess.PIPE, text=True, timeout=600)
                os.close(writer)
            self.assertEqual((proc.returncode, proc.stderr),
                             (3, expected.text("check-write-error", ERROR="Broken pipe")))

    def test_progress_on_a_terminal_only(self):
        controller, terminal = pty.openpty()
        with root_with() as root:
            proc = subprocess.Popen(CHECK.command(["--size", "64K"], root), stdout=subprocess.PIPE,
                                    stderr=terminal, text=True)
            os.close(terminal)
            shown = b""
            while True:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's last writer is gone
                    break
                if not chunk:
                    break
                shown += chunk
            out = proc.communicate(timeout=600)[0]
        os.close(controller)
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(out, "^" + PASSED_64K.pattern + "$")
        # Each pattern, and how far through it the run is.
        for name in ("own-address", "row-hop", "refresh"):
            self.assertRegex(shown, rf"\r{name} +0%\r{name} +[1-9]\d%".encode())
        # The progress is wiped off the line before the run ends.
        self.assertTrue(shown.endswith(b"\r" + b" " * 21 + b"\r"), shown[-60:])

    def test_unlocked_memory_is_said_and_tested(self):
        if os.geteuid() != 0:
            self.skipTest("dropping the right to lock memory needs root")
        if BUILD.sanitized:
            self.skipTest("AddressSanitizer makes mlock do nothing and succeed")

        def unprivileged():
            # No lock: nobody, with a locked-memory limit of nothing.
            import resource
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))
            os.setgid(65534)
            os.setuid(65534)
        # A copy that nobody can reach: the build may lie in a folder of mode 0700.
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            copy = os.path.join(folder, "sdramtune-check")
            shutil.copy(BUILD.check, copy)
            os.chmod(copy, 0o755)
            proc = CHECK.run(["--size", "64K"], binary=copy, preexec_fn=unprivileged)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, "^" + PASSED_64K.pattern + "$")
        self.assertRegex(proc.stderr, r"^sdramtune-check: mlock: [A-Z][a-z ]+: the memory may be "
                                      r"swapped out, and swap tested instead of RAM\n$")

    def test_memory_changed_from_outside_is_found(self):
        if BUILD.board or os.geteuid() != 0:
            self.skipTest("writing another process's memory: a native run as root")
        if BUILD.sanitized:
            # The flips find the memory as the one mapping of its size, which
            # only the lock keeps apart from its neighbours.
            self.skipTest("AddressSanitizer makes mlock do nothing")
        size = 8 << 20
        proc = subprocess.Popen(CHECK.command(["--size", "8M", "--loops", "2"], None),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        flips = threading.Thread(target=flip_bits, args=(proc, size))
        flips.start()
        out, err = proc.communicate(timeout=600)
        flips.join()
        self.assertEqual((proc.returncode, err), (1, ""))
        lines = out.splitlines()
        self.assertRegex(lines[-1], r"^failed: 8192 KiB, 2 loops, 20 patterns, \d+\.\d s, "
                                    r"\d+ errors?$")
        self.assertGreater(len(lines), 1)
        for line in lines[:-1]:
            m = ERROR_LINE.match(line)
            self.assertIsNotNone(m, line)
            offset, address, want, got, bits = (int(g, 16) for g in m.groups())
            self.assertLess(offset, size)
            self.assertEqual(want ^ got, bits)
            self.assertNotEqual(bits, 0)


@contextlib.contextmanager
def setup(opts):
    global CHECK, BUILD
    CHECK, BUILD = Check(opts.build), opts.build
    yield


def main():
    return suite.main(suite.parser(__doc__), setup=setup)


if __name__ == "__main__":
    sys.exit(main())
