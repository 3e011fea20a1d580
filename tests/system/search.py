# SPDX-License-Identifier: MIT
"""README's search on an emulated board whose chips hang and corrupt.

Run from the repository root as python3 -m tests.system.search:
  search.py --dist DIST --plugin PLUGIN [--work DIR] [unittest's arguments]
Each model is a test (Search.test_limits_b: that model's boots alone).

qemu's virt machine with the virt kernel, whose RAM is a file of this
machine under the whole register window, so that the clock register's
value is seen too; the controller plugin (controller.c) with a chip model
per MODELS entry. The guest's root is the initramfs: Debian's armel
busybox, and the release archive in DIST unpacked in
/usr/local. /etc and /var come from an ext2 disk (virtio) that survives
the restarts. The guest's /init mounts it, starts busybox's watchdog
daemon on the kernel's soft watchdog, runs the init script's start as
README's rcS line does, and on the first boot README's "Search for the
tightest timings" lines as written, in busybox sh; then it waits for the
search to end and powers off.

A trial beyond a chip's marginal band stops the machine with the plugin's
status 86, standing for the watchdog's reset: the harness boots again from
the same disk on a RAM file seeded afresh with the boot loader's timings.
In the marginal band the chips corrupt the memory under load, each field
in its own way (controller.c), and the search's default check, the
release's sdramtune-check over half of MemFree, must find it: mem= keeps
the guest's RAM small (MEM), so that a check takes seconds. Once the
search has ended, one more boot checks that the kept set is what the init
script applies: its access log and the window.

The guest's /dev/mem is its own, an entry of the initramfs's archive list;
this machine's is never touched.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

import simboard
from tests.lib import suite as harness
from tests.lib.chips import BOOT, FIELDS, MODELS, logged_trials, words
from tests.lib.registers import CLOCK, REG0, REG1
from tests.system import run
from tests.system.busybox import (add_userland, check_guest, devices, guest_parser,
                                  readme_blocks, release_archive, tree_list)
from tests.system.run import VIRT, reads, taken_after_one, work_folder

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


def make_root(root, archive, readme, link):
    """The initramfs's tree: busybox, the release unpacked in /usr/local, README's lines (the search's, and the
    install's links onto PATH), the init."""
    if os.path.exists(root):
        shutil.rmtree(root)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "usr/local", "etc", "var", "proc", "sys",
              "dev", "disk", "test", "tmp", "root"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    add_userland(root)
    with tarfile.open(archive) as tar:
        for member in tar.getmembers():
            parts = member.name.split("/", 1)
            if len(parts) == 2 and member.isfile():
                member.name = parts[1]
                tar.extract(member, os.path.join(root, "usr", "local"), filter="tar")
    for path, text in (("init", INIT), ("test/readme", "".join(line + "\n" for line in readme)),
                       ("test/link", "".join(line + "\n" for line in link))):
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
        os.chmod(os.path.join(root, path), 0o755)


def make_disk(disk, work):
    """An ext2 image with the guest's empty /etc and /var/lib."""
    tree = os.path.join(work, "disk")
    if os.path.exists(tree):
        shutil.rmtree(tree)
    os.makedirs(os.path.join(tree, "etc"))
    os.makedirs(os.path.join(tree, "var", "lib"))
    if os.path.exists(disk):
        os.remove(disk)
    # Its stdout names the image it creates, amid the test's verdict line.
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", tree, disk, "8M"], check=True,
                   stdout=subprocess.DEVNULL)


def disk_file(disk, path):
    """A file of the guest's disk, or None."""
    proc = subprocess.run(["debugfs", "-R", f"cat {path}", disk], capture_output=True, text=True)
    return proc.stdout if proc.returncode == 0 and "File not found" not in proc.stderr else None


def fsck(disk):
    """What a board's boot does first with a file system that a reset left
    unclean: e2fsck mends what it can (status 1 or 2), or the disk is lost."""
    proc = subprocess.run(["e2fsck", "-fy", disk], capture_output=True, text=True)
    return [f"e2fsck could not mend the disk:\n{proc.stdout}"] if proc.returncode >= 4 else []


