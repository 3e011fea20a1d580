# SPDX-License-Identifier: MIT
"""Boots a busybox userland with the release archive unpacked in it.

ctest's system-busybox. Run from the repository root as
  python3 -m tests system-busybox --build DIR [TEST...]
Each scenario is a test (Busybox.test_unreadable: one boot), its install,
init script and recipe lines subtests; each leaves its tree, initramfs and
logs in the work folder's SCENARIO (--work DIR; by default the build's
tests/system/busybox).

integratorcp, the EABI kernel, one boot per scenario of SCENARIOS, each on a
fresh RAM file whose window holds the seeded registers, with the controller
plugin (controller.c). The guest's root is Debian's armel busybox-static
(ARMv5TE, so the EABI kernel on integratorcp's ARM926; tests/lib/guest_root)
and the build's release archive (scripts/release --pack, the ctest fixture
system-release). Busybox init runs /etc/init.d/rcS, which installs the
archive with one of the ways README's "Installing" gives, read from its
blocks (install_forms: the archive piped to tar as over ssh, tar and cp,
the base64 text pasted as on a serial console, each with the link into
/usr/sbin), over /usr/local/etc, lib, sbin and share that the board already
has, uid 1000, mode 2775, dated 2001, with the guest's clock set to 2030:
their owners and modes must stay, and their times be their own or the
install's. Then it runs the release's init script with the scenario's
/etc/sdramtune, as README's "Apply the timings at every boot" says; then
README's "Save, change, check, restore" recipe, read from README.md itself,
runs in busybox sh one line after the other, with busybox init's own PATH.
Change those blocks and the scenarios' expected logs must change with them.

The recipe's check is the release's sdramtune-check as README runs it, over
half the memory available: mem= keeps the kernel to 8 MiB, and 4 MiB where
qemu puts the initrd, so that it takes about 2 MiB and a few seconds. For
the recipe with a failing check the chips' tRCD limit is 3 cycles
(trcd=2), so the recipe's --trcd 2 is marginal, the check finds what it
corrupts and the restore branch runs; for the passing one the chips have no
limit. The check's error lines and summary are matched by their form.

Before the recipe and after each of its lines the guest reads one word of
the window at 0xFF00 + 2 * step with busybox devmem. Those reads mark the
steps in the plugin's access log, which is checked whole: what the init
script and each line stored and read, and where the controller took the
timings. The window in the file is checked once the guest is done.
SCENARIOS: the recipe with a failing and with a passing check, and the bad
options files (a word the tool rejects, a directory in the file's place,
comments only, no file, ...), after each of which the guest must go on to
its end. Each prints the guest's uptime when the init script started and
when it was done.

The guest's /dev/mem is its own, an entry of the initramfs's archive list;
this machine's is never touched.
"""

import contextlib
import os
import re
import subprocess
import sys
import unittest

import simboard
from tests.lib import expected, guests, initramfs, suite
from tests.lib.access_log import CLOCK_STORE, access_problems, reads, taken_after_one
from tests.lib.expected import UPDATED, clock_set
from tests.lib.guest_root import make_root, release_archive, require_userland
from tests.lib.guests import INTEGRATORCP
from tests.lib.readme import readme_blocks, readme_recipe
from tests.lib.registers import REG0, SEED_6567, TAKEN_6567, TRCD3_TAKEN, seed_window, \
    window_problems

WHO = "busybox"
# The board's own /usr/local folders before the install: not root's, not
# 0755, from 2001. README's install must leave owner and mode as they are.
BOARD_FOLDERS = ("etc", "lib", "sbin", "share")
BOARD_FOLDER_MODE, BOARD_FOLDER_OWNER = 0o2775, (1000, 50)
BOARD_FOLDER_TIME = "2001-01-01 00:00:00"
# The guest's clock at the install, later than any archive's times: a folder
# that gains an entry then shows this time, one that a tar set to the
# archive's time shows an earlier one.
INSTALL_TIME, INSTALL_EPOCH = "2030-01-01 00:00:00", 1893456000

