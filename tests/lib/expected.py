# SPDX-License-Identifier: MIT
"""The expected texts of tests/expected, with their placeholders filled,
and the messages that several suites expect, under their names.

tests/expected/README tells what each file holds and which placeholders
it has.
"""

import os
import re

FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "expected")
PLACEHOLDER = re.compile(r"@([A-Z]+)@")


def project_version():
    """The version as ctest hands it down, or, run by hand, from its home:
    project() in CMakeLists.txt."""
    if os.environ.get("SDRAMTUNE_VERSION"):
        return os.environ["SDRAMTUNE_VERSION"]
    with open(os.path.join(os.path.dirname(FOLDER), "..", "CMakeLists.txt")) as f:
        m = re.search(r"^project\(sdramtune VERSION ([0-9.]+)", f.read(), re.M)
    if not m:
        raise ValueError("CMakeLists.txt: no project(sdramtune VERSION ...)")
    return m.group(1)


def text(name, **fill):
    """The text of tests/expected/NAME, each @KEY@ replaced by fill[KEY]."""
    path = os.path.join(FOLDER, name)
    with open(path) as f:
        raw = f.read()
    unknown = set(fill) - set(PLACEHOLDER.findall(raw))
    if unknown:
        raise ValueError(f"{path} has no placeholder {', '.join(sorted(unknown))}")

    def filled(m):
        if m.group(1) not in fill:
            raise ValueError(f"{path}: @{m.group(1)}@ left unfilled")
        return str(fill[m.group(1)])

    return PLACEHOLDER.sub(filled, raw)


def shown(registers, **values):
    """The --show line of tests/expected/show-REGISTERS, without its newline,
    with the options named (trcd=2, cpuclk=266) given those values: a timing
    takes its place, the clock comes last."""
    words = text("show-" + registers).rstrip("\n").split(" ")
    clock = values.pop("cpuclk", None)
    for option, value in values.items():
        words[words.index("--" + option) + 1] = str(value)
    if clock is not None:
        words += ["--cpuclk", str(clock)]
    return " ".join(words)


NAME = "sdramtune"
WARNING = text("warning")
UPDATED = text("updated")
# The version's home is CMake's project(), which ctest passes down.
VERSION = text("version", VERSION=project_version())
HELP = text("help")


def usage(program):
    return text("usage", PROGRAM=program)


USAGE = usage(NAME)


def rejected(option, value):
    return text("rejected", OPTION=option, VALUE=value)


def clock_set(mhz):
    return text("clock-set", MHZ=mhz)


def open_error(error):
    return text("open-error", ERROR=error)


def mmap_error(error):
    return text("mmap-error", ERROR=error)


def write_error(error):
    """The line that says a line of the run was lost, and why."""
    return text("write-error", ERROR=error)


NO_DEVICE = open_error("No such file or directory")
NOT_MAPPABLE = mmap_error("No such device")
