# SPDX-License-Identifier: MIT
"""Try sdramtune on a PC: runs the real tool against a simulated board.

usage: scripts/try [OPTIONS...]     e.g. scripts/try --trcd 2 --cpuclk 266

The tool's /dev/mem is a sparse plain file under umockdev-run, its register
window seeded with plausible timings and clock. A small simulated controller
clears the apply bit once the tool sets it. The timings before and after are
the tool's own --show lines; the clock register, which --show cannot read, is
decoded from the window. Never touches a real /dev/mem: the tool it builds,
a build for this PC, maps no device, so it runs on a PC that has one.
"""

import ctypes
import mmap
import os
import signal
import subprocess
import sys

from simboard import (APPLY_BIT, BASE, CLOCK, CLOCK_REF_HZ, REG0, REG1, ROOT, SIZE, put_word,
                      read_window, run_in_umockdev, umockdev_node, word, write_window)

BUILD = os.path.join(ROOT, "build", "try")
PR_SET_PDEATHSIG = 1  # <linux/prctl.h>
BINARY = os.path.join(BUILD, "sdramtune")

# CAS 3, tRC 8, tRAS 6, tWR 2 / tMRD 2, tRFC 10, tRP 3, tRCD 3, and the
# clock register that --cpuclk 200 stores (199.1 MHz).
SEED = {REG0: 0x1922, REG1: 0x1751, CLOCK: 0x4904}


def build():
    if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                        "-DSDRAMTUNE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "sdramtune"], check=True,
                   stdout=subprocess.DEVNULL)


def shown(binary):
    """The timings as the tool's --show prints them: (option, value) pairs."""
    result = subprocess.run(["sdramtune", "--show"], executable=binary, capture_output=True,
                            text=True)
    words = result.stdout.split()
    if result.returncode != 0 or len(words) % 2:
        sys.exit(f"try: sdramtune --show failed: {result.stderr.strip() or result.stdout!r}")
    return list(zip(words[0::2], words[1::2]))


def decode_clock(window):
    """The clock register, its divider count and the frequency that stands for."""
    clock = word(window, CLOCK)
    q = (clock >> 8) + 8
    # The clock formula of src/hw/clock.cpp, turned round; tests/try_test.sh
    # holds the two to the same register values.
    return clock, q, q * CLOCK_REF_HZ / 3000000


def controller(path, ready):
    """Spins on timing_reg1 and clears the apply bit as soon as it is set."""
    with open(path, "r+b") as f:
        window = mmap.mmap(f.fileno(), SIZE, offset=BASE)
        os.write(ready, b"r")
        high, bit = REG1 + 1, APPLY_BIT >> 8  # the apply bit sits in the high byte
        while True:
            if window[high] & bit:
                window[high] &= ~bit & 0xFF
                os.write(ready, b"a")


def inside(args, binary=BINARY):
    node = umockdev_node("try")
    before = bytearray(SIZE)
    for offset, value in SEED.items():
        put_word(before, offset, value)
    write_window(node, before)

    ready_r, ready_w = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        try:
            # Killed with us too, should we die of a signal before we stop it.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() == parent:
                controller(node, ready_w)
        finally:
            os._exit(0)
    os.close(ready_w)
    # The controller spins until it is killed, holding our output: stop it
    # however this ends, a failing --show's exit included.
    try:
        os.read(ready_r, 1)
        rows_b = shown(binary)
        result = subprocess.run(["sdramtune"] + args, executable=binary)
        rows_a = shown(binary)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.set_blocking(ready_r, False)
    try:
        applied = os.read(ready_r, 64).count(b"a")
    except BlockingIOError:
        applied = 0

    after = read_window(node)

    print(f"\n(exit status {result.returncode})")
    if applied:
        print("simulated controller: took the new timings and cleared the apply bit")
    else:
        print("simulated controller: saw no apply bit")
    (clock_b, q_b, mhz_b), (clock_a, q_a, mhz_a) = decode_clock(before), decode_clock(after)
    print("\ntimings as sdramtune --show prints them, clock_reg as the window holds it")
    print(f"{'':<12}{'before':>10}{'after':>10}")
    for (name, value_b), (_, value_a) in zip(rows_b, rows_a):
        print(f"{name:<12}{value_b:>10}{value_a:>10}{'   *' if value_a != value_b else ''}")
    print(f"{'clock_reg':<12}{clock_b:>#10x}{clock_a:>#10x}{'   *' if clock_a != clock_b else ''}")
    print(f"{'  q':<12}{q_b:>10}{q_a:>10}")
    print(f"{'  MHz':<12}{mhz_b:>10.1f}{mhz_a:>10.1f}")
    others = [o for o in range(0, SIZE, 2)
              if o not in (REG0, REG1, CLOCK) and before[o:o + 2] != after[o:o + 2]]
    if others:
        print("other registers changed: " + ", ".join(f"0x{o:04x}" for o in others))
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside-umockdev":
        return inside(sys.argv[2:])
    # build/try is a build for this PC, which refuses every device at
    # /dev/mem: a PC's own /dev/mem is safe beside it.
    build()
    return run_in_umockdev("try", "simboard.tryout", ["--inside-umockdev"] + sys.argv[1:],
                           pc_build=True)


if __name__ == "__main__":
    sys.exit(main())
