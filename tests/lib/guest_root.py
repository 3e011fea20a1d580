# SPDX-License-Identifier: MIT
"""The root of a guest that boots a userland as a user has one, and the release in it.

The userland is Debian's armel busybox-static (ARMv5TE), which
scripts/install-deps unpacks into the cache's armel-userland. The release
is the archive that scripts/release --pack left for the build
(Build.dist). What must survive the guest's restarts lies on an ext2 disk
of its own, which this machine reads and mends between boots.
"""

import os
import shutil
import subprocess
import sys
import tarfile

import simboard

CACHE = subprocess.run([os.path.join(simboard.ROOT, "scripts", "cache-dir")], check=True,
                       capture_output=True, text=True).stdout.rstrip("\n")
USERLAND = os.path.join(CACHE, "armel-userland")


def require_userland(who):
    """Stops unless scripts/install-deps has unpacked the userland."""
    if not os.path.isfile(os.path.join(USERLAND, "FROM")):
        sys.exit(f"{who}: needs the armel userland in {USERLAND}; run scripts/install-deps")


def release_archive(who, packed, work):
    """A copy in work/dist of the release archive and its sums that
    scripts/release --pack left in the folder packed; the archive's path."""
    archives = [n for n in os.listdir(packed) if n.endswith("-armv4t-linux.tar.gz")]
    if len(archives) != 1:
        sys.exit(f"{who}: scripts/release --pack left {archives} in {packed}")
    dist = os.path.join(work, "dist")
    shutil.rmtree(dist, ignore_errors=True)
    os.makedirs(dist)
    for name in (archives[0], "SHA256SUMS"):
        shutil.copy(os.path.join(packed, name), dist)
    return os.path.join(dist, archives[0])


def make_root(root, folders, texts, links=None, handed=None, unpacked=None):
    """The guest's tree at root, made afresh: busybox as /bin/busybox and
    /bin/sh; folders: path -> mode, or None for 0755 as made; texts: path ->
    (text, mode); links: path -> target; handed: a folder whose files go
    into /root, as the PC hands them to the board; unpacked: a release
    archive whose files go into /usr/local, its top folder left out."""
    if os.path.exists(root):
        shutil.rmtree(root)
    for d, mode in {"bin": None, **folders}.items():
        os.makedirs(os.path.join(root, d), exist_ok=True)
        if mode is not None:
            os.chmod(os.path.join(root, d), mode)
    shutil.copy(os.path.join(USERLAND, "bin", "busybox"), os.path.join(root, "bin"))
    os.symlink("busybox", os.path.join(root, "bin", "sh"))
    for path, target in (links or {}).items():
        os.symlink(target, os.path.join(root, path))
    if handed:
        for name in os.listdir(handed):
            shutil.copy(os.path.join(handed, name), os.path.join(root, "root"))
    if unpacked:
        with tarfile.open(unpacked) as tar:
            for member in tar.getmembers():
                parts = member.name.split("/", 1)
                if len(parts) == 2 and member.isfile():
                    member.name = parts[1]
                    tar.extract(member, os.path.join(root, "usr", "local"), filter="tar")
    for path, (text, mode) in texts.items():
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
        os.chmod(os.path.join(root, path), mode)


def make_disk(disk, tree, folders):
    """An ext2 image at disk holding the empty folders, made afresh from
    the tree folder tree."""
    if os.path.exists(tree):
        shutil.rmtree(tree)
    for folder in folders:
        os.makedirs(os.path.join(tree, folder))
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