# However the file is made, the init script is done within this many
# seconds of the guest's uptime (it takes about one).
BOOT_BOUND = 15

INITTAB = """\
::sysinit:/etc/init.d/rcS
::sysinit:/test/steps
"""

# What README tells a busybox user to add to rcS, and around it what the
# test records: the script's output and status, and the guest's uptime when
# it starts and once it is done.
RCS = """\
#!/bin/sh
/bin/busybox --install -s
mount -t proc proc /proc
cd /usr/local && touch -d "%(time)s" %(folders)s
date -s "%(now)s" >/dev/null
stat -c '%%n %%a %%u %%g %%Y' %(folders)s >/test/folders.before
(cd /root && sh -e /test/install) >/test/install.out 2>&1
echo $? >/test/install.status
cd /usr/local && stat -c '%%n %%a %%u %%g %%Y' %(folders)s >/test/folders.after
cd /
read -r started _ </proc/uptime
/usr/local/etc/init.d/sdramtune start >/test/boot.out 2>/test/boot.err
echo $? >/test/boot.status
read -r done _ </proc/uptime
echo "$started $done" >/test/boot.uptime
"""

# Runs the recipe, one line at a time as README has it, in /root; writes
# the records to the second serial port and restarts the machine. A read of
# the window's word 0xFF00 + 2 * step marks each step in the access log.
STEPS = """\
#!/bin/sh
exec 3>/dev/ttyAMA1
record() { # record KIND STATUS OUT ERR
    echo "$1 $2" >&3
    sed 's/^/out /' "$3" >&3
    sed 's/^/err /' "$4" >&3
}
mark() {
    devmem $((0xC000FF00 + 2 * $1)) 16 >/dev/null
}
record install "$(cat /test/install.status)" /test/install.out /dev/null
record folders 0 /test/folders.before /test/folders.after
record boot "$(cat /test/boot.status) $(cat /test/boot.uptime)" /test/boot.out /test/boot.err
step=0
mark $step
if [ -s /test/recipe ]; then
    mkdir -p /root && cd /root
    while IFS= read -r line; do
        sh -c "$line" >/test/step.out 2>/test/step.err
        record step $? /test/step.out /test/step.err
        step=$((step + 1))
        mark $step
    done </test/recipe
fi
echo end >&3
exec 3>&-
reboot -f
"""

# The kernel's RAM: 8 MiB, and 4 MiB at 128 MiB, where qemu puts the
# initrd. The recipe's sdramtune-check takes half of what is available, a
# few MiB that the emulator gets through in seconds.
BOARD = dict(INTEGRATORCP, append="mem=8M mem=4M@128M")


def install_forms(readme, archive):
    """README's ways to install, each the shell lines a board runs in the
    folder that holds the archive (and SHA256SUMS, and the archive's text):
    the archive piped to tar over ssh, tar and cp, the text pasted on a
    serial console; each ends with the link that puts the tool on PATH.
    README's example names stand for this archive's. The PC's side of the
    paste, README's base64 line, makes the text beside the archive."""
    name = os.path.basename(archive)
    blocks = [[line.replace("sdramtune-1.0.0", name.removesuffix("-armv4t-linux.tar.gz"))
               for line in b] for b in readme_blocks(readme, "Installing")]
    link = [b for b in blocks if b[0].startswith("ln -s")]
    piped = [b for b in blocks if any(line.startswith("ssh root@board") for line in b)]
    copied = [b for b in blocks if any(line.startswith("cp -R") for line in b)]
    pasted = [b for b in blocks if b[0].startswith("base64 -d")]
    encoded = [b for b in blocks if b[0].startswith("base64 ") and b not in pasted]
    if not (len(link) == len(piped) == len(copied) == len(pasted) == len(encoded) == 1):
        sys.exit(f"{WHO}: README's Installing lacks one of its ways: {blocks}")
    ssh = re.fullmatch(r"ssh root@board '([^']*)' < (\S+)", piped[0][-1])
    if not ssh or ssh.group(2) != name:
        sys.exit(f"{WHO}: README's ssh line is not one this test can run: {piped[0][-1]}")
    subprocess.run(["sh", "-c", encoded[0][0]], cwd=os.path.dirname(archive), check=True)
    # On the board the archive comes on standard input, and the text by paste.
    forms = {"piped": piped[0][:-1] + [f"sh -c '{ssh.group(1)}' < {name}"],
             "copied": copied[0],
             "pasted": [pasted[0][0] + " < sdramtune.b64"] + pasted[0][1:]}
    return {form: lines + link[0] for form, lines in forms.items()}


