# SPDX-License-Identifier: MIT
"""Boots a busybox userland with the release archive unpacked in it.

Run from the repository root as python3 -m tests.system.busybox:
  busybox.py --build BUILD [--work DIR]

The guest's root is Debian's armel busybox, Debian's memtester with the C
library it links (both unpacked by scripts/install-deps), and the release
archive of BUILD (scripts/release --pack) unpacked into /usr/local the way
README's "Installing" does it. Busybox init runs /etc/init.d/rcS, which runs
the release's init script with a pre-filled /etc/sdramtune, as README's
"Apply the timings at every boot" says; then README's "Save, change, check,
restore" recipe, taken from README.md's text, runs in busybox sh, one line
after the other. Each boot is one scenario of SCENARIOS.

The guest's /dev/mem is its own, an entry of the initramfs's archive list;
this machine's is never touched.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import simboard
from tests.system import run

HERE = os.path.dirname(os.path.abspath(__file__))
WHO = "busybox"
CACHE = os.environ.get("SDRAMTUNE_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "sdramtune")
USERLAND = os.path.join(CACHE, "armel-userland")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

INITTAB = """\
::sysinit:/etc/init.d/rcS
::sysinit:/test/steps
"""

# What README tells a busybox user to add to rcS, and around it what the
# test records: the script's output and status, and the guest's uptime once
# it is done.
RCS = """\
#!/bin/sh
/bin/busybox --install -s
mount -t proc proc /proc
/usr/local/etc/init.d/sdramtune start >/test/boot.out 2>/test/boot.err
echo $? >/test/boot.status
cat /proc/uptime >/test/boot.uptime
"""

# Runs the recipe, one line at a time as README has it, in /root; writes
# the records to the second serial port and restarts the machine.
STEPS = """\
#!/bin/sh
export PATH=%(path)s
exec 3>/dev/ttyAMA1
record() { # record KIND STATUS OUT ERR
    echo "$1 $2" >&3
    sed 's/^/out /' "$3" >&3
    sed 's/^/err /' "$4" >&3
}
record boot "$(cat /test/boot.status) $(cut -d' ' -f1 /test/boot.uptime)" /test/boot.out /test/boot.err
if [ -s /test/recipe ]; then
    mkdir -p /root && cd /root
    while IFS= read -r line; do
        sh -c "$line" >/test/step.out 2>/test/step.err
        record step $? /test/step.out /test/step.err
    done </test/recipe
fi
echo end >&3
exec 3>&-
reboot -f
"""

# The recipe's check: Debian's memtester, on a slice that the emulator gets
# through in seconds instead of the recipe's size, then the verdict that the
# scenario asks for.
MEMTESTER = """\
#!/bin/sh
/usr/libexec/memtester 256K 1 >/dev/null || exit
if [ "$(cat /test/check)" = fail ]; then
    echo "memtester stand-in: FAILURE, as the test asked" >&2
    exit 4
fi
echo "memtester stand-in: ok"
"""


def readme_recipe(readme):
    """The command lines of README's save/change/check/restore example."""
    with open(readme) as f:
        text = f.read()
    m = re.search(r"^## Save, change, check, restore\n(.*?)^## ", text, re.M | re.S)
    if not m:
        sys.exit(f"{WHO}: README.md has no section 'Save, change, check, restore'")
    block = re.search(r"((?:^    \S.*\n)+)", m.group(1), re.M)
    if not block:
        sys.exit(f"{WHO}: README's recipe has no example block")
    return [line[4:] for line in block.group(1).splitlines()]


def release_archive(build, work):
    """The release archive of the build, packed by scripts/release."""
    dist = os.path.join(work, "dist")
    subprocess.run([os.path.join(simboard.ROOT, "scripts", "release"), "--pack", build, dist],
                   check=True, stdout=subprocess.DEVNULL)
    archives = [n for n in os.listdir(dist) if n.endswith("-armv4t-linux.tar.gz")]
    if len(archives) != 1:
        sys.exit(f"{WHO}: scripts/release --pack left {archives}")
    return os.path.join(dist, archives[0])


