# SPDX-License-Identifier: MIT
"""The simulated board shared by the tests and scripts/try.

The tool's /dev/mem becomes the board file: a sparse plain file whose
register window lies at offset 0xC0000000, under umockdev-run for a dynamic
host build, or as ROOT/dev/mem under qemu-arm -L ROOT. Both fall back to the
real /dev/mem when their file is missing, so nothing here runs on a machine
that has one. Run its users as modules from the repository root
(python3 -m tests.e2e.run_cases), so that `import simboard` finds it.
"""

import contextlib
import errno
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEMREGS_H = os.path.join(ROOT, "src", "hw", "memregs.h")


def _memregs_constant(name, text):
    """A constant of the tool's register header, its one home."""
    m = re.search(rf"\b{name} = (0x[0-9A-Fa-f]+|[0-9]+)U?;", text)
    if not m:
        raise ImportError(f"simboard: {name} not found in {MEMREGS_H}")
    return int(m.group(1), 0)


with open(MEMREGS_H) as _f:
    _text = _f.read()
    BASE = _memregs_constant("MEMREGS_BASE", _text)
    SIZE = _memregs_constant("MEMREGS_SIZE", _text)
    REG0 = _memregs_constant("TIMING_REG0", _text)
    REG1 = _memregs_constant("TIMING_REG1", _text)
    CLOCK = _memregs_constant("CLOCK_REG", _text)
    APPLY_BIT = _memregs_constant("APPLY_BIT", _text)
    CLOCK_REF_HZ = _memregs_constant("CLOCK_REF_HZ", _text)
    TIMING_REG1_RESERVED = _memregs_constant("TIMING_REG1_RESERVED", _text)
    # TIMING_FIELDS, row by row: (slot, register offset, shift, width).
    TIMING_FIELDS = [(slot, {"TIMING_REG0": REG0, "TIMING_REG1": REG1}[reg], int(shift), int(width))
                     for slot, reg, shift, width in
                     re.findall(r'\{"(\w+)", (TIMING_REG[01]), (\d+), (\d+)\}', _text)]
    if not TIMING_FIELDS:
        raise ImportError(f"simboard: no rows of TIMING_FIELDS found in {MEMREGS_H}")
FILE_SIZE = BASE + SIZE

# The status with which the controller plugin ends qemu when its chips hang
# the board (HUNG in tests/system/controller.c): a reset to whoever boots it.
HUNG = 86

# A device description whose /dev/mem node is a plain file.
DESCRIPTION = "P: /devices/virtual/mem/mem\nN: mem=00\nE: SUBSYSTEM=mem\n"


def refuse_real_devmem(who):
    if os.path.lexists("/dev/mem"):
        sys.exit(f"{who}: refusing to run on a machine with a real /dev/mem")


def word(window, offset):
    return int.from_bytes(window[offset:offset + 2], "little")


def put_word(window, offset, value):
    window[offset:offset + 2] = value.to_bytes(2, "little")


def with_words(window, words):
    """A copy of window with the 16-bit words of `words` (offset -> value) stored."""
    copy = bytearray(window)
    for offset, value in words.items():
        put_word(copy, offset, value)
    return copy


def word_differences(got, want):
    """Each 16-bit word where two windows differ, as '0xOFFS: got 0xG, want 0xW'."""
    return [f"0x{o:04x}: got 0x{word(got, o):04x}, want 0x{word(want, o):04x}"
            for o in range(0, len(want), 2) if got[o:o + 2] != want[o:o + 2]]


def write_window(node, window):
    """Makes node a board file whose window holds `window`."""
    with open(node, "wb") as f:
        f.truncate(FILE_SIZE)
        f.seek(BASE)
        f.write(window)


def read_window(node):
    """The window's bytes, or None if the file no longer has the window's size."""
    with open(node, "rb") as f:
        if os.fstat(f.fileno()).st_size != FILE_SIZE:
            return None
        f.seek(BASE)
        return f.read(SIZE)


def data_extents(node):
    """The (start, end) ranges of the file that hold data; holes are left out."""
    extents = []
    with open(node, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        offset = 0
        while offset < size:
            try:
                start = os.lseek(f.fileno(), offset, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:  # only a hole is left
                    break
                raise
            offset = os.lseek(f.fileno(), start, os.SEEK_HOLE)
            extents.append((start, offset))
    return extents


def data_outside_window(node):
    """The data ranges of a board file that lie outside the window."""
    return [(start, end) for start, end in data_extents(node) if start < BASE or end > FILE_SIZE]


def require_board_file(who, node):
    """Stops unless node, the file that stands for the tool's /dev/mem, is there:
    without it the testbed would hand the tool the real one."""
    if not os.path.isfile(node):
        sys.exit(f"{who}: refusing to run: the board file {node} is missing")


def require_unmappable_node(who, node):
    """Stops unless node is a fifo: it opens for reading and writing like the
    tool's /dev/mem, and refuses the mapping, so no window exists at all."""
    if not stat.S_ISFIFO(os.lstat(node).st_mode):
        sys.exit(f"{who}: refusing to run: {node} is not the fifo that refuses the mapping")


def umockdev_node(who):
    """Inside umockdev-run: the simulated board's own /dev/mem file."""
    mock = os.environ.get("UMOCKDEV_DIR")
    if not mock:
        sys.exit(f"{who}: not inside umockdev-run")
    node = os.path.join(mock, "dev", "mem")
    require_board_file(who, node)
    return node


@contextlib.contextmanager
def qemu_root():
    """A fresh ROOT for qemu-arm -L ROOT, and ROOT/dev/mem, which qemu opens
    for the tool's /dev/mem: the board file, once it is written."""
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "dev"))
        yield root, os.path.join(root, "dev", "mem")


def run_in_umockdev(who, module, args, pc_build=False):
    """Runs `python3 -m module args` from the repository root inside a fresh
    umockdev-run, whose /dev/mem is a plain file. pc_build: the binary is a
    build for this machine, which maps no device, so a /dev/mem here is
    never reached through it and need not stop the run."""
    if not pc_build:
        refuse_real_devmem(who)
    if not shutil.which("umockdev-run"):
        sys.exit(f"{who}: needs umockdev-run (Debian package umockdev)")
    with tempfile.TemporaryDirectory() as tmp:
        description = os.path.join(tmp, "mem.umockdev")
        with open(description, "w") as f:
            f.write(DESCRIPTION)
        return subprocess.run(["umockdev-run", "--device", description, "--", sys.executable,
                               "-m", module] + args, cwd=ROOT).returncode