def guest_tree(root, archive, config, recipe, install):
    """The guest's tree: config is /etc/sdramtune's text (str, or bytes as
    they are), None for no file, 'dir' or 'fifo' for one in its place;
    install: the lines that install the archive, which lies in /root with
    what lies beside it (its sums, its text)."""
    folders = {d: None for d in ("sbin", "etc/init.d", "proc", "dev", "test", "usr/local",
                                 "usr/sbin", "usr/bin")}
    folders.update({"tmp": 0o1777, "root": None})
    folders.update({f"usr/local/{d}": BOARD_FOLDER_MODE for d in BOARD_FOLDERS})
    rcs = RCS % {"time": BOARD_FOLDER_TIME, "folders": " ".join(BOARD_FOLDERS),
                 "now": INSTALL_TIME}
    texts = {"etc/inittab": (INITTAB, 0o644), "etc/init.d/rcS": (rcs, 0o755),
             "test/steps": (STEPS, 0o755),
             "test/install": ("".join(line + "\n" for line in install), 0o644),
             "test/recipe": ("".join(line + "\n" for line in recipe), 0o644)}
    if isinstance(config, str) and config not in ("dir", "fifo", "link-to-fifo", "link-to-zero",
                                                  "device"):
        texts["etc/sdramtune"] = (config, 0o644)
    # What the PC hands the board: the archive, its sums, its text.
    make_root(root, folders, texts, links={"sbin/init": "/bin/busybox"},
              handed=os.path.dirname(archive))
    etc = os.path.join(root, "etc")
    if config == "dir":
        os.mkdir(os.path.join(etc, "sdramtune"))
    elif config == "fifo":
        os.mkfifo(os.path.join(etc, "sdramtune"))
    elif config == "link-to-fifo":
        os.mkfifo(os.path.join(etc, "sdramtune.fifo"))
        os.symlink("sdramtune.fifo", os.path.join(etc, "sdramtune"))
    elif config == "link-to-zero":
        os.symlink("/dev/zero", os.path.join(etc, "sdramtune"))
    elif isinstance(config, bytes):
        with open(os.path.join(etc, "sdramtune"), "wb") as f:
            f.write(config)


def archive_list(root, config=None):
    """gen_init_cpio's list for the tree, owned by root but for the board's
    /usr/local folders, then the devices: the guest's own /dev/mem among
    them, and /dev/zero's numbers as /etc/sdramtune when config is 'device'."""

    def owner(guest):
        if os.path.dirname(guest) == "/usr/local" and os.path.basename(guest) in BOARD_FOLDERS:
            return " ".join(map(str, BOARD_FOLDER_OWNER))
        return "0 0"

    return initramfs.tree_list(root, owner) + initramfs.devices(
        "/dev/ttyAMA1 0600 0 0 c 204 65") + (
        ["nod /etc/sdramtune 0644 0 0 c 1 5"] if config == "device" else [])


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


def mark(step):
    """The marker read after a step, as the log shows it."""
    offset = 0xFF00 + 2 * step
    return f"R16 0x{offset:04x} 0x{simboard.word(seed_window(SEED_6567), offset):04x}"


