#!/usr/bin/env python3
"""Runs the end-to-end cases against the real binary on a testbed window.

  --runner umockdev  a host build, its /dev/mem redirected by umockdev-run
  --runner qemu      an ARM build under qemu-arm -L ROOT, ROOT/dev/mem the window

Refuses to run where a real /dev/mem exists, and checks its own node before
every run.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
import testbed  # noqa: E402
from cases import CASES, SEED  # noqa: E402

WHO = "run_cases"
# umockdev's preload library comes before a sanitizer runtime; tell ASan that
# this is expected. No effect on a build without it.
ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, [ENV.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))


def seed_window():
    """Every byte of the window distinct from its neighbours, the registers set."""
    window = bytearray((i * 7 + 3) & 0xFF for i in range(testbed.SIZE))
    for offset, value in SEED.items():
        testbed.put_word(window, offset, value)
    return window


def prepare_node(node, device, window):
    if os.path.lexists(node):
        os.remove(node)
    if device == "file":
        testbed.write_window(node, window)
    elif device == "fifo":
        os.mkfifo(node)


def check_node(node, device):
    if "UMOCKDEV_DIR" not in os.environ:
        testbed.refuse_real_devmem(WHO)  # inside the testbed that path is the testbed's node
    if device == "file" and not os.path.isfile(node):
        sys.exit(f"{WHO}: refusing to run: testbed node {node} is missing")
    if device == "fifo" and not os.path.exists(node):
        sys.exit(f"{WHO}: refusing to run: testbed node {node} is missing")
    if device == "none" and os.path.lexists(node):
        sys.exit(f"{WHO}: testbed node {node} should be absent")


def window_problems(node, window, regs):
    """What differs from `window` with `regs` stored in it, or []."""
    expected = bytearray(window)
    for offset, value in regs.items():
        testbed.put_word(expected, offset, value)
    after = testbed.read_window(node)
    if after is None:
        return ["the window file changed size"]
    if after == expected:
        return []
    diffs = [f"0x{o:04x}: 0x{testbed.word(after, o):04x} want 0x{testbed.word(expected, o):04x}"
             for o in range(0, testbed.SIZE, 2) if after[o:o + 2] != expected[o:o + 2]]
    return ["window: " + ", ".join(diffs[:8])]


def run_case(command, executable, node, c, window):
    prepare_node(node, c["device"], window)
    check_node(node, c["device"])
    proc = subprocess.run(command(c["program"]) + c["args"], executable=executable,
                          capture_output=True, text=True, timeout=120, env=ENV)
    problems = []
    for what, got, want in (("status", proc.returncode, c["status"]),
                            ("stdout", proc.stdout, c["out"]),
                            ("stderr", proc.stderr, c["err"])):
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    if c["device"] == "file":
        problems += window_problems(node, window, c["regs"])
    return problems


def run_all(command, node, executable=None):
    """command(program): the argument vector before the case's arguments."""
    window = seed_window()
    failed = 0
    for c in CASES:
        problems = run_case(command, executable, node, c, window)
        label = " ".join([c["program"]] + c["args"]) + f"  [{c['device']}]"
        print(("FAIL " if problems else "ok   ") + label)
        for p in problems:
            print("     " + p)
        failed += bool(problems)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


def with_qemu(binary, qemu):
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "dev"))
        return run_all(lambda program: [qemu, "-L", root, "-0", program, binary],
                       os.path.join(root, "dev", "mem"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", choices=("umockdev", "qemu"), default="umockdev")
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--inside-umockdev", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    if opts.inside_umockdev:
        # executable= runs the binary with argv[0] the plain name the usage prints.
        return run_all(lambda program: [program], testbed.umockdev_node(WHO), executable=binary)
    if opts.runner == "qemu":
        return with_qemu(binary, opts.qemu)
    return testbed.run_in_umockdev(WHO, __file__, ["--inside-umockdev", "--binary", binary])


if __name__ == "__main__":
    sys.exit(main())
