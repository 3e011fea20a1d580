# SPDX-License-Identifier: MIT
"""A build folder, and where each thing the suites run lies in it.

Every suite takes the same --build DIR. The folder's CMakeCache.txt tells
what kind of build it is and which tools its configure found; the binaries,
the controller plugin, the guests' init and the man pages lie where the
build puts them, and the kernels in the cache that build-kernel fills.
"""

import functools
import os
import re
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Build:
    """The build in folder `path`, read from its CMakeCache.txt."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        cache = os.path.join(self.path, "CMakeCache.txt")
        if not os.path.isfile(cache):
            raise SystemExit(f"--build {path}: not a configured build folder (no CMakeCache.txt)")
        with open(cache) as f:
            self.cache = dict(re.findall(r"^([A-Za-z_][\w-]*):[A-Z]+=(.*)$", f.read(), re.M))

    def flag(self, name):
        """Whether the cache's option `name` is on."""
        return self.cache.get(name, "OFF").upper() in ("ON", "1", "TRUE", "YES")

    @property
    def board(self):
        """A build for the board, whose binaries run under qemu-arm only."""
        return self.flag("SDRAMTUNE_BOARD")

    @property
    def sanitized(self):
        return self.flag("SDRAMTUNE_SANITIZE")

    @property
    def version(self):
        return self.cache["CMAKE_PROJECT_VERSION"]

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    @property
    def tool(self):
        return self.file("sdramtune")

    @property
    def check(self):
        return self.file("sdramtune-check")

    @property
    def plugin(self):
        """The controller plugin, built for this machine's qemu by system-plugin."""
        return self.file("tests", "system", "controller.so")

    @property
    def init(self):
        """The guests' init, a board executable."""
        return self.file("tests", "system", "system-init")

    @property
    def probe(self):
        """The Thumb-state probe that the kernels' test boots as init."""
        return self.file("tests", "system", "system-probe")

    @property
    def dist(self):
        """The release archive that system-release packs for the guests."""
        return self.file("tests", "system", "dist")

    def work(self, name):
        """A folder of this build for a suite's guest trees and logs."""
        return self.file("tests", "system", name)

    def man(self, program):
        return self.file(f"{program}.8")

    def program(self, cache_name, fallback):
        """A tool that the configure found, else `fallback` on PATH."""
        return self.cache.get(cache_name) or shutil.which(fallback) or fallback

    @property
    def qemu_user(self):
        return self.program("SDRAMTUNE_QEMU", "qemu-arm")

    @property
    def qemu_system(self):
        return self.program("SDRAMTUNE_QEMU_SYSTEM", "qemu-system-arm")

    @property
    def objdump(self):
        return self.program("CMAKE_OBJDUMP", "objdump")

    @property
    def readelf(self):
        return self.program("CMAKE_READELF", "readelf")

    @functools.cache
    def kernel(self, variant):
        """The cached kernel folder of `variant`; build-kernel builds it when missing."""
        script = os.path.join(ROOT, "tests", "system", "build-kernel")
        proc = subprocess.run([script, variant], stdout=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise SystemExit(f"no {variant} kernel: build-kernel ended {proc.returncode}")
        return proc.stdout.strip().splitlines()[-1]
