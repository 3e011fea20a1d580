# SPDX-License-Identifier: MIT
"""End-to-end cases: the real binary on the simulated board.

The simulated board never clears the apply bit, so every run that writes the
timings polls to its limit and prints the warning.
"""


from tests.e2e import doc_ranges, expected

# The registers, as documented: timing_reg0, timing_reg1 and clock_reg.
REG0, REG1, CLOCK = 0x3802, 0x3804, 0x0910

# What the window holds before each run: a running board's timings and clock.
SEED = {REG0: 0x1234, REG1: 0x7567, CLOCK: 0x4904}
# SEED's timings as a writing run leaves them: rewritten whole, bits 13 and 14
# of timing_reg1 cleared, the apply bit set (the simulated board never clears
# it). The other suites on SEED take their registers from here.
REWRITTEN = {REG0: 0x1234, REG1: 0x9567}
# --trcd 3 on SEED: tRCD's field 2.
TRCD3 = {**REWRITTEN, REG0: 0x1232}
# --trc 5 on SEED: tRC's field 4.
TRC5 = {**REWRITTEN, REG1: 0x9467}

NAME = "sdramtune"
WARNING = expected.text("warning")
UPDATED = expected.text("updated")
# The version's home is CMake's project(), which ctest passes down.
VERSION = expected.text("version", VERSION=expected.project_version())
HELP = expected.text("help")
# --show on SEED: CAS 3 (bit 12 of 0x7567 set), the other fields plus one.
SHOWN = expected.shown("1234-7567")
# The same registers with bit 12 of timing_reg1 clear.
SHOWN_6567 = expected.shown("1234-6567")


def usage(program):
    return expected.text("usage", PROGRAM=program)


USAGE = usage(NAME)


def rejected(option, value):
    return expected.text("rejected", OPTION=option, VALUE=value)


def clock_set(mhz):
    return expected.text("clock-set", MHZ=mhz)


def open_error(error):
    return expected.text("open-error", ERROR=error)


def mmap_error(error):
    return expected.text("mmap-error", ERROR=error)


NO_DEVICE = open_error("No such file or directory")
NOT_MAPPABLE = mmap_error("No such device")


def case(args, out="", err="", status=0, regs=None, device="file", seed=None, opens=None,
         replay=False, program=NAME):
    """regs: the registers as a run leaves them; every other byte of the
    window must stay as seeded. device: 'file' (the window), 'fifo' (a node
    that cannot be mapped) or 'none'. seed: registers seeded unlike SEED.
    opens: if given, the run is traced and must (True) or must not (False)
    open /dev/mem. replay: the standard output of the case before is split
    into words that come before args. program: argv[0]."""
    return {"args": args, "out": out, "err": err, "status": status, "regs": regs or {},
            "device": device, "seed": seed or {}, "opens": opens, "replay": replay,
            "program": program}


