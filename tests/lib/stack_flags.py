# SPDX-License-Identifier: MIT
"""cmake/check-stack.cmake, which runs after each board link, against
copies of a board executable made bad: an executable stack, no GNU_STACK
program header, two of them.
"""

import os
import struct
import subprocess
import tempfile

import simboard

PT_NULL, PT_GNU_STACK = 0, 0x6474E551
PF_RWX = 7
CHECK_STACK = os.path.join(simboard.ROOT, "cmake", "check-stack.cmake")


def program_headers(elf):
    """(offset of each 32-bit little-endian program header, its type)."""
    phoff, = struct.unpack_from("<I", elf, 0x1C)
    size, count = struct.unpack_from("<HH", elf, 0x2A)
    return [(phoff + i * size, struct.unpack_from("<I", elf, phoff + i * size)[0])
            for i in range(count)]


def planted(elf, fault):
    """A copy of the ELF bytes with its stack header made bad."""
    bad = bytearray(elf)
    headers = program_headers(bad)
    stack = [at for at, kind in headers if kind == PT_GNU_STACK][0]
    if fault == "executable stack":
        struct.pack_into("<I", bad, stack + 24, PF_RWX)  # p_flags
    elif fault == "no GNU_STACK header":
        struct.pack_into("<I", bad, stack, PT_NULL)
    elif fault == "two GNU_STACK headers":
        other = [at for at, kind in headers if kind != PT_GNU_STACK][-1]
        bad[other:other + 32] = bad[stack:stack + 32]
    return bad


def stack_problems(readelf, unstripped, fault, message):
    """What is wrong with check-stack.cmake's verdict on a copy of the
    unstripped link output with `fault` planted."""
    with open(unstripped, "rb") as f:
        elf = f.read()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, (fault or "good").replace(" ", "-"))
        with open(path, "wb") as f:
            f.write(planted(elf, fault) if fault else elf)
        proc = subprocess.run(["cmake", f"-DREADELF={readelf}", f"-DELF={path}", "-P",
                               CHECK_STACK], capture_output=True, text=True)
    if message is None and proc.returncode != 0:
        return [f"refused: {proc.stderr.strip()}"]
    if message is not None and (proc.returncode == 0 or message not in proc.stderr):
        return [f"not refused with '{message}': status {proc.returncode}, "
                f"{proc.stderr.strip()!r}"]
    return []
