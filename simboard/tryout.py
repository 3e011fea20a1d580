# SPDX-License-Identifier: MIT
"""Try sdramtune on a PC: runs the real tool against a simulated board.

usage: scripts/try [--reset] [--clear=N|--clear=never] [OPTIONS...]
       e.g. scripts/try --trcd 2 --cpuclk 266

It ends with the tool's status (128 + N when signal N ended the tool), or
with 125 when the try-out itself cannot run it or report on it: a word of
its own that is wrong, no emulator, a build that fails.

The tool, a build for this PC (build/try), runs under qemu's user-mode
emulator for this PC's own processor (qemu-x86_64 on an x86-64 PC), whose
-L ROOT hands it ROOT/dev/mem: the board file, a sparse plain file whose
register window holds the board's registers. The memory controller is a
qemu plugin (tests/system/controller.c) that clears the apply bit at the
first read after the write (--clear=N: after N reads; --clear=never: never,
so that the tool's own warning shows). It runs between the tool's
instructions, not beside them, so every run gives the same output however
busy the PC is.

The board keeps its registers from one try to the next, in
build/try/board/dev/mem; --reset seeds it afresh first (alone, it only
does that). The tool's standard output and standard error pass through
untouched: scripts/try --show > good saves the line a board would. The
try-out's own report goes to standard error: the timings before and after
as the tool's own --show prints them, and the clock register, which --show
cannot read, decoded from the window.

Never touches a real /dev/mem: the tool it builds, a build for this PC,
maps no device, so it runs on a PC that has one.
"""

import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile

from simboard import (APPLY_BIT, BASE, CLOCK, REG0, REG1, REGISTERS_JSON, ROOT, SIZE,
                      clock_divider, divider_mhz, put_word, read_window, word, write_window)

BUILD = os.path.join(ROOT, "build", "try")
BINARY = os.path.join(BUILD, "sdramtune")
PLUGIN = os.path.join(BUILD, "controller.so")
# What the plugin is made from: its source, its build and the board's layout.
PLUGIN_SOURCES = [os.path.join(ROOT, "tests", "system", name)
                  for name in ("controller.c", "build-plugin")] + \
    [REGISTERS_JSON, os.path.join(ROOT, "cmake", "registers.cmake")]
# The tests give each their own board.
BOARD = os.environ.get("SDRAMTUNE_TRY_BOARD", os.path.join(BUILD, "board"))
NODE = os.path.join(BOARD, "dev", "mem")

# The registers whose --show line is tests/expected/show-1922-1751, and the
# clock register that --cpuclk 200 stores (199.1 MHz).
SEED = {REG0: 0x1922, REG1: 0x1751, CLOCK: 0x4904}


# The try-out's own words, which come before the tool's: the word, or the
# start of one that carries its value.
TRY_WORDS = ("--reset", "--clear=")


# The try-out's own failures end with this status, as env and timeout end
# with theirs, so that every status below it is the tool's.
OWN_FAILURE = 125


def is_try_word(word):
    return any(word == w or w.endswith("=") and word.startswith(w) for w in TRY_WORDS)


def own_words(argv):
    """The try-out's words before the tool's: (reset, clear, the tool's
    words). A word of the try-out's own that is wrong, or that stands among
    the tool's, which would ignore it, is refused with one line."""
    clear, reset = "1", False
    while argv and is_try_word(argv[0]):
        if argv[0] == "--reset":
            reset = True
        else:
            clear = argv[0].removeprefix("--clear=")
            if clear != "never" and not (clear.isascii() and clear.isdigit()):
                raise TryError(f"{argv[0]}: the value of --clear is a number of reads "
                               "(0 or more) or never")
        argv = argv[1:]
    for w in argv:
        if w == "--clear":
            raise TryError("--clear takes its value after an =: --clear=N or --clear=never, "
                           "before the tool's words")
        if is_try_word(w):
            raise TryError(f"{w} is the try-out's own word: give it before the tool's words")
    return reset, clear, argv


class TryError(Exception):
    """Why the try-out cannot go on, in one line."""


def note(text=""):
    print(text, file=sys.stderr)


def build():
    if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                        "-DSDRAMTUNE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "sdramtune"], check=True,
                   stdout=subprocess.DEVNULL)
    if not os.path.isfile(PLUGIN) or any(os.path.getmtime(PLUGIN) < os.path.getmtime(source)
                                         for source in PLUGIN_SOURCES):
        subprocess.run([os.path.join(ROOT, "tests", "system", "build-plugin"), PLUGIN], check=True)


def emulator():
    """qemu's user-mode emulator for this PC's processor."""
    name = "qemu-" + {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(),
                                                                 platform.machine())
    path = shutil.which(name)
    if not path:
        raise TryError(f"needs {name} (Debian package qemu-user); scripts/install-deps installs it")
    return path


def seed_board():
    os.makedirs(os.path.dirname(NODE), exist_ok=True)
    window = bytearray(SIZE)
    for offset, value in SEED.items():
        put_word(window, offset, value)
    write_window(NODE, window)


