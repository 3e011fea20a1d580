# SPDX-License-Identifier: MIT
"""The man pages as a reader sees them: rendered by man in 80 columns."""

import os
import re
import subprocess


def render(page, warnings=False):
    """man -l of the page file in 80 columns, a finished run with text
    streams; with `warnings`, man --warnings, whose stderr holds them."""
    return subprocess.run(["man"] + (["--warnings"] if warnings else []) + ["-l", page],
                          capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))


def section(text, name):
    """A section of a rendered page, its heading excluded."""
    m = re.search(rf"^{name}\n(.*?)(?=^[A-Z][A-Z ]+$)", text, re.M | re.S)
    return m.group(1) if m else ""
