# SPDX-License-Identifier: MIT
"""The state suite's rig: a staged install's init script and search with
the test's paths, on a stand-in tool that answers --help as the built tool
does, keeps the registers as words in a file and prints them for --show,
so that nothing needs a board; and a root-only secret that nothing the
scripts do may copy.
"""

import os
import subprocess

from tests.lib.boot_files import write_plan
from tests.lib.installed import INSTALLED, staged_paths, test_copy, write_script
from tests.lib.registers import SHOWN_7567

# The stand-in tool, which notes each writing run's words in {calls}.
STUB_TOOL = """\
#!/bin/sh
regs=$(cat {regs} 2>/dev/null || echo "{shown}")
case $1 in
--help) exec {real} --help ;;
--show)
    shift
    echo "$regs $*" | awk '{{ for (i = 1; i < NF; i += 2) if ($i != "--cpuclk") {{
        if (!($i in v)) o[++n] = $i; v[$i] = $(i + 1) }}
        for (j = 1; j <= n; j++) printf "%s%s %s", (j > 1 ? " " : ""), o[j], v[o[j]]; print "" }}'
    ;;
*)
    echo "$*" >>{calls}
    new=$("$0" --show "$@")
    echo "$new" >{regs}
    ;;
esac
"""
SECRET = "root's alone\n"


class Rig:
    """The init script and search of the staged install under `prefix`,
    their paths in tmp, on the stand-in tool."""

    def __init__(self, prefix, tmp):
        self.tmp = tmp
        paths = staged_paths(prefix, tmp)
        self.config, self.state = paths["CONFIG"], paths["STATE"]
        os.makedirs(os.path.dirname(self.config))
        self.calls = os.path.join(tmp, "calls")
        self.mark = os.path.join(tmp, "ran")
        tool = os.path.join(tmp, "sdramtune")
        write_script(tool, STUB_TOOL.format(regs=os.path.join(tmp, "regs"), shown=SHOWN_7567,
                                            real=paths["TOOL"], calls=self.calls))
        paths["TOOL"] = tool
        self.search = paths["SEARCH"] = os.path.join(tmp, "sdramtune-search")
        self.init = os.path.join(tmp, "sdramtune.init")
        installed = dict(INSTALLED, CHECK=INSTALLED["TOOL"] + "-check")
        test_copy(os.path.join(prefix, "sbin", "sdramtune-search"), self.search,
                  dict({k: paths[k] for k in ("CONFIG", "TOOL", "STATE", "FUNCTIONS")},
                       CHECK=os.path.join(tmp, "no-check")), installed)
        test_copy(os.path.join(prefix, "etc", "init.d", "sdramtune"), self.init, paths,
                  installed)
        self.secret = os.path.join(tmp, "secret")
        with open(self.secret, "w") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)

    def run(self, command, **kwargs):
        proc = subprocess.run(command, cwd=self.tmp, capture_output=True, text=True, timeout=120,
                              **kwargs)
        return proc.returncode, proc.stdout, proc.stderr

    def plan(self, folder, check, unattended="yes"):
        """A plan as a search writes it, for the field trcd from the registers."""
        write_plan(folder, check, unattended)

    def leaks(self):
        """The files under tmp, links apart, that hold the secret but the secret itself."""
        found = []
        for top, _, files in os.walk(self.tmp):
            for name in files:
                path = os.path.join(top, name)
                if path == self.secret or not os.path.isfile(path) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    if SECRET.encode() in f.read():
                        found.append(path)
        return found
