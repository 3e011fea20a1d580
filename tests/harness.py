# SPDX-License-Identifier: MIT
"""What the Python suites share: one entry point under unittest, the testbeds
a suite re-runs itself in, system-call traces, and the registers as the
suites expect them.

Every suite runs as a module from the repository root, its own options
first and then unittest's: a case by name, or -k PATTERN, e.g.

  python3 -m tests.e2e.run_cases --binary build/host/sdramtune E2E.test_show
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import simboard
from tests.e2e import expected

# Told to the copy of a suite that runs inside its testbed.
INSIDE = "--inside-testbed"


def main(parser, setup=None, testbed=None):
    """Runs the calling module's tests and returns the status.

    parser: the suite's own options; what it does not know goes to unittest.
    setup(opts): a context manager the tests run inside (it may set the
    module's globals). testbed(opts, argv): re-runs the suite with argv in
    the place where the tool's /dev/mem is the board file and returns that
    run's status, or None where the tests run here (a board build under
    qemu-arm -L ROOT); the run inside sees INSIDE and runs the tests."""
    parser.add_argument(INSIDE, dest="inside_testbed", action="store_true",
                        help=argparse.SUPPRESS)
    opts, rest = parser.parse_known_args()
    if testbed is not None and not opts.inside_testbed:
        status = testbed(opts, sys.argv[1:] + [INSIDE])
        if status is not None:
            return status
    with (setup(opts) if setup else contextlib.nullcontext()):
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False,
                                verbosity=2)
    result = program.result
    if result.testsRun == 0:
        print("no test ran: check the name given", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


def tool_parser(doc, host_runner, sanitized=False):
    """The options of a suite that runs the tool: --binary, --runner (a host
    build's `host_runner`, or qemu for the board build under qemu-arm),
    --qemu, and with `sanitized` --sanitized."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", choices=(host_runner, "qemu"), default=host_runner)
    parser.add_argument("--qemu", default="qemu-arm")
    if sanitized:
        parser.add_argument("--sanitized", action="store_true",
                            help="the binary is built with AddressSanitizer")
    return parser


def build_parser(doc):
    """The options of a suite that runs a host build's installed scripts:
    --build, the build folder."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build", required=True, help="a host build folder")
    return parser


def setting(name, value):
    """A setup that sets the suite's global `name` to value(opts)."""
    @contextlib.contextmanager
    def setup(opts):
        setattr(sys.modules["__main__"], name, value(opts))
        yield
    return setup


def umockdev(who, module):
    """The testbed of a host build: umockdev-run, its /dev/mem a plain file."""
    return lambda opts, argv: simboard.run_in_umockdev(who, module, argv)


PRIVATE_DEV_SH = os.path.join(simboard.ROOT, "tests", "e2e", "private_dev.sh")


def private_dev(who, module, tools=()):
    """The testbed of a host build that needs a real path: the private mount
    namespace of private_dev.sh, whose /dev is a fresh tmpfs. Its status is
    77, the skip, where that cannot be had: not root, or unshare or one of
    `tools` missing."""
    def run(opts, argv):
        simboard.refuse_real_devmem(who)
        if os.geteuid() != 0:
            print(f"{who}: skipped: a private /dev needs root (a mount namespace)")
            return 77
        for tool in ("unshare",) + tuple(tools):
            if not shutil.which(tool):
                print(f"{who}: skipped: {tool} is missing")
                return 77
        with tempfile.TemporaryDirectory() as keep:
            return subprocess.run([PRIVATE_DEV_SH, keep, sys.executable, "-m", module] + argv,
                                  cwd=simboard.ROOT).returncode
    return run


def in_private_dev():
    """Whether this process's /dev is the tmpfs that private_dev.sh mounted."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split(" - ") for line in f]
    dev = [after.split()[:2] for before, after in mounts if before.split()[4] == "/dev"]
    return dev != [] and dev[-1] == ["tmpfs", "simboard"]  # as private_dev.sh names it


def require_fresh_private_dev(who):
    """Stops unless /dev is private_dev.sh's tmpfs and holds no mem yet."""
    if not in_private_dev() or os.path.lexists("/dev/mem"):
        sys.exit(f"{who}: refusing to run: /dev is not a fresh tmpfs of this test")


@contextlib.contextmanager
def on_path(binary, name):
    """binary found on PATH as `name`, in this process's and TRACED_ENV's
    PATH: strace runs what it finds there with argv[0] as given."""
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(binary, os.path.join(folder, name))
        TRACED_ENV["PATH"] = os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
        yield


