"""End-to-end cases: the real binary against a window file.

The window file never clears the apply bit, so every run that writes the
timings polls to its limit and prints the warning.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from testbed import CLOCK, REG0, REG1  # noqa: E402

# What the window holds before each run: a running board's timings and clock.
SEED = {REG0: 0x1234, REG1: 0x7567, CLOCK: 0x4904}

NAME = "sdramtune"
USAGE = (
    "no valid args specified.\n"
    "usage:\n"
    f"{NAME} [--cas X|--trc X|--tras X|--twr X|--tmrd X|--trfc X|--trp X|--trcd X|--cpuclk X]\n"
)
WARNING = "warning: the memory controller did not confirm the new timings\n"
UPDATED = "RAM timings updated.\n"


def rejected(option, value):
    return f"invalid '{option}' specified: {value}\n"


def case(args, out="", err="", status=0, regs=None, device="file", program=NAME):
    """regs: the registers a run leaves changed; every other byte of the
    window must stay as seeded. device: 'file' (the window), 'fifo' (a node
    that cannot be mapped) or 'none'. program: argv[0]."""
    return {"args": args, "out": out, "err": err, "status": status,
            "regs": regs or {}, "device": device, "program": program}


CASES = [
    # Usage paths: nothing written.
    case([], err=USAGE),
    case(["--help"], err=USAGE),
    case(["--cas=3", "--CAS", "3"], err=USAGE),
    case(["--cas", "4", "--trc", "0", "--cpuclk", "29"],
         err=rejected("--cas", "4") + rejected("--trc", "0") + rejected("--cpuclk", "29") + USAGE),
    case(["--cas", "-3"], err=rejected("--cas", "-3") + USAGE),
    case(["--trc", "4294967297"], err=rejected("--trc", "4294967297") + USAGE),
    case(["--cpuclk", "4294967496"], err=rejected("--cpuclk", "4294967496") + USAGE),
    case(["--trc", "--cas", "3"], err=rejected("--trc", "--cas") + USAGE),
    case(["--cas"], err=rejected("--cas", "(null)") + USAGE),
    # Timings: both registers rewritten whole, reserved bits cleared, apply bit set.
    case(["--trcd", "3"], out=UPDATED, err=WARNING, regs={REG0: 0x1232, REG1: 0x9567}),
    case(["--cas", "2", "--trc", "16", "--tras", "1", "--twr", "9"], out=UPDATED, err=WARNING,
         regs={REG1: 0x8F08}),
    case(["--tmrd", "16", "--trfc", "1", "--trp", "3x", "--trcd", "+16"], out=UPDATED, err=WARNING,
         regs={REG0: 0xF02F, REG1: 0x9567}),
    case(["--cas", "--trc", "5"], out=UPDATED, err=rejected("--cas", "--trc") + WARNING,
         regs={REG1: 0x9467}),
    case(["--trp", "5", "--trp", "99"], out=UPDATED, err=rejected("--trp", "99") + WARNING,
         regs={REG0: 0x1244, REG1: 0x9567}),
    # The program name is not an argument, even when it reads as an option.
    case(["3", "--cas", "2"], out=UPDATED, err=WARNING, regs={REG1: 0x8567}, program="--trcd"),
    # The clock: stored after the timings, the frequency reported as asked.
    case(["--trcd", "3", "--cpuclk", "200"], out=UPDATED + "CPU clock set to 200\n", err=WARNING,
         regs={REG0: 0x1232, REG1: 0x9567, CLOCK: 0x4904}),
    case(["--cpuclk", "31"], out=UPDATED + "CPU clock set to 31\n", err=WARNING,
         regs={REG1: 0x9567, CLOCK: 0x0404}),
    case(["--cpuclk", "340", "--cpuclk", "100", "--cpuclk", "341"],
         out=UPDATED + "CPU clock set to 100\n", err=rejected("--cpuclk", "341") + WARNING,
         regs={REG1: 0x9567, CLOCK: 0x2004}),
    case(["--cpuclk", "266", "--cas", "3"], out=UPDATED + "CPU clock set to 266\n", err=WARNING,
         regs={REG1: 0x9567, CLOCK: 0x6404}),
    # Device failures: status 1, the system's message only.
    case(["--trcd", "3"], err="mmap(memregs): No such device\n", status=1, device="fifo"),
    case([], err="open(/dev/mem): No such file or directory\n", status=1, device="none"),
    case(["--trcd", "3"], err="open(/dev/mem): No such file or directory\n", status=1,
         device="none"),
]