def board_window():
    """The board's window, checked to be the board file and nothing else."""
    if not os.path.isfile(NODE) or os.path.islink(NODE):
        raise TryError(f"the board file {NODE} is missing or not a plain file")
    window = read_window(NODE)
    if window is None:
        raise TryError(f"the board file {NODE} has the wrong size: try --reset")
    return window


def shown(command):
    """The timings as the tool's --show prints them: (option, value) pairs."""
    board_window()  # without it, qemu would hand the tool this machine's /dev/mem
    result = subprocess.run(command + ["--show"], capture_output=True, text=True)
    words = result.stdout.split()
    if result.returncode != 0 or len(words) % 2:
        raise TryError(f"sdramtune --show failed: {result.stderr.strip() or result.stdout!r}")
    return list(zip(words[0::2], words[1::2]))


def decode_clock(window):
    """The clock register, its divider count and the frequency that stands for."""
    clock = word(window, CLOCK)
    q = clock_divider(clock)
    # The clock formula of src/hw/clock.cpp, turned round; tests/try_test.sh
    # holds the two to the same register values.
    return clock, q, divider_mhz(q)


def report(rows_b, rows_a, before, after, took):
    note("simulated controller: " + ("took the new timings and cleared the apply bit" if took else
                                     "saw no apply bit" if took is None else
                                     "left the apply bit set"))
    (clock_b, q_b, mhz_b), (clock_a, q_a, mhz_a) = decode_clock(before), decode_clock(after)
    note("\ntimings as sdramtune --show prints them, clock_reg as the window holds it")
    note(f"{'':<12}{'before':>10}{'after':>10}")
    for (name, value_b), (_, value_a) in zip(rows_b, rows_a):
        note(f"{name:<12}{value_b:>10}{value_a:>10}{'   *' if value_a != value_b else ''}")
    note(f"{'clock_reg':<12}{clock_b:>#10x}{clock_a:>#10x}{'   *' if clock_a != clock_b else ''}")
    note(f"{'  q':<12}{q_b:>10}{q_a:>10}")
    note(f"{'  MHz':<12}{mhz_b:>10.1f}{mhz_a:>10.1f}")
    others = [o for o in range(0, SIZE, 2)
              if o not in (REG0, REG1, CLOCK) and before[o:o + 2] != after[o:o + 2]]
    if others:
        note("other registers changed: " + ", ".join(f"0x{o:04x}" for o in others))


def controller_took(log, window):
    """True when a write set the apply bit and the controller cleared it in
    the window as the run left it, False when it was left set, None when no
    write set it."""
    if not os.path.exists(log):  # no controller ran
        return None
    with open(log) as f:
        if not any(line.startswith(f"W16 0x{REG1:04x} ") for line in f):
            return None
    return not word(window, REG1) & APPLY_BIT


def run_tool(argv):
    """The tool's run, its streams this process's. A Ctrl-C reaches the tool,
    which ends as it chooses (after its stores, if amid them), and the
    try-out goes on to report it."""
    def default_sigint():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return subprocess.run(argv, preexec_fn=default_sigint)
    finally:
        signal.signal(signal.SIGINT, previous)


def run(args, command):
    """One try: --show, the tool with args (its streams this process's),
    --show, then the report. command(log): the argument vector that starts
    the tool on the board, its controller logging into log."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "access.log")
        before = bytes(board_window())
        rows_b = shown(command(os.devnull))
        board_window()  # still the board file, or qemu would hand over this machine's /dev/mem
        result = run_tool(command(log) + args)
        after = board_window()
        took = controller_took(log, after)
        rows_a = shown(command(os.devnull))
    ended = (f"killed by {signal.Signals(-result.returncode).name}" if result.returncode < 0
             else f"exit status {result.returncode}")
    note(f"\n({ended})")
    report(rows_b, rows_a, before, after, took)
    return result.returncode if result.returncode >= 0 else 128 - result.returncode


def main(argv):
    try:
        reset, clear, argv = own_words(argv)
        qemu = emulator()
        build()
        if reset or not os.path.exists(NODE):
            seed_board()
            if reset and not argv:
                note(f"try: the board in {BOARD} holds the seed again")
                return 0

        def command(log):
            plugin = f"{PLUGIN},ram={NODE},at={BASE},user=on,clear={clear},log={log}"
            return [qemu, "-L", BOARD, "-plugin", plugin, "-0", "sdramtune", BINARY]

        return run(argv, command)
    except TryError as e:
        note(f"try: {e}")
        return OWN_FAILURE
    except subprocess.CalledProcessError as e:
        note(f"try: {' '.join(e.cmd)} failed")
        return OWN_FAILURE
    except OSError as e:
        note(f"try: {e}")
        return OWN_FAILURE
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    try:
        status = main(sys.argv[1:])
        sys.stderr.flush()
    except BrokenPipeError:
        status = 125  # the try-out's own failure: its report could not be written
    # A closed stream must not turn into a traceback at exit.
    os._exit(status)
