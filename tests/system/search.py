# SPDX-License-Identifier: MIT
"""README's search on an emulated board whose chips hang and corrupt.

ctest's system-search. Run from the repository root as
  python3 -m tests system-search --build DIR [TEST...]
Each model is a test (Search.test_limits_b: that model's boots alone), its
disk and logs in the work folder's MODEL (--work DIR; by default the
build's tests/system/search).

qemu's virt machine with the virt kernel, whose RAM is a file of this
machine under the whole register window, so that the clock register's
value is seen too; the controller plugin (controller.c) with a chip model
per MODELS entry, two in turn. The guest's root is the initramfs:
Debian's armel busybox, and the build's release archive (scripts/release
--pack, the ctest fixture system-release) unpacked in /usr/local. /etc
and /var come from an ext2 disk (virtio) that survives the restarts. The
guest's /init mounts it, starts busybox's watchdog daemon on the kernel's
soft watchdog, runs the init script's start as README's rcS line does, and
on the first boot README's "Search for the tightest timings" lines as
written, in busybox sh; then it waits for the search to end and powers
off.

A trial beyond a chip's marginal band stops the machine with the plugin's
status 86, standing for the watchdog's reset: the test runs e2fsck -fy on
the disk, as a board's boot would, and boots again from it on a RAM file
seeded afresh with the boot loader's timings.
In the marginal band the chips corrupt the memory under load, each field
in its own way (controller.c), and the search's default check, the
release's sdramtune-check over half of MemFree, must find it: mem= keeps
the guest's RAM to 16 MiB (MEM), so that a check takes under 3 MiB and
seconds, and a marginal trial fails only because the check finds the
chips' faults in its own memory. Each model checks the log's trials, the
kept /etc/sdramtune, the number of boots and what the consoles say; once
the search has ended, one more boot checks that the kept set is what the
init script applies: its access log and the window.

The guest's /dev/mem is its own, an entry of the initramfs's archive list;
this machine's is never touched.
"""

import contextlib
import os
import sys
import unittest

import simboard
from tests.lib import guests, initramfs, suite
from tests.lib.access_log import access_problems, reads, taken_after_one
from tests.lib.chips import BOOT, FIELDS, MODELS, logged_trials, words
from tests.lib.guest_root import (disk_file, fsck, make_disk, make_root, release_archive,
                                  require_userland)
from tests.lib.guests import VIRT
from tests.lib.readme import readme_blocks
from tests.lib.registers import CLOCK, REG0, REG1, seed_window, window_problems

WHO = "search"
SECTION = "Search for the tightest timings"
# The guest's RAM: 8 MiB from the RAM's start, 0x40000000, and 8 MiB at
# 0x48000000, where qemu puts the initrd; the check then takes a few MiB.
MEM = "mem=8M mem=8M@0x48000000"
# How many boots a search may take before the test gives up.
BOOTS = 6

INIT = """\
#!/bin/sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox --install -s
mknod /dev/vda b $(tr : ' ' </sys/block/vda/dev)
mknod /dev/watchdog c $(tr : ' ' </sys/class/misc/watchdog/dev)
mount -t ext2 /dev/vda /disk
mount -o bind /disk/etc /etc
mount -o bind /disk/var /var
# A long timeout: the soft watchdog must not end a boot that runs long.
watchdog -t 1 -T 3600 /dev/watchdog
echo "guest: boot"
sh -e /test/link
/usr/local/etc/init.d/sdramtune start
echo "guest: init script $?"
if [ ! -e /var/readme-ran ]; then
    : >/var/readme-ran && sync
    cd /root
    while IFS= read -r line; do
        echo "guest: README: $line"
        sh -c "$line"
        echo "guest: README status $?"
    done </test/readme
fi
# The search that the init script resumed in the background, until it
# ends: its plan gone, or no search left for 30 looks in a row.
gone=0
while [ -f /var/lib/sdramtune/search ] && [ $gone -lt 30 ]; do
    if ps | grep -q '[s]dramtune-search'; then gone=0; else gone=$((gone + 1)); fi
    sleep 1
done
sync
echo "guest: done"
poweroff -f
"""


def guest_tree(root, archive, readme, link):
    """The initramfs's tree: busybox, the release unpacked in /usr/local,
    README's lines (the search's, and the install's links onto PATH), the
    init."""
    folders = {d: None for d in ("sbin", "usr/bin", "usr/sbin", "usr/local", "etc", "var",
                                 "proc", "sys", "dev", "disk", "test", "tmp", "root")}
    make_root(root, folders, {
        "init": (INIT, 0o755), "test/readme": ("".join(line + "\n" for line in readme), 0o755),
        "test/link": ("".join(line + "\n" for line in link), 0o755)}, unpacked=archive)


