#!/usr/bin/env python3
"""Runs the end-to-end cases against the real binary on a testbed window.

  --runner umockdev  a host build, its /dev/mem redirected by umockdev-run
  --runner qemu      an ARM build under qemu-arm -L ROOT, ROOT/dev/mem the window

Either way /dev/mem is a sparse plain file: the register window lies at
offset 0xC0000000 of it. Both tools fall back to the real /dev/mem when their
file is missing, so this refuses to run where a real one exists and checks
its own node before every run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, NAME, SEED  # noqa: E402

BASE = 0xC0000000
SIZE = 0x10000
FILE_SIZE = BASE + SIZE
# umockdev's preload library comes before a sanitizer runtime; tell ASan that
# this is expected. No effect on a build without it.
ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, [ENV.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
DESCRIPTION = "P: /devices/virtual/mem/mem\nN: mem=00\nE: SUBSYSTEM=mem\n"


def seed_window():
    """Every byte of the window distinct from its neighbours, the registers set."""
    window = bytearray((i * 7 + 3) & 0xFF for i in range(SIZE))
    for offset, value in SEED.items():
        window[offset:offset + 2] = value.to_bytes(2, "little")
    return window


def refuse_real_devmem():
    if os.path.lexists("/dev/mem"):
        sys.exit("refusing to run: this machine has a real /dev/mem")


def prepare_node(node, device, window):
    if os.path.lexists(node):
        os.remove(node)
    if device == "file":
        with open(node, "wb") as f:
            f.truncate(FILE_SIZE)
            f.seek(BASE)
            f.write(window)
    elif device == "fifo":
        os.mkfifo(node)


def check_node(node, device):
    if device == "file" and not os.path.isfile(node):
        sys.exit(f"refusing to run: testbed node {node} is missing")
    if device == "fifo" and not os.path.exists(node):
        sys.exit(f"refusing to run: testbed node {node} is missing")
    if device == "none" and os.path.lexists(node):
        sys.exit(f"testbed node {node} should be absent")


def read_window(node):
    with open(node, "rb") as f:
        if os.fstat(f.fileno()).st_size != FILE_SIZE:
            return None
        f.seek(BASE)
        return f.read(SIZE)


def run_case(command, executable, node, c, window):
    if "UMOCKDEV_DIR" not in os.environ:
        refuse_real_devmem()  # inside the testbed this path is the testbed's own node
    prepare_node(node, c["device"], window)
    check_node(node, c["device"])
    proc = subprocess.run(command + c["args"], executable=executable, capture_output=True,
                          text=True, timeout=120, env=ENV)
    problems = []
    for what, got, want in (("status", proc.returncode, c["status"]),
                            ("stdout", proc.stdout, c["out"]),
                            ("stderr", proc.stderr, c["err"])):
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    if c["device"] == "file":
        expected = bytearray(window)
        for offset, value in c["regs"].items():
            expected[offset:offset + 2] = value.to_bytes(2, "little")
        after = read_window(node)
        if after is None:
            problems.append("the window file changed size")
        elif after != expected:
            diffs = [f"0x{o:04x}: 0x{int.from_bytes(after[o:o + 2], 'little'):04x}"
                     f" want 0x{int.from_bytes(expected[o:o + 2], 'little'):04x}"
                     for o in range(0, SIZE, 2) if after[o:o + 2] != expected[o:o + 2]]
            problems.append("window: " + ", ".join(diffs[:8]))
    return problems


def run_all(command, node, executable=None):
    """command: the argument vector before the case's arguments."""
    window = seed_window()
    failed = 0
    for c in CASES:
        problems = run_case(command, executable, node, c, window)
        label = " ".join([NAME] + c["args"]) + f"  [{c['device']}]"
        print(("FAIL " if problems else "ok   ") + label)
        for p in problems:
            print("     " + p)
        failed += bool(problems)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


def inside_umockdev(binary):
    testbed = os.environ.get("UMOCKDEV_DIR")
    if not testbed:
        sys.exit("not inside umockdev-run")
    # executable= keeps argv[0] the plain name the usage prints.
    return run_all([NAME], os.path.join(testbed, "dev", "mem"), executable=binary)


def with_umockdev(binary):
    if not shutil.which("umockdev-run"):
        sys.exit("umockdev-run is missing (Debian package umockdev)")
    with tempfile.TemporaryDirectory() as tmp:
        description = os.path.join(tmp, "mem.umockdev")
        with open(description, "w") as f:
            f.write(DESCRIPTION)
        return subprocess.run(["umockdev-run", "--device", description, "--",
                               sys.executable, os.path.abspath(__file__),
                               "--inside-umockdev", "--binary", binary]).returncode


def with_qemu(binary, qemu):
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "dev"))
        return run_all([qemu, "-L", root, "-0", NAME, binary], os.path.join(root, "dev", "mem"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", choices=("umockdev", "qemu"), default="umockdev")
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--inside-umockdev", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    if opts.inside_umockdev:
        return inside_umockdev(binary)
    refuse_real_devmem()
    if opts.runner == "qemu":
        return with_qemu(binary, opts.qemu)
    return with_umockdev(binary)


if __name__ == "__main__":
    sys.exit(main())