def step(status=0, out="", err="", log=()):
    """out: the stdout wanted, a str, or a compiled pattern that must match it whole."""
    return {"status": str(status), "out": out, "err": err, "log": list(log)}


def scenario(name, config, boot, steps=(), chips=(), changed=None, install="piped"):
    """config: /etc/sdramtune's text (None: no file, 'dir': a directory);
    boot: the init script's step; steps: the recipe's lines' steps, or none
    for a boot without the recipe; chips: the controller's chip arguments
    (controller.c), none for chips that pass every timing; changed: the
    window's registers afterwards where they may differ from SEED_6567;
    install: README's way to install (install_forms)."""
    return {"name": name, "config": config, "boot": boot, "steps": list(steps),
            "chips": list(chips), "changed": changed or {}, "install": install}


# The timings saved on the bench: the seeded ones with tRCD 3, and a clock.
SAVED = expected.shown("1234-6567", trcd=3)
CONFIG = f"# passed sdramtune-check on the bench\n{SAVED}\n--cpuclk 200\n"
# What the boot leaves: tRCD 3.
BOOTED = TRCD3_TAKEN
# The recipe's change, tRCD 2: tRCD's field 1.
TRCD2 = {**TAKEN_6567, REG0: 0x1231}
APPLIED = step(out=UPDATED + clock_set(200),
               log=reads(SEED_6567) + taken_after_one(BOOTED) + [CLOCK_STORE])
# The recipe: save, dry run, tRCD 2, then the check.
RECIPE = [
    step(log=reads(BOOTED)),
    step(out=expected.shown("1234-6567", trcd=2) + "\n", log=reads(BOOTED)),
    step(out=UPDATED, log=reads(BOOTED) + taken_after_one(TRCD2)),
]
NOT_APPLIED = "sdramtune: /etc/sdramtune %s: nothing applied, the timings stay as they are\n"

# sdramtune-check's lines as its documentation gives them: at most 100 error
# lines, in a board's 8 hex digits, then the summary of its one default loop.
CHECK_ERROR = (r"[a-z-]+: offset 0x[0-9a-f]{8}, address 0x[0-9a-f]{8}: expected 0x[0-9a-f]{8},"
               r" found 0x[0-9a-f]{8}, bits 0x[0-9a-f]{8}\n")
CHECK_FAILED = re.compile(rf"(?:{CHECK_ERROR}){{1,100}}failed: \d+ KiB, 1 loop, 10 patterns,"
                          rf" \d+\.\d s, [1-9]\d* errors?\n{re.escape(UPDATED)}")
CHECK_PASSED = re.compile(r"passed: \d+ KiB, 1 loop, 10 patterns, \d+\.\d s, 0 errors\n")
# tRCD's tightest encoding that the chips pass is 2 (3 cycles, the saved
# timings'), so the recipe's tRCD 2 is marginal and the seeded 5 passes.
TRCD_LIMIT_3 = ["trcd=2"]

