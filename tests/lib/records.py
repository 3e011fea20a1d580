# SPDX-License-Identifier: MIT
"""The test init's runs (init.c): the case list it reads, the records it writes.

The init reads /cases, a run a line: its name, its flags (as init.c lists
them: 'u' runs as uid and gid 1000, 'c' with stderr closed, ...) and its
arguments, tab-separated. It writes a record per run to its result port
(`case NAME STATUS STDOUT STDERR`, the texts escaped), notes (`note NAME KEY
NUMBER`: the run's milliseconds of guest time, where a signal went), its
errors, and `end` once it is done.
"""

import os
import sys


def case_list(who, work, runs):
    """The init's /cases in work for runs, each (name, flags, arguments);
    returns its path."""
    path = os.path.join(work, "cases")
    with open(path, "w") as f:
        for name, flags, args in runs:
            if any("\t" in a or "\n" in a for a in args):
                sys.exit(f"{who}: case {name}: arguments cannot hold tabs or newlines")
            f.write("\t".join([name, flags or "-"] + list(args)) + "\n")
    return path


def unescape(s):
    out, i = bytearray(), 0
    while i < len(s):
        if s[i] == "\\" and s[i + 1:i + 2] == "x":
            out.append(int(s[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(ord(s[i]))
            i += 1
    return out.decode("utf-8", "replace")


def parse_records(results):
    """The runs' records by name ({status, out, err, notes}), and the init's
    errors."""
    records, notes, errors, ended = {}, {}, [], False
    for line in results.splitlines():
        fields = line.split("\t")
        if fields[0] == "case":
            if len(fields) != 5:
                errors.append(f"malformed record: {line!r}")
                continue
            records[fields[1]] = {"status": fields[2], "out": unescape(fields[3]),
                                  "err": unescape(fields[4])}
        elif fields[0] == "note":
            if len(fields) != 4 or not fields[3].lstrip("-").isdigit():
                errors.append(f"malformed note: {line!r}")
                continue
            notes.setdefault(fields[1], {})[fields[2]] = int(fields[3])
        elif line.startswith("error"):
            errors.append(line)
        elif line == "end":
            ended = True
    for name, record in records.items():
        record["notes"] = notes.get(name, {})
    if not ended:
        errors.append("the init did not finish its cases")
    return records, errors
