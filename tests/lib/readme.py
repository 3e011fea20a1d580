# SPDX-License-Identifier: MIT
"""README's example blocks, which the suites run as a user would type them."""

import re
import sys


def readme_blocks(readme, section):
    """The example blocks of one of README's sections, each a list of lines."""
    with open(readme) as f:
        text = f.read()
    m = re.search(rf"^## {re.escape(section)}\n(.*?)^## ", text, re.M | re.S)
    if not m:
        sys.exit(f"README.md has no section '{section}'")
    return [[line[4:] for line in b.splitlines()]
            for b in re.findall(r"((?:^    \S.*\n)+)", m.group(1), re.M)]


def readme_recipe(readme):
    """The command lines of README's save/change/check/restore example."""
    blocks = readme_blocks(readme, "Save, change, check, restore")
    if not blocks:
        sys.exit("README's recipe has no example block")
    return blocks[0]


def readme_section(readme, heading):
    """One of README's sections, from its heading ("## Check the memory")
    to the next."""
    with open(readme) as f:
        text = f.read()
    if heading not in text:
        raise AssertionError(f"{readme} has no section '{heading}'")
    section = text[text.index(heading):]
    return section[:section.find("\n## ", 1)]
