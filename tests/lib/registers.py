# SPDX-License-Identifier: MIT
"""The window's registers as the suites expect them: the layout from the
simulated board, the sets the runs seed and leave under their names, and
the board file made, checked and compared.
"""

import os
import sys

import simboard
from simboard import CLOCK, REG0, REG1
from tests.lib import expected

# A running board's timings and clock, the window's registers before each
# e2e and boot run: bits 13 and 14 of timing_reg1 set, as a board may read them.
SEED_7567 = {REG0: 0x1234, REG1: 0x7567, CLOCK: 0x4904}
# The whole-system suites' seed: the same timings with bit 12 of timing_reg1
# clear (CAS 2).
SEED_6567 = {REG0: 0x1234, REG1: 0x6567}
# Their --show lines: CAS 3 (bit 12 set) or 2, each other field plus one.
SHOWN_7567 = expected.shown("1234-7567")
SHOWN_6567 = expected.shown("1234-6567")
# SEED_7567's timings as a writing run stores them: rewritten whole, bits 13
# and 14 cleared, the apply bit set. On the simulated board they stay so: it
# never clears the bit.
STORED_7567 = {REG0: 0x1234, REG1: 0x9567}
# SEED_6567's timings once a controller has taken them: the apply bit clear again.
TAKEN_6567 = {REG0: 0x1234, REG1: 0x0567}
# --trcd 3 on SEED_6567, taken: tRCD's field 2.
TRCD3_TAKEN = {**TAKEN_6567, REG0: 0x1232}
# --trcd 3 on SEED_7567: tRCD's field 2.
TRCD3 = {**STORED_7567, REG0: 0x1232}
# --trc 5 on SEED_7567: tRC's field 4.
TRC5 = {**STORED_7567, REG1: 0x9467}


def window_pattern():
    """The bytes a window starts from before its registers: each differs
    from its neighbours, so that a stray store shows."""
    return bytes((i * 7 + 3) & 0xFF for i in range(simboard.SIZE))


def seed_window(seed=None):
    """The window pattern, SEED_7567's registers in it, then `seed`'s."""
    return simboard.with_words(window_pattern(), {**SEED_7567, **(seed or {})})


def prepare_node(node, device, window):
    """Makes node, the tool's /dev/mem: 'file', the board file holding
    `window`; 'fifo', a node that opens and refuses the mapping; 'none', nothing."""
    if os.path.lexists(node):
        os.remove(node)
    if device == "file":
        simboard.write_window(node, window)
    elif device == "fifo":
        os.mkfifo(node)


def check_node(who, node, device):
    """Stops unless node is what prepare_node made of it, on a machine
    without a real /dev/mem."""
    if "UMOCKDEV_DIR" not in os.environ:
        simboard.refuse_real_devmem(who)  # inside umockdev-run that path is the board file
    if device == "file":
        simboard.require_board_file(who, node)
    if device == "fifo":
        simboard.require_unmappable_node(who, node)
    if device == "none" and os.path.lexists(node):
        sys.exit(f"{who}: the board file {node} should be absent")


def make_node(who, node, device, window):
    """prepare_node, then check_node: the node a run may be given."""
    prepare_node(node, device, window)
    check_node(who, node, device)


def window_problems(node, window, regs):
    """What differs from `window` with `regs` stored in it, or []. node: the
    board file, or the window's bytes as a guest's RAM file held them."""
    after = node if isinstance(node, bytes) else simboard.read_window(node)
    if after is None:
        return ["the board file changed size"]
    diffs = simboard.word_differences(after, simboard.with_words(window, regs))
    return ["window: " + ", ".join(diffs[:8])] if diffs else []