def run_model(qemu, kernel, archive, work, m):
    """The search from the first boot to the end, then one boot more;
    returns (problems, the consoles' text, boots, seconds)."""
    disk = os.path.join(work, "disk.img")
    make_disk(disk, os.path.join(work, "disk"), ("etc", "var/lib"))
    board = dict(VIRT, append=MEM, extra=VIRT["extra"] + [
        "-drive", f"file={disk},format=raw,if=none,id=disk,cache=unsafe",
        "-device", "virtio-blk-device,drive=disk"])
    chips = m["chips"]
    consoles, hangs, seconds, problems = [], 0, 0.0, []
    for boot in range(BOOTS):
        problems += fsck(disk)
        console, _, took, window, log, hung = qemu.boot_on_ram(
            board, kernel, archive, work, "", BOOT, 1, chips=chips)
        consoles.append(console)
        seconds += took
        hangs += hung
        if not hung and disk_file(disk, "/var/lib/sdramtune/search") is None:
            break
        if not hung and "guest: done" not in console:
            problems.append(f"boot {boot + 1} neither hung nor ended")
            break
    else:
        problems.append(f"the search did not end in {BOOTS} boots")
    want_hangs = sum(o == "hung" for _, _, o in m["trials"])
    if (hangs, len(consoles)) != (want_hangs, want_hangs + 1):
        problems.append(f"{hangs} hangs in {len(consoles)} boots, want {want_hangs} hangs and"
                        " a boot more that ends the search")
    got = logged_trials(disk_file(disk, "/var/lib/sdramtune/log"))
    if got != m["trials"]:
        problems.append(f"the log's trials: got {got}, want {m['trials']}")
    kept = words(disk_file(disk, "/etc/sdramtune"))
    if kept != m["kept"]:
        problems.append(f"/etc/sdramtune: got {kept!r}, want {m['kept']!r}")
    text = "".join(consoles)
    for said in ("a hang resets the board: a watchdog is running",
                 "logged as hung in /var/lib/sdramtune/log, and not applied",
                 "an unattended search is unfinished: it goes on in the background",
                 f"kept: {m['kept']}"):
        if said not in text:
            problems.append(f"the consoles never say {said!r}")
    # The next boot applies the kept set, and that alone.
    problems += fsck(disk)
    console, _, took, window, log, hung = qemu.boot_on_ram(
        board, kernel, archive, work, "", BOOT, 1, chips=chips)
    consoles.append(console)
    seconds += took
    if hung:
        problems.append("the kept set hung the board")
    else:
        regs = {REG0: m["regs"][REG0], REG1: m["regs"][REG1]}
        problems += access_problems(log, reads(BOOT) + taken_after_one(regs)
                                    + [f"W16 0x0910 0x{m['regs'][CLOCK]:04x}"], context=2)
        problems += window_problems(window, seed_window(BOOT), m["regs"])
    return problems, consoles, len(consoles), seconds


# Set by setup: the suite's qemu (guests.Qemu), the kernel's folder, the work
# folder and the guest's initramfs, which every model boots.
QEMU = KERNEL = WORK = INITRAMFS = None


class Search(unittest.TestCase):
    """One search per model, from its first boot to the one after its end."""


def model_test(m):
    def test(self):
        work = os.path.join(WORK, m["name"])
        os.makedirs(work, exist_ok=True)
        problems, consoles, boots, seconds = run_model(QEMU, KERNEL, INITRAMFS, work, m)
        guests.note(seconds, [f"{boots} boots"])
        if problems:
            for i, console in enumerate(consoles):
                problems += [f"--- boot {i + 1}"] + console.splitlines()[-40:]
            self.fail("\n".join(problems))
    test.__doc__ = f"{m['name']}: chips {' '.join(m['chips'])}"
    return test


suite.add_tests(Search, MODELS, model_test, lambda m: [m["name"]])


@contextlib.contextmanager
def setup(opts):
    global QEMU, KERNEL, WORK, INITRAMFS
    build = opts.build
    work = guests.work_folder(opts.work or build.work("search"))
    guests.require(WHO, build, work, [build.qemu_system, "mke2fs", "debugfs", "e2fsck"])
    require_userland(WHO)
    readme = os.path.join(simboard.ROOT, "README.md")
    blocks = readme_blocks(readme, SECTION)
    if not blocks or blocks[0][-1].split()[-len(FIELDS):] != FIELDS:
        sys.exit(f"{WHO}: README's '{SECTION}' has no example block whose search is over"
                 f" {FIELDS}, the fields of the models: {blocks}")
    link = [b for b in readme_blocks(readme, "Installing") if b[0].startswith("ln -s")]
    if len(link) != 1:
        sys.exit(f"{WHO}: README's Installing has no one block of links onto PATH")
    KERNEL = build.kernel("virt")
    archive = release_archive(WHO, build.dist, work)
    root = os.path.join(work, "root")
    guest_tree(root, archive, blocks[0], link[0])
    INITRAMFS = initramfs.pack(WHO, KERNEL, work, initramfs.tree_list(root)
                               + initramfs.devices("/dev/ttyAMA0 0600 0 0 c 204 64"))
    print(f"README.md: {blocks[0]}", flush=True)
    QEMU, WORK = guests.Qemu(WHO, build, opts.timeout), work
    yield


def main():
    parser = suite.parser(__doc__)
    parser.add_argument("--timeout", type=int, default=300, help="seconds for one boot")
    parser.add_argument("--work", help="folder for the guest's tree, disks and logs")
    return suite.main(parser, setup=setup)


if __name__ == "__main__":
    sys.exit(main())