def check(test, problems, after=()):
    """Fails `test` on `problems`, one a line, then the lines `after`; the
    problems alone say what is wrong, so nothing else is added."""
    if problems:
        test.fail("\n".join(list(problems) + list(after)))


def end_problems(proc, status, out, err):
    """How a finished run's status, stdout and stderr differ from the
    expected ones; a stream that was not captured is expected as None."""
    problems = []
    for what, got, want in (("status", proc.returncode, status), ("stdout", proc.stdout, out),
                            ("stderr", proc.stderr, err)):
        got = got.decode() if isinstance(got, bytes) else got
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")
    return problems


def method_name(*parts):
    """A test method's name from words such as a case's arguments: letters,
    digits and single underscores."""
    return "test_" + re.sub(r"[\W_]+", "_", "_".join(str(p) for p in parts)).strip("_")


def add_tests(cls, cases, make_test, name):
    """Gives cls one method per case: make_test(case) is the test, name(case)
    its name's parts. Two cases of one name stop the import."""
    for c in cases:
        method = method_name(*name(c))
        if hasattr(cls, method):
            raise ImportError(f"{cls.__name__}: two cases are named {method}")
        setattr(cls, method, make_test(c))


# One system call of a trace: strace's (with or without -f) and
# qemu-arm -strace's lines alike, the process id first where there is one;
# a call that never returns (exit_group) has no result.
RETURNED = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)\s*= (.*)$")
UNRETURNED = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)$")
OPEN_PATH = re.compile(r'\bopen(?:at)?\((?:[^,]*, ?)?"([^"]*)"')
NUMBER = re.compile(r"0x[0-9a-f]+|-?\d+")


def trace_calls(text):
    """Each call of a trace's text, (pid, name, args, result as printed or
    None), and the lines that are no call. pid is None where the tracer
    does not print it."""
    found, unparsed = [], []
    for line in text.splitlines():
        m = RETURNED.match(line) or UNRETURNED.match(line)
        if m:
            found.append(m.groups() if m.re is RETURNED else m.groups() + (None,))
        else:
            unparsed.append(line)
    return found, unparsed


def calls(log):
    """Each call of the trace in `log` that returned, its result a number:
    (pid, name, args, result)."""
    with open(log) as f:
        found, _ = trace_calls(f.read())
    numbered = []
    for pid, name, args, result in found:
        m = NUMBER.match(result or "")
        if m:
            numbered.append((pid, name, args, int(m.group(0), 0)))
    return numbered


def opened_path(name, args):
    """The path an open or openat call names, or None."""
    if name not in ("open", "openat"):
        return None
    m = OPEN_PATH.search(f"{name}({args}")
    return m.group(1) if m else None


def is_devmem(path):
    """The tool's /dev/mem, or the board file that stands for it."""
    return path is not None and path.endswith("/dev/mem")


def devmem_opened(traced):
    """Whether the calls of a trace show an attempt to open /dev/mem."""
    return any(is_devmem(opened_path(name, args)) for _, name, args, _ in traced)


def devmem_left_open(traced):
    """The descriptors on /dev/mem that the calls of a trace show opened and
    never closed."""
    left = set()
    for pid, name, args, result in traced:
        if is_devmem(opened_path(name, args)) and result >= 0:
            left.add((pid, result))
        elif name == "close":
            left.discard((pid, int(args.split(",")[0])))
    return sorted(fd for _, fd in left)


# The registers, as documented: timing_reg0, timing_reg1 and clock_reg.
REG0, REG1, CLOCK = 0x3802, 0x3804, 0x0910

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


def seed_window(seed=None):
    """A window whose every byte differs from its neighbours, SEED_7567's
    registers in it, then `seed`'s."""
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(simboard.SIZE))
    return simboard.with_words(pattern, {**SEED_7567, **(seed or {})})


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
    """What differs from `window` with `regs` stored in it, or []."""
    after = simboard.read_window(node)
    if after is None:
        return ["the board file changed size"]
    diffs = simboard.word_differences(after, simboard.with_words(window, regs))
    return ["window: " + ", ".join(diffs[:8])] if diffs else []


# umockdev's preload library comes before a sanitizer runtime; tell ASan
# that this is expected. No effect on a build without it.
PRELOAD_ENV = dict(os.environ)
PRELOAD_ENV["ASAN_OPTIONS"] = ":".join(filter(None, [PRELOAD_ENV.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
# LeakSanitizer cannot run under ptrace: a traced run's environment.
TRACED_ENV = dict(PRELOAD_ENV, ASAN_OPTIONS=PRELOAD_ENV["ASAN_OPTIONS"] + ":detect_leaks=0")