CASES = [
    # Usage paths: nothing written.
    case([], err=USAGE),
    # Only the exact words count; near misses are words that match no option.
    case(["--HELP", "-h", "--version=1", "-V", "--show=1", "--Show"], err=USAGE),
    case(["--cas=3", "--CAS", "3"], err=USAGE),
    case(["--cas", "4", "--trc", "0", "--cpuclk", "29"],
         err=rejected("--cas", "4") + rejected("--trc", "0") + rejected("--cpuclk", "29") + USAGE),
    case(["--cas", "-3"], err=rejected("--cas", "-3") + USAGE),
    case(["--trc", "4294967297"], err=rejected("--trc", "4294967297") + USAGE),
    case(["--cpuclk", "4294967496"], err=rejected("--cpuclk", "4294967496") + USAGE),
    case(["--trc", "--cas", "3"], err=rejected("--trc", "--cas") + USAGE),
    case(["--cas"], err=rejected("--cas", "(null)") + USAGE),
    # Timings: both registers rewritten whole, reserved bits cleared, apply bit set.
    case(["--trcd", "3"], out=UPDATED, err=WARNING, regs=TRCD3),
    case(["--cas", "2", "--trc", "16", "--tras", "1", "--twr", "9"], out=UPDATED, err=WARNING,
         regs={REG1: 0x8F08}),
    case(["--tmrd", "16", "--trfc", "1", "--trp", "3x", "--trcd", "+16"], out=UPDATED, err=WARNING,
         regs={**REWRITTEN, REG0: 0xF02F}),
    case(["--cas", "--trc", "5"], out=UPDATED, err=rejected("--cas", "--trc") + WARNING,
         regs=TRC5),
    case(["--trp", "5", "--trp", "99"], out=UPDATED, err=rejected("--trp", "99") + WARNING,
         regs={**REWRITTEN, REG0: 0x1244}),
    # The program name is not an argument, even when it reads as an option.
    case(["3", "--cas", "2"], out=UPDATED, err=WARNING, regs={REG1: 0x8567}, program="--trcd"),
    # Nor is it one of the three words: each program acts on its arguments alone.
    case(["--trcd", "3"], out=UPDATED, err=WARNING, regs=TRCD3, program="--help"),
    case(["--cas", "2"], out=UPDATED, err=WARNING, regs={REG1: 0x8567}, program="--version"),
    case(["--trcd", "3"], out=UPDATED, err=WARNING, regs=TRCD3, program="--show"),
    case([], err=usage("--help"), program="--help"),
    case([], err=usage("--version"), program="--version"),
    case([], err=usage("--show"), program="--show"),
    case(["--show"], out=SHOWN + "\n", program="--version"),
    case(["--version"], out=VERSION, device="none", opens=False, program="--help"),
    # The clock: stored after the timings, the frequency reported as asked.
    case(["--trcd", "3", "--cpuclk", "200"], out=UPDATED + clock_set(200), err=WARNING,
         regs={**TRCD3, CLOCK: 0x4904}),
    case(["--cpuclk", "31"], out=UPDATED + clock_set(31), err=WARNING,
         regs={**REWRITTEN, CLOCK: 0x0404}),
    case(["--cpuclk", "340", "--cpuclk", "100", "--cpuclk", "341"],
         out=UPDATED + clock_set(100), err=rejected("--cpuclk", "341") + WARNING,
         regs={**REWRITTEN, CLOCK: 0x2004}),
    case(["--cpuclk", "266", "--cas", "3"], out=UPDATED + clock_set(266), err=WARNING,
         regs={**REWRITTEN, CLOCK: 0x6404}),
    # --show: one line, every byte of the window as seeded, no wait, no clock write.
    case(["--show"], out=SHOWN + "\n"),
    case(["--show"], seed={REG0: 0x1234, REG1: 0x6567}, out=SHOWN_6567 + "\n"),
    case(["--show"], seed={REG1: 0x8567},  # the apply bit set: bits 13 to 15 play no part
         out=SHOWN_6567 + "\n"),
    case(["--show", "--trcd", "2", "--cas", "2", "--trc", "16"],
         out=expected.shown("1234-7567", cas=2, trc=16, trcd=2) + "\n"),
    case(["--trcd", "3", "--cpuclk", "266", "--show"],
         out=expected.shown("1234-7567", trcd=3, cpuclk=266) + "\n"),
    case(["--show", "--cpuclk", "30", "--cpuclk", "341"],
         out=expected.shown("1234-7567", cpuclk=30) + "\n", err=rejected("--cpuclk", "341")),
    # Rejections as always, never the usage; --show counts where it stands as a value.
    case(["--show", "--cas", "4", "--trc", "0"], out=SHOWN + "\n",
         err=rejected("--cas", "4") + rejected("--trc", "0")),
    case(["--cas", "--show", "3"], out=SHOWN + "\n", err=rejected("--cas", "--show")),
    # A replay: the line shown on one board, given as arguments on another,
    # writes the first board's fields.
    case(["--show"], seed={REG0: 0x1234, REG1: 0x6567}, out=SHOWN_6567 + "\n"),
    case([], replay=True, seed={REG0: 0xA5C3, REG1: 0x7F0E}, out=UPDATED, err=WARNING,
         regs={REG0: 0x1234, REG1: 0x8567}),
    # --help and --version: no device needed, nothing opened, nothing on standard error.
    case(["--help"], out=HELP, device="none", opens=False),
    case(["--version"], out=VERSION, device="none", opens=False),
    case(["--trcd", "3", "--cas", "9", "--help"], out=HELP, device="none", opens=False),
    case(["--cas", "--version"], out=VERSION, device="none", opens=False),
    # --help wins over --version, and both over --show.
    case(["--version", "--help"], out=HELP, device="none", opens=False),
    case(["--show", "--version"], out=VERSION, device="none", opens=False),
    case(["--help", "--show", "--version"], out=HELP, device="none", opens=False),
    case(["--help"], out=HELP, opens=False),
    case(["--show", "--version", "--trcd", "3"], out=VERSION, opens=False),
    # Device failures: status 1, the system's message only.
    case(["--trcd", "3"], err=NOT_MAPPABLE, status=1, device="fifo"),
    case([], err=NO_DEVICE, status=1, device="none"),
    case(["--trcd", "3"], err=NO_DEVICE, status=1, device="none"),
    # The trace sees an attempt to open: what the --help cases rely on.
    case(["--show"], err=NO_DEVICE, status=1, device="none", opens=True),
    case(["--show", "--cpuclk", "200"], err=NOT_MAPPABLE, status=1, device="fifo", opens=True),
]


def shown_with(option, value):
    """The --show line on SEED with one option's value accepted."""
    if option is None:
        return SHOWN
    return expected.shown("1234-7567", **{option.removeprefix("--"): value})


# Every range edge that README and the man page document, as typed.
CASES += doc_ranges.edge_cases(case, rejected, shown_with)
