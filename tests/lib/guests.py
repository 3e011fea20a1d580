# SPDX-License-Identifier: MIT
"""The guests of the whole-system suites: the machines, and a boot under qemu-system-arm.

A boot runs the kernel of a variant (Build.kernel, which build-kernel fills)
with an initramfs to the end of its init, which restarts the machine: under
-no-reboot that ends qemu. Every boot runs under timeout(1). On a machine
with RAM under the register window, boot_on_ram gives the guest a fresh
sparse RAM file of this machine whose window is seeded, and the controller
plugin (controller.c) watches the guest's accesses to it.
"""

import os
import shutil
import subprocess
import sys
import time

import simboard
from tests.lib import suite
from tests.lib.registers import seed_window

# The register window's size, as documented.
WINDOW = 0x10000


def machine(name, memory, dtb, ports, extra=(), append="", ram=None):
    """ram: (file size, the window's offset in the RAM file, the address qemu
    reports for the window's RAM) on a machine with RAM under the window."""
    return {"name": name, "memory": memory, "dtb": dtb, "ports": ports, "extra": list(extra),
            "append": append, "ram": ram}


# The boards' sound chip, given a backend that needs no host sound.
SILENT = ["-audiodev", "none,id=silent", "-global", "pl041.audiodev=silent"]
# ARM926; nothing at 0xC0000000.
VERSATILEPB = machine("versatilepb", "128M", "versatile-pb.dtb", 2, extra=SILENT)
# ARM926. With 1040 MB qemu puts the RAM's alias at 0x80000000 up to 0xC1000000,
# so the window is RAM from 0xC0001000; its first page is the LCD controller.
# mem=256M keeps the kernel out of it (128M would lose the initrd, which qemu
# puts at 128 MB). qemu reports an access through the alias at the RAM's own
# address, 0x40000000 on.
INTEGRATORCP = machine("integratorcp", "1040M", "integratorcp.dtb", 2, extra=SILENT,
                       append="mem=256M", ram=(1040 << 20, 0x40000000, 0x40000000))
# Cortex-A15. RAM from 0x40000000 covers the whole window, 0x0910 included.
# One UART: the results share the console.
VIRT = machine("virt", "3G", None, 1, append="mem=256M", ram=(3 << 30, 0x80000000, 0xC0000000))


def require(who, build, work, programs=(), plugin=True):
    """Stops unless this machine can boot the suite's guests: no /dev/mem of
    its own, the programs on PATH, the build's plugin where it is needed, and
    paths that qemu's option syntax can carry (it splits at commas)."""
    simboard.refuse_real_devmem(who)
    for program in programs:
        if not shutil.which(program):
            sys.exit(f"{who}: needs {program}; scripts/install-deps installs it")
    if plugin and not os.path.isfile(build.plugin):
        sys.exit(f"{who}: no plugin {build.plugin}: tests/system/build-plugin builds it")
    if "," in work + (build.plugin if plugin else ""):
        sys.exit(f"{who}: the work directory's and the plugin's paths cannot hold a comma")


def work_folder(path):
    """The suite's work folder, made if missing; its absolute path."""
    path = os.path.abspath(path)
    os.makedirs(path, exist_ok=True)
    return path


class BootFailed(AssertionError):
    """A boot that qemu did not end as the init does: the test fails on it."""


