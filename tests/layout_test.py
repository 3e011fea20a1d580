# SPDX-License-Identifier: MIT
"""HACKING.md's layout table against the tree: every folder that git tracks
has a row, and every file is named in its folder's row, by its name or by
a pattern in backquotes (`expected.*`, `seed-*`).

  python3 -m tests hacking-layout --build DIR [unittest's arguments]
"""

import fnmatch
import os
import re
import subprocess
import sys
import unittest

import simboard
from tests.lib import suite

HACKING = os.path.join(simboard.ROOT, "HACKING.md")
ROW = re.compile(r"^\| `([^`]*)/` \|(.*)\|$")


def layout_rows():
    """Each row of the layout table: folder ('.' for the top) -> its names."""
    with open(HACKING) as f:
        text = f.read()
    section = text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1) or "."] = [w for w in re.findall(r"`([^`]*)`", m.group(2))
                                       if "/" not in w]
    return rows


def tracked():
    """The tracked files, folder -> names."""
    listing = subprocess.run(["git", "ls-files"], cwd=simboard.ROOT, capture_output=True,
                             text=True, check=True).stdout.split("\n")
    folders = {}
    for path in filter(None, listing):
        folders.setdefault(os.path.dirname(path) or ".", []).append(os.path.basename(path))
    return folders


class LayoutTest(unittest.TestCase):
    def test_every_folder_has_a_row(self):
        rows = layout_rows()
        self.assertTrue(rows, f"{HACKING}: no layout rows such as | `src/app/` | ... |")
        missing = sorted(tracked().keys() - rows.keys())
        self.assertEqual(missing, [], f"{HACKING}: add a layout row for each of these folders")
        gone = sorted(rows.keys() - tracked().keys())
        self.assertEqual(gone, [], f"{HACKING}: layout rows for folders that are gone")

    def test_every_file_is_named_in_its_folders_row(self):
        rows = layout_rows()
        unnamed = [os.path.join(folder, name) for folder, names in sorted(tracked().items())
                   for name in sorted(names)
                   if not any(fnmatch.fnmatchcase(name, word) for word in rows.get(folder, []))]
        self.assertEqual(unnamed, [], f"{HACKING}: name these files in their folders' rows")


def main():
    return suite.main(suite.parser(__doc__))


if __name__ == "__main__":
    sys.exit(main())
