# SPDX-License-Identifier: MIT
"""Boots a test kernel under qemu-system-arm and runs the board binary there.

Run from the repository root as python3 -m tests.system.run:
  run.py cases --kernel eabi|oabi --binary TOOL --init INIT
      the case table below, run by INIT (init.c) on the guest, each compared
      with its exact stdout, stderr and status
  run.py probe --kernel eabi|oabi --probe PROBE
      PROBE (thumb_probe.S) as init: proves the kernel takes system calls
      made in Thumb state and tells which ABI it speaks

The guest is qemu's versatilepb (ARM926). Nothing answers at physical
0xC0000000 there: reads give 0 and writes are dropped. So the tool's poll
ends at its first read, and these tests prove the kernel side (the open of
/dev/mem, the mapping under STRICT_DEVMEM, the messages and statuses), not
the registers; the register behaviour is tested on the simulated board.

The guest's /dev/mem is its own, declared in the initramfs's archive list;
the host's is never touched, and the runner refuses to run on a host that
has one. Kernels come from build-kernel, which caches them.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import simboard
from tests.e2e.cases import UPDATED, USAGE, rejected

HERE = os.path.dirname(os.path.abspath(__file__))

WHO = "system"
DEVMEM = ("/dev/mem", 0o600, 1, 1)


def case(name, args, out="", err="", status=0, flags=""):
    """flags: 'u' runs as uid and gid 1000, 'c' with stderr closed."""
    return {"name": name, "args": args, "out": out, "err": err, "status": f"exit {status}",
            "flags": flags}


# Each case's registers read 0, so no apply bit is ever seen set: no warning.
CASES = [
    case("full-run", ["--trcd", "3", "--cpuclk", "200"], out=UPDATED + "CPU clock set to 200\n"),
    case("usage", [], err=USAGE),
    case("rejection", ["--cas", "4"], err=rejected("--cas", "4") + USAGE),
    case("non-root", ["--trcd", "3"], err="open(/dev/mem): Permission denied\n", status=1,
         flags="u"),
    # The rejection has nowhere to go, and must not go to /dev/mem.
    case("closed-stderr", ["--cas", "4", "--trc", "5"], out=UPDATED, flags="c"),
    # All fields 0: CAS 2, and each cycle count one more than its field.
    case("show", ["--show"],
         out="--cas 2 --trc 1 --tras 1 --twr 1 --tmrd 1 --trfc 1 --trp 1 --trcd 1\n"),
]

# What the probe's ARM-state exit call does: the EABI kernel exits with 9,
# the OABI kernel sees the obsolete call 0 and raises SIGILL.
PROBE_LINE = "system call from Thumb state: ok"
PROBE_EXIT = {"eabi": 0x0900, "oabi": 0x0004}


def kernel_dir(variant):
    """The cached kernel's directory; build-kernel builds it when missing."""
    proc = subprocess.run([os.path.join(HERE, "build-kernel"), variant], stdout=subprocess.PIPE,
                          text=True)
    if proc.returncode != 0:
        sys.exit(f"{WHO}: no {variant} kernel")
    return proc.stdout.strip().splitlines()[-1]


def cpio_entries(path):
    """name -> (mode, rdevmajor, rdevminor) of a newc archive."""
    with open(path, "rb") as f:
        data = f.read()
    entries, at = {}, 0
    while at + 110 <= len(data) and data[at:at + 6] == b"070701":
        field = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, filesize, rmajor, rminor, namesize = (field[i] for i in (1, 6, 9, 10, 11))
        name = data[at + 110:at + 110 + namesize - 1].decode()
        if name == "TRAILER!!!":
            break
        entries["/" + name.lstrip("/")] = (mode, rmajor, rminor)
        at = (at + 110 + namesize + 3) & ~3
        at = (at + filesize + 3) & ~3
    return entries


def make_initramfs(kernel, work, files):
    """files: guest path -> host path. Returns the archive's path."""
    path, mode, major, minor = DEVMEM
    lines = [
        "dir /dev 0755 0 0",
        "nod /dev/console 0600 0 0 c 5 1",
        f"nod {path} {mode:04o} 0 0 c {major} {minor}",
        "nod /dev/ttyAMA1 0600 0 0 c 204 65",  # the result port
        "dir /sbin 0755 0 0",
        "dir /tmp 1777 0 0",
    ] + [f"file {guest} {host} 0755 0 0" for guest, host in files.items()]
    listing = os.path.join(work, "initramfs.list")
    with open(listing, "w") as f:
        f.write("\n".join(lines) + "\n")
    archive = os.path.join(work, "initramfs.cpio")
    with open(archive, "wb") as f:
        subprocess.run([os.path.join(kernel, "gen_init_cpio"), listing], stdout=f, check=True)
    # The guest's own node, and nothing else by that name: check what the kernel gets.
    got = cpio_entries(archive).get(path)
    if got != (0o020000 | mode, major, minor):
        sys.exit(f"{WHO}: refusing to boot: the initramfs lacks its {path} node (got {got})")
    return archive


def boot(kernel, archive, work, qemu, timeout):
    """Boots to the end of init; returns (console text, result port text, seconds)."""
    console = os.path.join(work, "console.log")
    results = os.path.join(work, "results.log")
    for p in (console, results):
        if os.path.exists(p):
            os.remove(p)
    command = ["timeout", str(timeout), qemu, "-M", "versatilepb", "-m", "128M", "-nodefaults",
               "-display", "none", "-no-reboot",
               # The board's sound chip, given a backend that needs no host sound.
               "-audiodev", "none,id=silent", "-global", "pl041.audiodev=silent",
               "-kernel", os.path.join(kernel, "zImage"),
               "-dtb", os.path.join(kernel, "versatile-pb.dtb"),
               "-initrd", archive,
               "-append", "console=ttyAMA0 rdinit=/init panic=-1 quiet",
               "-serial", f"file:{console}", "-serial", f"file:{results}"]
    start = time.monotonic()
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    seconds = time.monotonic() - start
    text = []
    for p in (console, results):
        with open(p, "rb") as f:
            text.append(f.read().decode("latin-1").replace("\r", ""))
    if proc.returncode != 0:
        print(f"{WHO}: qemu ended with status {proc.returncode}"
              + (" (timed out: the guest did not restart)" if proc.returncode == 124 else ""))
        print(proc.stdout, end="")
        show_console(text[0])
        sys.exit(1)
    return text[0], text[1], seconds


