"""The simulated board shared by the end-to-end tests and scripts/try.

The tool's /dev/mem becomes a sparse plain file whose register window lies
at offset 0xC0000000: under umockdev-run for a dynamic host build, or as
ROOT/dev/mem under qemu-arm -L ROOT. Both fall back to the real /dev/mem when
their file is missing, so nothing here runs on a machine that has one.
"""

import errno
import os
import shutil
import subprocess
import sys
import tempfile

BASE = 0xC0000000
SIZE = 0x10000
FILE_SIZE = BASE + SIZE
REG0, REG1, CLOCK = 0x3802, 0x3804, 0x0910

# A device description whose /dev/mem node is a plain file.
DESCRIPTION = "P: /devices/virtual/mem/mem\nN: mem=00\nE: SUBSYSTEM=mem\n"


def refuse_real_devmem(who):
    if os.path.lexists("/dev/mem"):
        sys.exit(f"{who}: refusing to run on a machine with a real /dev/mem")


def word(window, offset):
    return int.from_bytes(window[offset:offset + 2], "little")


def put_word(window, offset, value):
    window[offset:offset + 2] = value.to_bytes(2, "little")


def write_window(node, window):
    """Makes node a window file holding `window`."""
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
    """The data ranges of a window file that lie outside the window."""
    return [(start, end) for start, end in data_extents(node) if start < BASE or end > FILE_SIZE]


def umockdev_node(who):
    """Inside umockdev-run: the testbed's own /dev/mem file."""
    testbed = os.environ.get("UMOCKDEV_DIR")
    if not testbed:
        sys.exit(f"{who}: not inside umockdev-run")
    node = os.path.join(testbed, "dev", "mem")
    if not os.path.isfile(node):
        sys.exit(f"{who}: refusing to run: testbed node {node} is missing")
    return node


def run_in_umockdev(who, script, args):
    """Runs `script args` with this interpreter inside a fresh umockdev testbed."""
    refuse_real_devmem(who)
    if not shutil.which("umockdev-run"):
        sys.exit(f"{who}: needs umockdev-run (Debian package umockdev)")
    with tempfile.TemporaryDirectory() as tmp:
        description = os.path.join(tmp, "mem.umockdev")
        with open(description, "w") as f:
            f.write(DESCRIPTION)
        return subprocess.run(["umockdev-run", "--device", description, "--", sys.executable,
                               os.path.abspath(script)] + args).returncode
