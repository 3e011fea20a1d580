# SPDX-License-Identifier: MIT
"""Runs the end-to-end cases against the real binary on the simulated board.

  --runner umockdev  a host build, its /dev/mem redirected by umockdev-run
  --runner qemu      an ARM build under qemu-arm -L ROOT, ROOT/dev/mem the window

Cases that say whether /dev/mem is opened run under a system-call trace:
strace on the host, qemu-arm -strace for the board binary. Whatever opens
it must also close it before the end.

Refuses to run where a real /dev/mem exists, and checks its own node before
every run.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import simboard
from tests.e2e import doc_ranges
from tests.e2e.cases import CASES, NAME, SEED

WHO = "run_cases"
# umockdev's preload library comes before a sanitizer runtime; tell ASan that
# this is expected. No effect on a build without it.
ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, [ENV.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
# The leak checker cannot run under a tracer.
TRACED_ENV = dict(ENV, ASAN_OPTIONS=ENV["ASAN_OPTIONS"] + ":detect_leaks=0")
# strace cannot set argv[0]; an exec from Python gives the program its plain name.
EXEC = "import os, sys; os.execv(sys.argv[1], sys.argv[2:])"
OPEN_CALL = re.compile(r'\bopen(?:at)?\((?:[^,]*, ?)?"([^"]*)"')


def devmem_opened(log):
    """Whether the trace shows an open of /dev/mem (or of the board file that stands for it)."""
    with open(log) as f:
        return any(path.endswith("/dev/mem") for path in OPEN_CALL.findall(f.read()))


# An open or a close and its result, after the process id that both tracers put first.
FD_CALL = re.compile(r"^(\d+)\s+(open|openat|close)\((.*)\)\s*= (-?\d+)")


def devmem_left_open(log):
    """The descriptors on /dev/mem that the trace shows opened and never closed."""
    left = set()
    with open(log) as f:
        for line in f:
            m = FD_CALL.match(line)
            if not m:
                continue
            pid, call, args, result = m.group(1), m.group(2), m.group(3), int(m.group(4))
            if call != "close" and result >= 0 and any(p.endswith("/dev/mem") for p in OPEN_CALL.findall(line)):
                left.add((pid, result))
            elif call == "close":
                left.discard((pid, int(args.split(",")[0])))
    return sorted(fd for _, fd in left)


def seed_window(seed=None):
    """Every byte of the window distinct from its neighbours, the registers set."""
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(simboard.SIZE))
    return simboard.with_words(pattern, {**SEED, **(seed or {})})


def prepare_node(node, device, window):
    if os.path.lexists(node):
        os.remove(node)
    if device == "file":
        simboard.write_window(node, window)
    elif device == "fifo":
        os.mkfifo(node)


def check_node(node, device):
    if "UMOCKDEV_DIR" not in os.environ:
        simboard.refuse_real_devmem(WHO)  # inside umockdev-run that path is the board file
    if device == "file":
        simboard.require_board_file(WHO, node)
    if device == "fifo":
        simboard.require_unmappable_node(WHO, node)
    if device == "none" and os.path.lexists(node):
        sys.exit(f"{WHO}: the board file {node} should be absent")


def window_problems(node, window, regs):
    """What differs from `window` with `regs` stored in it, or []."""
    after = simboard.read_window(node)
    if after is None:
        return ["the board file changed size"]
    diffs = simboard.word_differences(after, simboard.with_words(window, regs))
    return ["window: " + ", ".join(diffs[:8])] if diffs else []


def run_case(command, executable, tracer, node, c, args):
    """command(program): the argument vector before the arguments; tracer(log,
    program): the same under a system-call trace into log."""
    window = seed_window(c["seed"])
    prepare_node(node, c["device"], window)
    check_node(node, c["device"])
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace")
        if c["opens"] is None:
            proc = subprocess.run(command(c["program"]) + args, executable=executable,
                                  capture_output=True, text=True, timeout=120, env=ENV)
        else:
            proc = subprocess.run(tracer(log, c["program"]) + args, capture_output=True, text=True,
                                  timeout=120, env=TRACED_ENV)
            if not os.path.isfile(log):
                problems.append("no system-call trace written")
            elif devmem_opened(log) != c["opens"]:
                problems.append("/dev/mem " + ("not opened" if c["opens"] else "opened"))
            elif left := devmem_left_open(log):
                # Every end closes it, a refused mapping's too.
                problems.append(f"/dev/mem never closed: descriptors {left}")
    for what, got, want in (("status", proc.returncode, c["status"]),
                            ("stdout", proc.stdout, c["out"]),
                            ("stderr", proc.stderr, c["err"])):
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    if c["device"] == "file":
        problems += window_problems(node, window, c["regs"])
    return problems, proc.stdout


def doc_range_problems(command, executable, node):
    """Where README's or the man page's ranges differ from the binary's --help."""
    prepare_node(node, "file", seed_window())  # --help opens nothing; if it did, the board file
    check_node(node, "file")
    proc = subprocess.run(command(NAME) + ["--help"], executable=executable, capture_output=True,
                          text=True, timeout=120, env=ENV)
    if proc.returncode != 0:
        return [f"{NAME} --help ended with {proc.returncode}: {proc.stderr!r}"]
    return doc_ranges.problems(proc.stdout)


def report(results):
    """Prints each (label, problems) and the count; the status of the run."""
    failed = 0
    for label, problems in results:
        print(("FAIL " if problems else "ok   ") + label)
        for p in problems:
            print("     " + p)
        failed += bool(problems)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


def run_all(command, tracer, node, executable=None):
    problems = doc_range_problems(command, executable, node)
    results = [("documented ranges as --help prints them", ["doc_ranges: " + p for p in problems])]
    shown = ""
    for c in CASES:
        # A replay takes the line the case before it printed as its first arguments.
        args = (shown.split() if c["replay"] else []) + c["args"]
        problems, shown = run_case(command, executable, tracer, node, c, args)
        seed = "".join(f", 0x{o:04x}=0x{v:04x}" for o, v in c["seed"].items())
        traced = ", traced" if c["opens"] is not None else ""
        results.append((" ".join([c["program"]] + args) + f"  [{c['device']}{seed}{traced}]",
                        problems))
    return report(results)


def with_qemu(binary, qemu):
    with simboard.qemu_root() as (root, node):
        def tracer(log, program):
            return [qemu, "-strace", "-D", log, "-L", root, "-0", program, binary]
        return run_all(lambda program: [qemu, "-L", root, "-0", program, binary], tracer, node)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", choices=("umockdev", "qemu"), default="umockdev")
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--inside-umockdev", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    if opts.inside_umockdev:
        # executable= runs the binary with argv[0] the case's program name.
        def tracer(log, program):
            return ["strace", "-f", "-qq", "-e", "trace=open,openat,close", "-o", log,
                    sys.executable, "-c", EXEC, binary, program]
        return run_all(lambda program: [program], tracer, simboard.umockdev_node(WHO),
                       executable=binary)
    if opts.runner == "qemu":
        return with_qemu(binary, opts.qemu)
    return simboard.run_in_umockdev(WHO, "tests.e2e.run_cases",
                                    ["--inside-umockdev", "--binary", binary])


if __name__ == "__main__":
    sys.exit(main())
