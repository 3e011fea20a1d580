# SPDX-License-Identifier: MIT
"""The rows of tests/runs.txt, the runs that the unit and the e2e tests both
check; the file's head tells its format."""

import os

from simboard import REG0, REG1
from tests.lib import expected

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "runs.txt")
KINDS = ("usage", "words", "show", "write", "failure")
KEYS = ("program", "args", "seed", "out", "err", "stores", "polls", "device")


def text(terms, program):
    """The text that a field's terms name, as tests/runs.txt defines them."""
    result = ""
    for term in filter(None, (t.strip() for t in terms.split(" + "))):
        name, *words = term.split(" ")
        if name.startswith("show-"):
            values = dict(zip((w.removeprefix("--") for w in words[::2]), words[1::2]))
            result += expected.shown(name.removeprefix("show-"), **values) + "\n"
            continue
        fill = dict(w.split("=", 1) for w in words)
        if name == "usage":
            fill["PROGRAM"] = program
        if name == "version":
            fill["VERSION"] = expected.project_version()
        result += expected.text(name, **fill)
    return result


def rows():
    """Each row: kind, name, program, args, seed (offset -> value), out, err,
    stores ([(offset, value)]), polls and device."""
    found, row = [], None
    with open(PATH) as f:
        for number, line in enumerate(f, 1):
            where = f"{PATH}:{number}"
            if not line.strip() or line.startswith("#"):
                continue
            if not line[0].isspace():
                kind, name = line.split()
                if kind not in KINDS:
                    raise ValueError(f"{where}: unknown kind {kind}")
                row = {"kind": kind, "name": name, "where": where}
                found.append(row)
                continue
            key, _, value = line.strip().partition(": ")
            if row is None or key not in KEYS or key in row:
                raise ValueError(f"{where}: {key!r} is not a field of this row")
            row[key] = value.strip()
    return [finished(r) for r in found]


def finished(raw):
    program = raw.get("program", "sdramtune")
    reg0, reg1 = (int(v, 16) for v in raw.get("seed", "1234 7567").split())
    stores = [(int(o, 16), int(v, 16)) for o, v in
              (s.split("=") for s in raw.get("stores", "").split())]
    return {"kind": raw["kind"], "name": raw["name"], "program": program,
            "args": raw.get("args", "").split(), "seed": {REG0: reg0, REG1: reg1},
            "out": text(raw.get("out", ""), program), "err": text(raw.get("err", ""), program),
            "stores": stores, "polls": int(raw.get("polls", "1")),
            "device": raw.get("device", "file")}
