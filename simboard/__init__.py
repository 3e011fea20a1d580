# SPDX-License-Identifier: MIT
"""The simulated board shared by the tests and scripts/try.

The tool's /dev/mem becomes the board file: a sparse plain file whose
register window lies at offset 0xC0000000, under umockdev-run for a dynamic
host build, or as ROOT/dev/mem under qemu-arm -L ROOT. Both fall back to the
real /dev/mem when their file is missing, so nothing here runs on a machine
that has one. Run its users as modules from the repository root
(python3 -m tests e2e --build DIR), so that `import simboard` finds it.
"""

import contextlib
import errno
import json
import os
import shutil
import stat
import string
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The board's register layout, its one home; the tool's build makes its
# constants from the same file (cmake/registers.cmake).
REGISTERS_JSON = os.path.join(ROOT, "src", "hw", "registers.json")


def _number(value, where):
    """A number of the description: decimal, or hexadecimal in a string."""
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    # As cmake/registers.cmake takes them: digits, or 0x and hexadecimal digits.
    if isinstance(value, str) and value.isascii():
        if value.isdigit():
            return int(value)
        if value.startswith("0x") and len(value) > 2 and all(c in string.hexdigits
                                                             for c in value[2:]):
            return int(value, 16)
    raise ImportError(f"simboard: {REGISTERS_JSON}: {where} is {value!r}, not a number "
                      "(decimal, or 0x... hexadecimal)")


def _layout(path):
    with open(path) as f:
        data = json.load(f)

    def number(*keys):
        value = data
        for key in keys:
            if not isinstance(value, dict) or key not in value:
                raise ImportError(f"simboard: {path}: no {'.'.join(keys)}")
            value = value[key]
        return _number(value, ".".join(keys))

    registers = {name: number("registers", name, "offset")
                 for name in ("TIMING_REG0", "TIMING_REG1", "CLOCK_REG")}
    rows = data.get("fields", {}).get("rows") or []
    if not rows:
        raise ImportError(f"simboard: {path}: no fields.rows")
    fields = []
    for i, row in enumerate(rows):
        if row.get("register") not in ("TIMING_REG0", "TIMING_REG1"):
            raise ImportError(f"simboard: {path}: fields.rows.{i}: the register is "
                              f"{row.get('register')!r}, not TIMING_REG0 or TIMING_REG1")
        fields.append((row.get("slot"), registers[row["register"]],
                       _number(row.get("shift"), f"fields.rows.{i}.shift"),
                       _number(row.get("width"), f"fields.rows.{i}.width")))
    return {
        "BASE": number("window", "base"),
        "SIZE": number("window", "size"),
        "REG0": registers["TIMING_REG0"],
        "REG1": registers["TIMING_REG1"],
        "CLOCK": registers["CLOCK_REG"],
        "TIMING_REG0_RESERVED": number("registers", "TIMING_REG0", "reserved"),
        "TIMING_REG1_RESERVED": number("registers", "TIMING_REG1", "reserved"),
        "APPLY_BIT": number("registers", "TIMING_REG1", "apply_bit"),
        "APPLY_POLL_LIMIT": number("apply_poll_limit"),
        "CLOCK_REF_HZ": number("clock", "ref_hz"),
        "CLOCK_NUMERATOR_PER_MHZ": number("clock", "numerator_per_mhz"),
        "CLOCK_DIVIDER_BIAS": number("clock", "divider_bias"),
        "CLOCK_DIVIDER_SHIFT": number("clock", "divider_shift"),
        "CLOCK_LOW_BITS": number("clock", "low_bits"),
        # TIMING_FIELDS, row by row: (slot, register offset, shift, width).
        "TIMING_FIELDS": fields,
    }


_LAYOUT = _layout(REGISTERS_JSON)
# The window: its address in the board file, and its size.
BASE = _LAYOUT["BASE"]
SIZE = _LAYOUT["SIZE"]
# The registers' offsets in the window: timing_reg0, timing_reg1 and clock_reg.
REG0 = _LAYOUT["REG0"]
REG1 = _LAYOUT["REG1"]
CLOCK = _LAYOUT["CLOCK"]
# The bits of each timing register that hold no field, and timing_reg1's apply bit.
TIMING_REG0_RESERVED = _LAYOUT["TIMING_REG0_RESERVED"]
TIMING_REG1_RESERVED = _LAYOUT["TIMING_REG1_RESERVED"]
APPLY_BIT = _LAYOUT["APPLY_BIT"]
# The reads of timing_reg1 after which the tool stops waiting for the apply bit.
APPLY_POLL_LIMIT = _LAYOUT["APPLY_POLL_LIMIT"]
# clock_reg = (q - CLOCK_DIVIDER_BIAS) << CLOCK_DIVIDER_SHIFT | CLOCK_LOW_BITS,
# where q = MHz * CLOCK_NUMERATOR_PER_MHZ // CLOCK_REF_HZ.
CLOCK_REF_HZ = _LAYOUT["CLOCK_REF_HZ"]
CLOCK_NUMERATOR_PER_MHZ = _LAYOUT["CLOCK_NUMERATOR_PER_MHZ"]
CLOCK_DIVIDER_BIAS = _LAYOUT["CLOCK_DIVIDER_BIAS"]
CLOCK_DIVIDER_SHIFT = _LAYOUT["CLOCK_DIVIDER_SHIFT"]
CLOCK_LOW_BITS = _LAYOUT["CLOCK_LOW_BITS"]
TIMING_FIELDS = _LAYOUT["TIMING_FIELDS"]
FILE_SIZE = BASE + SIZE


def clock_divider(value):
    """The divider count q that a value of clock_reg holds."""
    return (value >> CLOCK_DIVIDER_SHIFT) + CLOCK_DIVIDER_BIAS


def divider_mhz(q):
    """The frequency that a divider count q stands for, in MHz (not rounded)."""
    return q * CLOCK_REF_HZ / CLOCK_NUMERATOR_PER_MHZ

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