SCENARIOS = [
    # The check finds the corruption: the saved timings come back.
    scenario("recipe-check-fails", CONFIG, APPLIED, chips=TRCD_LIMIT_3, changed=BOOTED,
             steps=RECIPE + [step(out=CHECK_FAILED,
                                  log=reads(TRCD2) + taken_after_one(BOOTED))]),
    # Chips that take tRCD 2: the check passes, the new timing stays.
    scenario("recipe-check-passes", CONFIG, APPLIED, changed=TRCD2, install="pasted",
             steps=RECIPE + [step(out=CHECK_PASSED)]),
    # A file saved on another system reads as a plain one.
    scenario("byte-order-mark-and-crlf", b"\xef\xbb\xbf" + CONFIG.replace("\n", "\r\n").encode(),
             APPLIED, changed=BOOTED),
    # Bad input: nothing applied, and the boot goes on in every case.
    scenario("rejected-word", f"{SAVED}\n--cas 9\n",
             step(status=1, err="sdramtune: /etc/sdramtune, line 2: '--cas 9': out of range "
                                "(2 to 3)\n" + NOT_APPLIED % "has words that are no options and values"),
             install="copied"),
    scenario("unreadable", "dir", step(status=1, err=NOT_APPLIED % "is not a plain file")),
    *[scenario(kind, kind, step(status=1, err=NOT_APPLIED % "is not a plain file"))
      for kind in ("fifo", "link-to-fifo", "link-to-zero", "device")],
    *[scenario(name, text, step(status=1, err=NOT_APPLIED % "is longer than 4096 bytes"))
      for name, text in (("longer-than-4096", f"{SAVED}\n" + "#" * 4096 + "\n"),
                         ("a-word-of-300-kb", "--trcd " + "3" * 300_000 + "\n"))],
    scenario("cr-line-ends", CONFIG.replace("\n", "\r").encode(), APPLIED, changed=BOOTED),
    *[scenario(name, text, step(status=1, err=f"sdramtune: /etc/sdramtune, line {line}: {fault}\n"
                                + NOT_APPLIED % "has words that are no options and values"))
      for name, text, line, fault in (
          ("unknown-word", f"{SAVED}\n--tars 8\n", 2, "'--tars' is no option of sdramtune"),
          ("option-with-equals", "--cas=3\n", 1, "'--cas=3' is no option of sdramtune"),
          ("missing-value", f"{SAVED}\n--trcd\n", 2, "'--trcd' has no value"))],
    scenario("comments-only", "# nothing saved yet\n\n   # --trcd 2\n", step()),
    scenario("crlf-comments-only", b"# nothing saved yet\r\n\r\n", step()),
    scenario("no-file", None, step()),
]


def folder_problems(install, folders):
    """What README's install did wrong: its status, and the board's folders'
    owners and modes changed, or their times set to any but their own or
    the install's (a new entry's)."""
    kind, fields, out, _ = install
    if kind != "install" or fields != ["0"]:
        return [f"the install: record {kind} {fields}, output {out!r}"]
    before, after = (dict((f[0], f[1:]) for f in map(str.split, t.splitlines()))
                     for t in folders[2:])
    problems = []
    for name in BOARD_FOLDERS:
        b, a = before.get(name), after.get(name)
        if not b or not a or a[:3] != b[:3] or a[3] != b[3] and int(a[3]) < INSTALL_EPOCH:
            problems.append(f"the install changed /usr/local/{name}: {b} before, {a} after")
    want = [f"{BOARD_FOLDER_MODE:o}"] + [str(i) for i in BOARD_FOLDER_OWNER]
    if any(before.get(name, [])[:3] != want for name in BOARD_FOLDERS):
        problems.append(f"the board's folders were not as set up: {before}")
    return problems


def step_problems(label, kind, s, got):
    """How one record differs from the step wanted, and the init script's
    uptime (started, done) where the record is the boot's."""
    fields = got[1]
    if got[0] != kind or not fields:
        return [f"{label}: record {got[:2]}"], None
    problems, uptime = [], None
    if kind == "boot" and len(fields) == 3:
        uptime = (float(fields[1]), float(fields[2]))
        if uptime[1] - uptime[0] > BOOT_BOUND:
            problems.append(f"the init script took {uptime[1] - uptime[0]:.1f} s of uptime,"
                            f" more than {BOOT_BOUND} s")
    for what, g, w in (("status", fields[0], s["status"]), ("stdout", got[2], s["out"]),
                       ("stderr", got[3], s["err"])):
        if not (w.fullmatch(g) if isinstance(w, re.Pattern) else g == w):
            want = f"lines that match {w.pattern!r}" if isinstance(w, re.Pattern) else repr(w)
            problems.append(f"{label}: {what}: got {g!r}, want {want}")
    return problems, uptime