def show_console(console):
    print("--- guest console (last lines)")
    print("\n".join(console.splitlines()[-30:]))
    status = init_exit(console)
    if status is not None:
        print(f"--- the init ended: {describe(status)}")


def init_exit(console):
    """The wait status of an init that ended, as the kernel's panic reports it."""
    marker = "Attempted to kill init! exitcode="
    at = console.find(marker)
    if at < 0:
        return None
    return int(console[at + len(marker):].split()[0], 16)


def describe(status):
    if status & 0x7F:
        return f"killed by signal {status & 0x7F}" + (" (SIGILL)" if status & 0x7F == 4 else "")
    return f"exit status {status >> 8}"


def unescape(s):
    out, i = bytearray(), 0
    while i < len(s):
        if s[i] == "\\" and s[i + 1:i + 2] == "x":
            out.append(int(s[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(ord(s[i]))
            i += 1
    return out.decode("utf-8", "replace")


def parse_records(results):
    records, errors, ended = {}, [], False
    for line in results.splitlines():
        if line.startswith("case\t"):
            fields = line.split("\t")
            if len(fields) != 5:
                errors.append(f"malformed record: {line!r}")
                continue
            records[fields[1]] = {"status": fields[2], "out": unescape(fields[3]),
                                  "err": unescape(fields[4])}
        elif line.startswith("error"):
            errors.append(line)
        elif line == "end":
            ended = True
    if not ended:
        errors.append("the init did not finish its cases")
    return records, errors


def run_cases(opts, kernel, work):
    for c in CASES:
        if any("\t" in a or "\n" in a for a in c["args"]):
            sys.exit(f"{WHO}: case {c['name']}: arguments cannot hold tabs or newlines")
    with open(os.path.join(work, "cases"), "w") as f:
        for c in CASES:
            f.write("\t".join([c["name"], c["flags"] or "-"] + c["args"]) + "\n")
    archive = make_initramfs(kernel, work, {
        "/init": os.path.abspath(opts.init),
        "/sbin/sdramtune": os.path.abspath(opts.binary),
        "/cases": os.path.join(work, "cases")})
    console, results, seconds = boot(kernel, archive, work, opts.qemu, opts.timeout)
    records, errors = parse_records(results)
    passed = failed = 0
    for c in CASES:
        got = records.get(c["name"])
        problems = []
        if got is None:
            problems.append("no record")
        else:
            for what in ("status", "out", "err"):
                if got[what] != c[what]:
                    label = {"out": "stdout", "err": "stderr"}.get(what, what)
                    problems.append(f"{label}: got {got[what]!r}, want {c[what]!r}")
        label = f"{c['name']}: sdramtune {' '.join(c['args'])}".rstrip()
        if problems:
            print(f"FAIL {label}")
            failed += 1
        else:
            print(f"ok   {label}")
            passed += 1
        for p in problems:
            print("     " + p)
    for e in errors:
        print(f"FAIL init: {e}")
        failed += 1
    if failed:
        show_console(console)
    print(f"{opts.kernel} kernel: boot, {len(CASES)} cases and restart took {seconds:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def run_probe(opts, kernel, work):
    archive = make_initramfs(kernel, work, {"/init": os.path.abspath(opts.probe)})
    console, _, seconds = boot(kernel, archive, work, opts.qemu, opts.timeout)
    want, got = PROBE_EXIT[opts.kernel], init_exit(console)
    problems = []
    if PROBE_LINE not in console:
        problems.append(f"no {PROBE_LINE!r} on the console: the Thumb-state write failed")
    if got != want:
        ended = describe(got) if got is not None else "no exit"
        problems.append(f"the ARM-state exit call: got {ended}, want {describe(want)}")
    for p in problems:
        print(f"FAIL {opts.kernel} probe: {p}")
    if problems:
        show_console(console)
    else:
        print(f"ok   {opts.kernel} probe: the Thumb-state write worked, the ARM-state exit call"
              f" ended in {describe(got)}")
    print(f"{opts.kernel} kernel: boot, probe and restart took {seconds:.1f} s")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("cases", "probe"))
    parser.add_argument("--kernel", choices=sorted(PROBE_EXIT), required=True)
    parser.add_argument("--binary", help="the board binary (cases)")
    parser.add_argument("--init", help="the test init (cases)")
    parser.add_argument("--probe", help="the Thumb-state probe (probe)")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one boot")
    parser.add_argument("--work", help="directory for the initramfs and the logs")
    opts = parser.parse_args()
    needed = ("binary", "init") if opts.mode == "cases" else ("probe",)
    for name in needed:
        if not getattr(opts, name):
            parser.error(f"{opts.mode} needs --{name}")
    simboard.refuse_real_devmem(WHO)
    kernel = kernel_dir(opts.kernel)
    run = run_cases if opts.mode == "cases" else run_probe
    if opts.work:
        os.makedirs(opts.work, exist_ok=True)
        return run(opts, kernel, opts.work)
    with tempfile.TemporaryDirectory() as work:
        return run(opts, kernel, work)


if __name__ == "__main__":
    sys.exit(main())
