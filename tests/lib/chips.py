# SPDX-License-Identifier: MIT
"""The chips that the searches of the tests meet, as the controller plugin
(tests/system/controller.c) models them, and what the search must find.

Both start from the boot loader's timings, tMRD 2, tRFC 3, tRP 4, tRCD 5 /
CAS 2, tRC 6, tRAS 7, tWR 8 (each field the cycles less one), at 200 MHz,
and search README's fields in README's order. Each keeps the tightest
passing value backed off one step: a cycle, or one step of the clock
register's q (MHz * 3000000 / 7372800), whose high byte holds q - 8.
"""

from simboard import CLOCK, REG0, REG1

BOOT = {REG0: 0x1234, REG1: 0x6567, CLOCK: 0x4904}
BOOT_WORDS = "--cas 2 --trc 6 --tras 7 --twr 8 --tmrd 2 --trfc 3 --trp 4 --trcd 5"
FIELDS = ["trcd", "trp", "tras", "cpuclk"]


def model(name, chips, trials, kept, regs):
    """chips: the plugin's chip arguments; trials: (field, value, outcome)
    as the log must hold them; kept: the known-good file's words at the
    end; regs: the registers that applying them leaves."""
    return {"name": name, "chips": chips, "trials": trials, "kept": kept, "regs": regs}


MODELS = [
    # tRCD passes 2 cycles (field 1) and corrupts at 1; tRP passes 2 and
    # hangs at 1, no marginal band; tRAS passes 4 and corrupts at 3; the
    # clock passes high byte 0x4C (q 84, 207 MHz) and corrupts at 0x4D.
    model("limits-a", ["trcd=1", "trp=1:0", "tras=3", "cpuclk=0x4C"],
          [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "passed"),
           ("trcd", "1", "failed"),
           ("trp", "3", "passed"), ("trp", "2", "passed"), ("trp", "1", "hung"),
           ("tras", "6", "passed"), ("tras", "5", "passed"), ("tras", "4", "passed"),
           ("tras", "3", "failed"),
           ("cpuclk", "202", "passed"), ("cpuclk", "204", "passed"),
           ("cpuclk", "207", "passed"), ("cpuclk", "209", "failed"),
           ("all", "kept", "passed")],
          "--cas 2 --trc 6 --tras 5 --twr 8 --tmrd 2 --trfc 3 --trp 3 --trcd 3 --cpuclk 204",
          {REG0: 0x1222, REG1: 0x0547, CLOCK: 0x4B04}),
    # tRCD hangs past 3 cycles, tRAS corrupts at 2, the clock hangs past
    # 202 MHz (q 82); tRP is never the limit, down to its range's end.
    model("limits-b", ["trcd=2:0", "tras=2", "cpuclk=0x4A:0"],
          [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "hung"),
           ("trp", "3", "passed"), ("trp", "2", "passed"), ("trp", "1", "passed"),
           ("tras", "6", "passed"), ("tras", "5", "passed"), ("tras", "4", "passed"),
           ("tras", "3", "passed"), ("tras", "2", "failed"),
           ("cpuclk", "202", "passed"), ("cpuclk", "204", "hung"),
           ("all", "kept", "passed")],
          "--cas 2 --trc 6 --tras 4 --twr 8 --tmrd 2 --trfc 3 --trp 2 --trcd 4 --cpuclk 200",
          {REG0: 0x1213, REG1: 0x0537, CLOCK: 0x4904}),
]

# Chips that pass each field's trials, and fail the kept set checked whole:
# they warm up, and from the tenth set the controller takes (the kept set
# of a search of tRCD and tRP with margin 0, once the fields' failures are
# put back) each limit lies one encoding looser. tRCD and tRP pass 2
# cycles and corrupt at 1; warm, they corrupt at 2. The known-good file
# and the registers stay the start's.
WARMING = model("warming", ["trcd=1", "trp=1", "warm=10"],
                [("trcd", "4", "passed"), ("trcd", "3", "passed"), ("trcd", "2", "passed"),
                 ("trcd", "1", "failed"),
                 ("trp", "3", "passed"), ("trp", "2", "passed"), ("trp", "1", "failed"),
                 ("all", "kept", "failed")],
                BOOT_WORDS + " --cpuclk 200", {REG0: 0x1234, REG1: 0x0567, CLOCK: 0x4904})


def logged_trials(log):
    """(field, value, outcome) of each line of a search's log."""
    return [tuple(line.split(" | ")[0].split()[2:4]) + (line.split(" | ")[-1],)
            for line in (log or "").splitlines()]


def words(text):
    """A known-good file's words, comments gone."""
    return " ".join(w for line in (text or "").splitlines() for w in line.split("#")[0].split())