# Set by setup: the suite's qemu (guests.Qemu), the kernel's folder, the work
# folder, README's recipe, the release archive and README's ways to install it.
QEMU = KERNEL = WORK = RECIPE = ARCHIVE = FORMS = None


class Busybox(unittest.TestCase):
    """One boot per scenario."""


def scenario_test(sc):
    def test(self):
        work = os.path.join(WORK, sc["name"])
        os.makedirs(work, exist_ok=True)
        root = os.path.join(work, "root")
        guest_tree(root, ARCHIVE, sc["config"], RECIPE if sc["steps"] else [],
                   FORMS[sc["install"]])
        archive = initramfs.pack(WHO, KERNEL, work, archive_list(root, sc["config"]))
        console, results, seconds, window, log, hung = QEMU.boot_on_ram(
            BOARD, KERNEL, archive, work, "rdinit=/sbin/init", SEED_6567, 1, chips=sc["chips"])
        records, ended = parse(results)
        # The console helps where the guest did not finish.
        shown = None if ended else console
        problems = [] if ended else ["the guest did not finish: the boot did not go on"]
        problems += ["the chips hung: a timing went past their marginal band"] if hung else []
        if len(records) < 2:
            guests.note(seconds)
            guests.check(self, problems + [f"no install records: {records}"], shown)
        with self.subTest("the install"):
            guests.check(self, folder_problems(*records[:2]))
        records = records[2:]
        want = [("boot", sc["boot"])] + [("step", s) for s in sc["steps"]]
        if len(records) != len(want):
            problems.append(f"{len(records)} records, want {len(want)}")
        remarks = []
        for i, ((kind, s), got) in enumerate(zip(want, records)):
            label = "init script" if kind == "boot" else f"recipe line {i}: {RECIPE[i - 1]}"
            with self.subTest(label):
                found, uptime = step_problems(label, kind, s, got)
                if uptime:
                    remarks.append(f"init script from {uptime[0]:.2f} to {uptime[1]:.2f} s"
                                   " of uptime")
                guests.check(self, found)
        accesses = []
        for i, (_, s) in enumerate(want):
            accesses += s["log"] + [mark(i)]
        problems += access_problems(log, accesses, context=2)
        problems += window_problems(window, seed_window(SEED_6567), sc["changed"])
        guests.note(seconds, remarks)
        guests.check(self, problems, shown)
    test.__doc__ = f"{sc['name']}: the archive {sc['install']}" + (
        ", the init script, README's recipe" if sc["steps"] else ", the init script")
    return test


suite.add_tests(Busybox, SCENARIOS, scenario_test, lambda sc: [sc["name"]])


@contextlib.contextmanager
def setup(opts):
    global QEMU, KERNEL, WORK, RECIPE, ARCHIVE, FORMS
    build = opts.build
    work = guests.work_folder(opts.work or build.work("busybox"))
    guests.require(WHO, build, work, [build.qemu_system])
    require_userland(WHO)
    KERNEL = build.kernel("eabi")
    RECIPE = readme_recipe(os.path.join(simboard.ROOT, "README.md"))
    if len(RECIPE) != len(SCENARIOS[0]["steps"]):
        sys.exit(f"{WHO}: README's recipe has {len(RECIPE)} lines, the scenarios know "
                 f"{len(SCENARIOS[0]['steps'])}: {RECIPE}")
    ARCHIVE = release_archive(WHO, build.dist, work)
    FORMS = install_forms(os.path.join(simboard.ROOT, "README.md"), ARCHIVE)
    print(f"recipe from README.md: {RECIPE}")
    for form, lines in FORMS.items():
        print(f"install from README.md, {form}: {lines}")
    sys.stdout.flush()
    QEMU, WORK = guests.Qemu(WHO, build, opts.timeout), work
    yield


def main():
    parser = suite.parser(__doc__)
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one boot")
    parser.add_argument("--work", help="folder for the guest trees, initramfs and logs")
    return suite.main(parser, setup=setup)


if __name__ == "__main__":
    sys.exit(main())
