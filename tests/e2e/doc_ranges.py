# SPDX-License-Identifier: MIT
"""The option ranges that README and the man page give, as end-to-end cases.

Each documented range is tried at its edges as typed, min - 1, min, max and
max + 1, with --show, so that nothing is written: an accepted value shows in
the line, a rejected one is reported. The docs are the oracle here; the
binary must agree with them, and they with each other.
"""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")
MAN_PAGE = os.path.join(ROOT, "docs", "sdramtune.8.in")


def readme_ranges():
    with open(README) as f:
        return {m.group(1): (int(m.group(2)), int(m.group(3)))
                for m in re.finditer(r"^\| `(--[a-z]+) X` \| (\d+) to (\d+) \|", f.read(), re.M)}


def man_page_ranges():
    with open(MAN_PAGE) as f:
        return {"--" + m.group(1): (int(m.group(2)), int(m.group(3)))
                for m in re.finditer(r'^\.BI \\-\\-([a-z]+) " X"\n[^\n]*?(\d+) to (\d+)\.$',
                                     f.read(), re.M)}


def edge_cases(case, rejected, shown_line):
    """shown_line(option, value): the --show line with that value accepted."""
    readme, man = readme_ranges(), man_page_ranges()
    if len(readme) != 9 or readme != man:
        raise SystemExit(f"doc_ranges: README's ranges {readme} and the man page's {man} differ")
    cases = []
    for option, (low, high) in readme.items():
        for value in (low - 1, low, high, high + 1):
            accepted = low <= value <= high
            cases.append(case(["--show", option, str(value)],
                              out=shown_line(option if accepted else None, value) + "\n",
                              err="" if accepted else rejected(option, str(value))))
    return cases