class Qemu:
    """qemu-system-arm as a suite boots it: the build's qemu and controller
    plugin, and a boot's limit in seconds."""

    def __init__(self, who, build, timeout):
        self.who, self.timeout = who, timeout
        self.program, self.plugin = build.qemu_system, build.plugin

    def boot(self, board, kernel, archive, work, append="", ram=None, plugin=None,
             may_hang=False):
        """Boots to the end of init; returns (console text, result port text,
        seconds), and with may_hang whether the controller's chips hung the
        machine. ram: the RAM file; plugin: the controller's arguments,
        without ram=."""
        console = os.path.join(work, "console.log")
        results = os.path.join(work, "results.log")
        for p in (console, results):
            if os.path.exists(p):
                os.remove(p)
        line = f"console=ttyAMA0 rdinit=/init panic=-1 quiet {board['append']} {append}".split()
        serial = ["-serial", f"file:{console}"]
        if board["ports"] == 2:
            serial += ["-serial", f"file:{results}"]
        else:
            line += ["--", "/dev/ttyAMA0"]  # the init's argument: its result port
        command = ["timeout", str(self.timeout), self.program, "-M", board["name"],
                   "-m", board["memory"], "-nodefaults", "-display", "none", "-no-reboot"]
        command += board["extra"] + ["-kernel", os.path.join(kernel, "zImage"),
                                     "-initrd", archive, "-append", " ".join(line)] + serial
        if board["dtb"]:
            command += ["-dtb", os.path.join(kernel, board["dtb"])]
        if ram:
            command += ["-object", f"memory-backend-file,id=ram,mem-path={ram},"
                        f"size={board['memory']},share=on", "-machine", "memory-backend=ram"]
        if plugin:
            command += ["-plugin", ",".join([self.plugin, f"ram={ram}"] + plugin)]
        start = time.monotonic()
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        seconds = time.monotonic() - start
        text = []
        for p in (console, results) if board["ports"] == 2 else (console,):
            with open(p, "rb") as f:
                text.append(f.read().decode("latin-1").replace("\r", ""))
        hung = may_hang and proc.returncode == simboard.HUNG
        if proc.returncode != 0 and not hung:
            raise BootFailed("\n".join(
                [f"{self.who}: qemu ended with status {proc.returncode}"
                 + (" (timed out: the guest did not restart)" if proc.returncode == 124 else "")]
                + proc.stdout.splitlines() + console_lines(text[0])))
        return (text[0], text[-1], seconds) + ((hung,) if may_hang else ())

    def boot_on_ram(self, board, kernel, archive, work, append, seed, clear, stall=None,
                    chips=None):
        """Boots on a fresh sparse RAM file whose window is seed_window(seed),
        under the controller clearing the apply bit as `clear` says (no
        controller when None). Returns (console, result port, seconds, the
        window afterwards, the access log's path or None). The RAM file is
        removed. chips: the controller's chip arguments (controller.c); a boot
        with them may hang, and returns whether it did after the rest."""
        size, at, phys = board["ram"]
        ram = os.path.join(work, "ram")
        log = os.path.join(work, "access.log")
        for p in (ram, log):
            if os.path.exists(p):
                os.remove(p)
        with open(ram, "wb") as f:  # sparse: only the window holds data
            f.truncate(size)
            f.seek(at)
            f.write(seed_window(seed))
        plugin = None
        if clear is not None:
            plugin = [f"at=0x{at:x}", f"phys=0x{phys:x}", f"clear={clear}",
                      "kernel=0xbf000000", f"log={log}"]  # the kernel's addresses: 3G/1G split
            plugin += [f"stall={stall}"] if stall else []
            plugin += chips or []
        try:
            ended = self.boot(board, kernel, archive, work, append, ram, plugin,
                              may_hang=chips is not None)
            console, results, seconds = ended[:3]
            with open(ram, "rb") as f:
                f.seek(at)
                window = f.read(WINDOW)
        finally:
            os.remove(ram)
        return (console, results, seconds, window, log if plugin else None) + ended[3:]


def console_lines(console):
    """The guest console's last lines, and how the init ended where it did."""
    lines = ["--- guest console (last lines)"] + console.splitlines()[-30:]
    status = init_exit(console)
    if status is not None:
        lines.append(f"--- the init ended: {describe(status)}")
    return lines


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


def check(test, problems, console=None):
    """Fails the test on `problems`, then the console's last lines where the
    guest may have gone wrong."""
    suite.check(test, problems, console_lines(console) if console is not None else ())


def note(seconds, remarks=()):
    """What a boot took and saw, on its test's line before the verdict."""
    print("[" + "; ".join([f"{seconds:.1f} s"] + list(remarks)) + "] ", end="", file=sys.stderr,
          flush=True)