def make_root(root, archive, config, check, recipe):
    """The guest's tree: config is /etc/sdramtune's text, None for no file,
    'dir' for a directory in its place."""
    if os.path.exists(root):
        shutil.rmtree(root)
    for d in ("bin", "sbin", "etc/init.d", "proc", "dev", "test", "usr/local", "usr/sbin",
              "usr/bin", "usr/libexec", "lib/arm-linux-gnueabi", "tmp"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy(os.path.join(USERLAND, "bin", "busybox"), os.path.join(root, "bin"))
    for lib in ("ld-linux.so.3", "libc.so.6"):
        shutil.copy(os.path.join(USERLAND, "lib", "arm-linux-gnueabi", lib),
                    os.path.join(root, "lib", "arm-linux-gnueabi"))
    os.symlink("arm-linux-gnueabi/ld-linux.so.3", os.path.join(root, "lib", "ld-linux.so.3"))
    shutil.copy(os.path.join(USERLAND, "usr", "sbin", "memtester"),
                os.path.join(root, "usr", "libexec"))
    os.symlink("/bin/busybox", os.path.join(root, "sbin", "init"))
    os.symlink("busybox", os.path.join(root, "bin", "sh"))
    # As README's "Installing" unpacks it.
    subprocess.run(["tar", "-xzf", archive, "-C", os.path.join(root, "usr", "local"),
                    "--strip-components=1"], check=True)
    texts = {"etc/inittab": (INITTAB, 0o644), "etc/init.d/rcS": (RCS, 0o755),
             "test/steps": (STEPS % {"path": PATH}, 0o755),
             "usr/sbin/memtester": (MEMTESTER, 0o755), "test/check": (check + "\n", 0o644),
             "test/recipe": ("".join(line + "\n" for line in recipe), 0o644)}
    if config == "dir":
        os.mkdir(os.path.join(root, "etc", "sdramtune"))
    elif config is not None:
        texts["etc/sdramtune"] = (config, 0o644)
    for path, (text, mode) in texts.items():
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
        os.chmod(os.path.join(root, path), mode)


def archive_list(root):
    """gen_init_cpio's list for the tree, owned by root, with the devices."""
    lines = ["nod /dev/console 0600 0 0 c 5 1", "nod /dev/ttyAMA1 0600 0 0 c 204 65",
             "nod /dev/mem 0600 0 0 c 1 1", "nod /dev/null 0666 0 0 c 1 3"]
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            host = os.path.join(top, name)
            guest = "/" + os.path.relpath(host, root)
            st = os.lstat(host)
            mode = f"{st.st_mode & 0o7777:04o}"
            if os.path.islink(host):
                lines.append(f"slink {guest} {os.readlink(host)} 0777 0 0")
            elif os.path.isdir(host):
                lines.append(f"dir {guest} {mode} 0 0")
            else:
                lines.append(f"file {guest} {host} {mode} 0 0")
    return lines


def make_initramfs(kernel, work, root):
    listing = os.path.join(work, "initramfs.list")
    with open(listing, "w") as f:
        f.write("\n".join(archive_list(root)) + "\n")
    path = os.path.join(work, "initramfs.cpio")
    with open(path, "wb") as f:
        subprocess.run([os.path.join(kernel, "gen_init_cpio"), listing], stdout=f, check=True)
    got = run.cpio_entries(path).get("/dev/mem")
    if got != (0o020600, 1, 1):
        sys.exit(f"{WHO}: refusing to boot: the initramfs lacks its /dev/mem node (got {got})")
    return path


def boot(kernel, archive, work, qemu, timeout):
    """One boot to the restart; returns (console, results, seconds)."""
    console = os.path.join(work, "console.log")
    results = os.path.join(work, "results.log")
    for p in (console, results):
        if os.path.exists(p):
            os.remove(p)
    command = ["timeout", str(timeout), qemu, "-M", "versatilepb", "-m", "128M", "-nodefaults",
               "-display", "none", "-no-reboot",
               "-audiodev", "none,id=silent", "-global", "pl041.audiodev=silent",
               "-kernel", os.path.join(kernel, "zImage"),
               "-dtb", os.path.join(kernel, "versatile-pb.dtb"), "-initrd", archive,
               "-append", "console=ttyAMA0 rdinit=/sbin/init panic=-1 quiet",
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
        print(f"{WHO}: qemu ended with status {proc.returncode}")
        print(proc.stdout, end="")
        run.show_console(text[0])
    return text[0], text[1], seconds


def parse(results):
    """[(kind, fields, out, err)] of the result port, and whether it ended."""
    records, ended = [], False
    for line in results.splitlines():
        if line == "end":
            ended = True
        elif line.startswith("out ") and records:
            records[-1][2].append(line[4:] + "\n")
        elif line.startswith("err ") and records:
            records[-1][3].append(line[4:] + "\n")
        else:
            kind, _, fields = line.partition(" ")
            records.append((kind, fields.split(), [], []))
    return [(k, f, "".join(o), "".join(e)) for k, f, o, e in records], ended


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the arm build folder")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one boot")
    parser.add_argument("--work", help="directory for the guest trees, initramfs and logs")
    opts = parser.parse_args()
    simboard.refuse_real_devmem(WHO)
    if not os.path.isfile(os.path.join(USERLAND, "FROM")):
        sys.exit(f"{WHO}: needs the armel userland in {USERLAND}; run scripts/install-deps")
    kernel = run.kernel_dir("eabi")
    recipe = readme_recipe(os.path.join(simboard.ROOT, "README.md"))
    with tempfile.TemporaryDirectory() as tmp:
        work = opts.work or tmp
        os.makedirs(work, exist_ok=True)
        archive = release_archive(os.path.abspath(opts.build), work)
        root = os.path.join(work, "root")
        make_root(root, archive, "--trcd 3\n", "fail", recipe)
        initramfs = make_initramfs(kernel, work, root)
        console, results, seconds = boot(kernel, initramfs, work, opts.qemu, opts.timeout)
        print(results)
        print(parse(results))
        print(f"{seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
