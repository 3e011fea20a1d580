# SPDX-License-Identifier: MIT
"""The option ranges that README and the man page give, as end-to-end cases,
and held, with what each option sets and their order, to the rows that the
binary's --help prints from the option table.

Each documented range is tried at its edges as typed, min - 1, min, max and
max + 1, with --show, so that nothing is written: an accepted value shows in
the line, a rejected one is reported. The docs are the oracle here; the
binary must agree with them, and problems() says which doc differs from the
binary's --help, for which option, and how.
"""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = "README.md"
MAN_PAGE = os.path.join("docs", "sdramtune.8.in")


def read(name):
    with open(os.path.join(ROOT, name)) as f:
        return f.read()


def readme_rows():
    """README's option table, in its order: option -> (min, max, what it sets)."""
    return {m.group(1): (int(m.group(2)), int(m.group(3)), m.group(4))
            for m in re.finditer(r"^\| `(--[a-z]+) X` \| (\d+) to (\d+) \| ([^|]*?) \|$",
                                 read(README), re.M)}


def man_page_rows():
    """The man page's OPTIONS, in their order: option -> (min, max, what it sets)."""
    return {"--" + m.group(1): (int(m.group(3)), int(m.group(4)), m.group(2))
            for m in re.finditer(r'^\.BI \\-\\-([a-z]+) " X"\n([^\n]*?), (\d+) to (\d+)\.$',
                                 read(MAN_PAGE), re.M)}


def help_rows(help_text):
    """The option rows of --help, in their order: '  --name X   min to max  what it sets'."""
    return {m.group(1): (int(m.group(2)), int(m.group(3)), m.group(4))
            for m in re.finditer(r"^  (--[a-z]+) X +(-?\d+) to (-?\d+) +(.*)$", help_text, re.M)}


def help_ranges(help_text):
    return {option: row[:2] for option, row in help_rows(help_text).items()}


def documented_rows():
    return {README: readme_rows(), MAN_PAGE: man_page_rows()}


def documented():
    """Each doc's ranges: option -> (min, max)."""
    return {doc: {option: row[:2] for option, row in rows.items()}
            for doc, rows in documented_rows().items()}


def problems(help_text):
    """Each way a doc's option rows differ from the binary's --help (range,
    what it sets, order), or []."""
    listed = help_rows(help_text)
    if not listed:
        return ["no option ranges found in the binary's --help"]
    found = []
    for doc, rows in documented_rows().items():
        for option, (low, high, sets) in listed.items():
            if option not in rows:
                found.append(f"{doc} gives no range for {option}; the binary's --help: "
                             f"{low} to {high}")
                continue
            if rows[option][:2] != (low, high):
                found.append(f"{doc} gives {option} {rows[option][0]} to {rows[option][1]}; "
                             f"the binary's --help: {low} to {high}")
            if rows[option][2] != sets:
                found.append(f"{doc} says {option} sets '{rows[option][2]}'; the binary's "
                             f"--help: '{sets}'")
        for option in sorted(rows.keys() - listed.keys()):
            found.append(f"{doc} gives {option} {rows[option][0]} to {rows[option][1]}; "
                         f"the binary's --help has no {option}")
        in_both = [o for o in listed if o in rows]
        if [o for o in rows if o in listed] != in_both:
            found.append(f"{doc} lists the options as {' '.join(rows)}; the binary's --help "
                         f"as {' '.join(listed)}")
    return found


def edge_cases(case, rejected, shown_line):
    """shown_line(option, value): the --show line with that value accepted.
    Both docs' ranges are tried; where they differ, problems() tells why the
    cases of one of them fail."""
    ranges = []
    for doc_ranges in documented().values():
        ranges += [r for r in doc_ranges.items() if r not in ranges]
    cases = []
    for option, (low, high) in ranges:
        for value in (low - 1, low, high, high + 1):
            accepted = low <= value <= high
            cases.append(case(["--show", option, str(value)],
                              out=shown_line(option if accepted else None, value) + "\n",
                              err="" if accepted else rejected(option, str(value))))
    return cases