def run_model(opts, kernel, initramfs, work, m):
    """The search from the first boot to the end, then one boot more;
    returns (problems, the consoles' text, boots, seconds)."""
    disk = os.path.join(work, "disk.img")
    make_disk(disk, work)
    board = dict(VIRT, append=MEM, extra=VIRT["extra"] + [
        "-drive", f"file={disk},format=raw,if=none,id=disk,cache=unsafe",
        "-device", "virtio-blk-device,drive=disk"])
    chips = m["chips"]
    consoles, hangs, seconds, problems = [], 0, 0.0, []
    for boot in range(BOOTS):
        problems += fsck(disk)
        console, _, took, window, log, hung = run.boot_on_ram(
            board, kernel, initramfs, work, opts, "", BOOT, 1, chips=chips)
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
    console, _, took, window, log, hung = run.boot_on_ram(
        board, kernel, initramfs, work, opts, "", BOOT, 1, chips=chips)
    consoles.append(console)
    seconds += took
    if hung:
        problems.append("the kept set hung the board")
    else:
        regs = {REG0: m["regs"][REG0], REG1: m["regs"][REG1]}
        problems += run.access_problems(log, reads(BOOT) + taken_after_one(regs)
                                        + [f"W16 0x0910 0x{m['regs'][CLOCK]:04x}"], context=2)
        problems += run.window_problems(window, BOOT, m["regs"])
    return problems, consoles, len(consoles), seconds


# Set by setup: the options, the kernel's folder, the work folder and the
# guest's initramfs, which every model boots.
OPTS = KERNEL = WORK = INITRAMFS = None


class Search(unittest.TestCase):
    """One search per model, from its first boot to the one after its end."""


def model_test(m):
    def test(self):
        work = os.path.join(WORK, m["name"])
        os.makedirs(work, exist_ok=True)
        problems, consoles, boots, seconds = run_model(OPTS, KERNEL, INITRAMFS, work, m)
        run.note(seconds, [f"{boots} boots"])
        if problems:
            for i, console in enumerate(consoles):
                problems += [f"--- boot {i + 1}"] + console.splitlines()[-40:]
            self.fail("\n".join(problems))
    test.__doc__ = f"{m['name']}: chips {' '.join(m['chips'])}"
    return test


harness.add_tests(Search, MODELS, model_test, lambda m: [m["name"]])


@contextlib.contextmanager
def setup(opts):
    global OPTS, KERNEL, WORK, INITRAMFS
    check_guest(WHO, opts, ("mke2fs", "debugfs", "e2fsck"))
    blocks = readme_blocks(os.path.join(simboard.ROOT, "README.md"), SECTION)
    if not blocks or blocks[0][-1].split()[-len(FIELDS):] != FIELDS:
        sys.exit(f"{WHO}: README's '{SECTION}' has no example block whose search is over"
                 f" {FIELDS}, the fields of the models: {blocks}")
    link = [b for b in readme_blocks(os.path.join(simboard.ROOT, "README.md"), "Installing")
            if b[0].startswith("ln -s")]
    if len(link) != 1:
        sys.exit(f"{WHO}: README's Installing has no one block of links onto PATH")
    KERNEL = run.kernel_dir("virt")
    with work_folder(opts) as work:
        archive = release_archive(opts.dist, work)
        root = os.path.join(work, "root")
        make_root(root, archive, blocks[0], link[0])
        INITRAMFS = run.pack_initramfs(KERNEL, work, tree_list(root)
                                       + devices("/dev/ttyAMA0 0600 0 0 c 204 64"))
        print(f"README.md: {blocks[0]}", flush=True)
        OPTS, WORK = opts, work
        yield


def main():
    return harness.main(guest_parser(__doc__, 300), setup=setup)


if __name__ == "__main__":
    sys.exit(main())
