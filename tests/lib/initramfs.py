# SPDX-License-Identifier: MIT
"""The guests' initramfs: gen_init_cpio's archive lists, and the archive.

The guest's /dev/mem is its own, an entry of the archive's list, never a
node on this machine; pack() reads the archive back and refuses to boot one
whose /dev/mem is not the node asked for. A node is (MAJOR, MINOR), a
character device, or (MAJOR, MINOR, "b"), a block device.
"""

import os
import stat
import subprocess
import sys

# The guest's /dev/mem: path, mode and the character device's numbers.
DEVMEM = ("/dev/mem", 0o600, 1, 1)
# The file type bits of a newc entry's mode, by gen_init_cpio's letter.
NODE_TYPES = {"c": 0o020000, "b": 0o060000}


def node_kind(devmem):
    """The letter of a node, "c" or "b", and its numbers."""
    major, minor, *kind = devmem
    return (kind[0] if kind else "c"), major, minor


def pack(who, kernel, work, lines, devmem=(1, 1)):
    """gen_init_cpio's archive of the list `lines`, which must give the guest
    its own /dev/mem node `devmem`. Returns the archive's path."""
    listing = os.path.join(work, "initramfs.list")
    with open(listing, "w") as f:
        f.write("\n".join(lines) + "\n")
    archive = os.path.join(work, "initramfs.cpio")
    with open(archive, "wb") as f:
        subprocess.run([os.path.join(kernel, "gen_init_cpio"), listing], stdout=f, check=True)
    # The guest's own node, and nothing else by that name: check what the kernel gets.
    path, mode, _, _ = DEVMEM
    kind, major, minor = node_kind(devmem)
    got = cpio_entries(archive).get(path)
    if got != (NODE_TYPES[kind] | mode, major, minor):
        sys.exit(f"{who}: refusing to boot: the initramfs lacks its {path} node (got {got})")
    return archive


def with_init(who, kernel, work, files, devmem=(1, 1)):
    """The archive of the test init's guests: files (guest path -> host
    path, each a program) and the devices the init uses, with /dev/mem the
    node `devmem`. Returns the archive's path."""
    path, mode, _, _ = DEVMEM
    kind, major, minor = node_kind(devmem)
    return pack(who, kernel, work, [
        "dir /dev 0755 0 0",
        "nod /dev/console 0600 0 0 c 5 1",
        f"nod {path} {mode:04o} 0 0 {kind} {major} {minor}",
        "nod /dev/full 0666 0 0 c 1 7",
        "nod /dev/ttyAMA0 0600 0 0 c 204 64",  # the console, and virt's result port
        "nod /dev/ttyAMA1 0600 0 0 c 204 65",  # the result port
        "dir /proc 0755 0 0",
        "dir /sbin 0755 0 0",
        "dir /tmp 1777 0 0",
    ] + [f"file {guest} {host} 0755 0 0" for guest, host in files.items()], devmem)


def tree_list(root, owner=lambda guest: "0 0"):
    """gen_init_cpio's lines for the tree at root, folders owned by owner(guest path)."""
    lines = []
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            host = os.path.join(top, name)
            guest = "/" + os.path.relpath(host, root)
            st = os.lstat(host)
            mode = f"{st.st_mode & 0o7777:04o}"
            if os.path.islink(host):
                lines.append(f"slink {guest} {os.readlink(host)} 0777 0 0")
            elif stat.S_ISFIFO(st.st_mode):
                lines.append(f"pipe {guest} {mode} 0 0")
            elif os.path.isdir(host):
                lines.append(f"dir {guest} {mode} {owner(guest)}")
            else:
                lines.append(f"file {guest} {host} {mode} 0 0")
    return lines


def devices(port):
    """The devices of a guest with a userland, its own /dev/mem among them,
    and its result port."""
    node, mode, major, minor = DEVMEM
    return ["nod /dev/console 0600 0 0 c 5 1", f"nod {port}",
            f"nod {node} {mode:04o} 0 0 c {major} {minor}",
            "nod /dev/null 0666 0 0 c 1 3", "nod /dev/zero 0666 0 0 c 1 5"]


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
