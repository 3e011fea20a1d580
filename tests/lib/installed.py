# SPDX-License-Identifier: MIT
"""A build staged as an install under the prefix /usr/local, and test copies
of its board scripts whose paths are the test's own: the scripts read
nothing from their environment. Also the one writer of the scripts that
stand in for a program in a test.
"""

import os
import subprocess
import sys

PREFIX = "/usr/local"
NOBODY = 65534

# The paths that the board scripts name at their tops, as installed.
INSTALLED = {"CONFIG": "/etc/sdramtune", "TOOL": f"{PREFIX}/sbin/sdramtune",
             "STATE": "/var/lib/sdramtune", "SEARCH": f"{PREFIX}/sbin/sdramtune-search",
             "FUNCTIONS": f"{PREFIX}/share/sdramtune/functions.sh"}


def stage_install(build, stage):
    """cmake --install of `build` into the folder `stage`; returns the
    prefix's folder in it."""
    subprocess.run(["cmake", "--install", build, "--prefix", PREFIX], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, DESTDIR=stage))
    return stage + PREFIX


def staged_paths(prefix, tmp):
    """The test's own for each of INSTALLED: the staged install's files, and
    CONFIG and STATE under tmp."""
    return {"CONFIG": os.path.join(tmp, "etc", "sdramtune"),
            "TOOL": os.path.join(prefix, "sbin", "sdramtune"),
            "STATE": os.path.join(tmp, "state"),
            "SEARCH": os.path.join(prefix, "sbin", "sdramtune-search"),
            "FUNCTIONS": os.path.join(prefix, "share", "sdramtune", "functions.sh")}


def test_copy(installed, copy, paths, installed_paths=None):
    """The installed script with its paths replaced, each exactly once:
    paths maps each top assignment's name to the test's path, in place of
    the installed one (INSTALLED's, or installed_paths')."""
    with open(installed) as f:
        lines = f.read().split("\n")
    installed_paths = installed_paths or INSTALLED
    wanted = {f"{name}={installed_paths[name]}": f"{name}={path}" for name, path in paths.items()}
    for line, replacement in wanted.items():
        if lines.count(line) != 1:
            sys.exit(f"{installed}: the installed script lacks the line {line!r}")
        lines[lines.index(line)] = replacement
    write_script(copy, "\n".join(lines))


def write_script(path, text):
    """Writes text as the script at path, closed and executable before it
    returns: a script still open for writing cannot be run."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
