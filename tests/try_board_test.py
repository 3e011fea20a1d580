# SPDX-License-Identifier: MIT
"""scripts/try's simulated board: the same output every time, and a board
that keeps its registers from one try to the next.

  repeat   twenty tries in a row on one core that a spinning process keeps
           busy: identical output, no unconfirmed warning, no child left
  recipe   README's save, change, check and restore, read from README.md,
           through scripts/try: the saved timings come back; a saved line
           replayed restores; --help into a pipe closed early is no traceback
  walkthrough
           README's walk-through of the try-out, as written but for its
           saved file, which lies in this test's folder: it starts from the
           seed, saves outside the checkout, and leaves the saved timings
           and the clock it names

Each part runs on a board of its own (SDRAMTUNE_TRY_BOARD). One unittest
method each:

  python3 -m tests try-board --build DIR [repeat|recipe|walkthrough] [unittest's arguments]

repeat, recipe or walkthrough, as ctest gives it, stands for its
method, e.g. TryBoard.test_repeat.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.lib import expected, suite
from tests.lib.installed import write_script
from tests.lib.readme import readme_blocks, readme_recipe
from tests.lib.testbeds import children

WHO = "try_board_test"
TRY = os.path.join(simboard.ROOT, "scripts", "try")
README = os.path.join(simboard.ROOT, "README.md")
RUNS = 20
# The try-out board's seed as --show prints it.
SEEDED = expected.text("show-1922-1751")


def try_out(args, env, **kwargs):
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **kwargs}
    return subprocess.run([TRY] + args, env=env, text=True, timeout=300, **streams)


def repeat(env):
    core = str(sorted(os.sched_getaffinity(0))[0])
    spinner = subprocess.Popen(["taskset", "-c", core, sys.executable, "-c", "while True: pass"])
    problems, outputs = [], set()
    try:
        for _ in range(RUNS):
            try_out(["--reset"], env)
            # The try-out and all it starts share the spinner's core.
            proc = try_out(["--trcd", "2", "--cpuclk", "266"], env,
                           preexec_fn=lambda: os.sched_setaffinity(0, {int(core)}))
            outputs.add((proc.returncode, proc.stdout, proc.stderr))
    finally:
        spinner.kill()
        spinner.wait()
    if len(outputs) != 1:
        problems.append(f"{len(outputs)} different outputs in {RUNS} runs")
    for status, out, err in outputs:
        if status != 0 or out != expected.text("updated") + expected.text("clock-set", MHZ=266):
            problems.append(f"status {status}, stdout {out!r}")
        if "warning:" in err or "cleared the apply bit" not in err:
            problems.append(f"the controller did not confirm: {err!r}")
    if children():
        problems.append(f"children left: {children()}")
    return problems


def recipe(env, work):
    """Each line of README's block in sh, `sdramtune` standing for scripts/try
    and a check that fails, so that the restore runs."""
    problems = []
    try_out(["--reset"], env)
    write_script(os.path.join(work, "sdramtune-check"), "#!/bin/sh\nexit 1\n")
    os.symlink(TRY, os.path.join(work, "sdramtune"))
    path_env = dict(env, PATH=work + os.pathsep + env["PATH"])
    for line in readme_recipe(README):
        proc = subprocess.run(["sh", "-c", line], cwd=work, env=path_env, capture_output=True,
                              text=True, timeout=300)
        if "Traceback" in proc.stderr:
            problems.append(f"{line}: {proc.stderr}")
    with open(os.path.join(work, "good")) as f:
        saved = f.read()
    if saved != SEEDED:
        problems.append(f"the saved line: got {saved!r}, want {SEEDED!r}")
    now = try_out(["--show"], env).stdout
    if now != SEEDED:
        problems.append(f"after the recipe: got {now!r}, want the saved {SEEDED!r}")

    # A line saved, the board changed, the line replayed.
    try_out(["--trcd", "2", "--cas", "2"], env)
    with open(os.path.join(work, "saved"), "w") as f:
        try_out(["--show"], env, stdout=f)
    try_out(["--trp", "5"], env)
    with open(os.path.join(work, "saved")) as f:
        saved = f.read()
    try_out(saved.split(), env)
    now = try_out(["--show"], env).stdout
    if now != saved or not re.search(r"--trcd 2\b", now):
        problems.append(f"the replay: got {now!r}, want {saved!r}")

    proc = subprocess.run(f"{TRY} --help | head -n 1", shell=True, env=env, capture_output=True,
                          text=True, timeout=300)
    if proc.stdout.count("\n") != 1 or "Traceback" in proc.stderr:
        problems.append(f"--help | head -n 1: {proc.stdout!r}, {proc.stderr!r}")
    return problems


def walkthrough(env, work):
    """README's block that starts with scripts/try --reset, in sh from the
    checkout's top, after a --trcd 2 that the reset must undo."""
    problems = []
    blocks = [b for b in readme_blocks(README, "Try it without a board")
              if b[0].split("#")[0].strip() == "scripts/try --reset"]
    if len(blocks) != 1:
        return [f"README's try-out has {len(blocks)} blocks that start with scripts/try --reset"]
    saved = os.path.join(work, "good")
    lines = blocks[0]
    targets = [t for line in lines for t in re.findall(r">\s*(\S+)", line.split("#")[0])]
    if targets != ["/tmp/good"]:
        problems.append(f"the walk-through saves into {targets}, want ['/tmp/good'], outside "
                        "the checkout")
    try_out(["--trcd", "2"], env)
    for line in lines:
        proc = subprocess.run(["sh", "-c", line.replace("/tmp/good", saved)], cwd=simboard.ROOT,
                              env=env, capture_output=True, text=True, timeout=300)
        if proc.returncode != 0:
            problems.append(f"{line}: status {proc.returncode}: {proc.stderr}")
    with open(saved) as f:
        if f.read() != SEEDED:
            problems.append(f"the saved line is not the seed's {SEEDED!r}")
    now = try_out(["--show"], env)
    if now.stdout != SEEDED:
        problems.append(f"after the walk-through: got {now.stdout!r}, want the seed's {SEEDED!r}")
    # The clock register that --cpuclk 266 stores, before and after the --show.
    if not re.search(r"^clock_reg +0x6404 +0x6404$", now.stderr, re.M):
        problems.append(f"the clock register after --cpuclk 266: {now.stderr}")
    return problems


class TryBoard(unittest.TestCase):

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.env = dict(os.environ, SDRAMTUNE_TRY_BOARD=os.path.join(self.work, "board"))

    def test_repeat(self):
        problems = repeat(self.env)
        suite.check(self, problems)

    def test_recipe(self):
        problems = recipe(self.env, self.work)
        suite.check(self, problems)

    def test_walkthrough(self):
        problems = walkthrough(self.env, self.work)
        suite.check(self, problems)


# ctest's names of the methods.
CTEST_NAMES = ("repeat", "recipe", "walkthrough")


def main():
    sys.argv = [f"TryBoard.{suite.method_name(w)}" if w in CTEST_NAMES else w
                for w in sys.argv]
    return suite.main(suite.parser(__doc__))


if __name__ == "__main__":
    sys.exit(main())
