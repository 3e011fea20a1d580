# SPDX-License-Identifier: MIT
"""End-to-end cases: the real binary on the simulated board.

The rows of tests/runs.txt, which the unit tests check too, and the cases
that only the real binary can show. The simulated board never clears the
apply bit, so every run that writes the timings polls to its limit and
prints the warning.
"""

from tests.lib import doc_ranges
from tests.lib import expected, runs
from tests.lib.expected import (HELP, NAME, NOT_MAPPABLE, NO_DEVICE, UPDATED, VERSION, WARNING,
                                 rejected)
from tests.lib.registers import REG0, REG1, SHOWN_7567


def case(args, out="", err="", status=0, regs=None, device="file", seed=None, opens=None,
         replay=None, program=NAME, name=None):
    """regs: the registers as a run leaves them; every other byte of the
    window must stay as seeded. device: 'file' (the window), 'fifo' (a node
    that cannot be mapped) or 'none'. seed: registers seeded over SEED_7567.
    opens: if given, the run is traced and must (True) or must not (False)
    open /dev/mem. replay: the registers of another board, whose --show line
    is given before args. program: argv[0]. name: the test's, by default
    from the program and the arguments."""
    return {"name": name or "_".join([program] + args), "args": args, "out": out, "err": err,
            "status": status, "regs": regs or {}, "device": device, "seed": seed or {},
            "opens": opens, "replay": replay, "program": program}


def from_row(row):
    """The e2e case of a row of tests/runs.txt: what its kind asserts here."""
    common = {"program": row["program"], "name": row["kind"] + "_" + row["name"],
              "out": row["out"], "err": row["err"]}
    kind = row["kind"]
    if kind in ("usage", "show"):
        return case(row["args"], seed=row["seed"], **common)
    if kind == "write":
        # The simulated board never clears the apply bit: every write ends with the warning.
        return case(row["args"], seed=row["seed"], regs=dict(row["stores"]),
                    **{**common, "err": row["err"] + WARNING})
    if kind == "words":
        return case(row["args"], device="none", opens=False, **common)
    if kind == "failure":
        device, message = {"none": ("none", NO_DEVICE),
                           "unmappable": ("fifo", NOT_MAPPABLE)}[row["device"]]
        return case(row["args"], status=1, device=device, opens=True,
                    **{**common, "err": message})
    raise ValueError(f"{row['where']}: no e2e case for the kind {kind}")


# The runs that the unit tests check too, then what only the real binary shows.
CASES = [from_row(row) for row in runs.rows()] + [
    # The words with the board there: still nothing opened.
    case(["--help"], out=HELP, opens=False, name="help_with_the_device"),
    case(["--show", "--version", "--trcd", "3"], out=VERSION, opens=False,
         name="version_over_show_with_the_device"),
    # A replay: the line shown on one board, given as arguments on another,
    # writes the first board's fields.
    case([], replay={REG0: 0x1234, REG1: 0x6567}, seed={REG0: 0xA5C3, REG1: 0x7F0E},
         out=UPDATED, err=WARNING, regs={REG0: 0x1234, REG1: 0x8567}, name="replay"),
]


def shown_with(option, value):
    """The --show line on SEED_7567 with one option's value accepted."""
    if option is None:
        return SHOWN_7567
    return expected.shown("1234-7567", **{option.removeprefix("--"): value})


def range_case(args, **kwargs):
    return case(args, name="range_" + "_".join(args), **kwargs)


# Every range edge that README and the man page document, as typed.
CASES += doc_ranges.edge_cases(range_case, rejected, shown_with)
