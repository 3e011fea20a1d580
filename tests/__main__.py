# SPDX-License-Identifier: MIT
"""The one way to run a test: python3 -m tests [SUITE [TEST...] --build DIR].

Without a suite it lists the suites. With one it runs that suite on the
build in DIR, whole or the tests named after it: a unittest suite takes
unittest's names (Class.test_name) and -k PATTERN, a GoogleTest suite
GoogleTest's names (Suite.Case, with * for any). --cpu CORE picks the
emulated core for a board build's runs under qemu-arm. ctest runs every
suite through here, so a line of its log can be run again as it stands.
"""

import os
import subprocess
import sys

from tests.lib.build import ROOT, Build

# A suite is a unittest module, a GoogleTest binary of the build or a shell
# script; a script's words come from the build.
PYTHON, GTEST, SHELL = "python", "gtest", "shell"

SUITES = {
    # The tool on the simulated board.
    "e2e": (PYTHON, "tests.e2e.run_cases", "the case table, against the real binary"),
    "e2e-streams": (PYTHON, "tests.e2e.streams_test", "closed and full standard streams"),
    "e2e-faults": (PYTHON, "tests.e2e.faults_test",
                   "lost lines, nodes that are not memory, locks, signals amid the stores"),
    "e2e-unprivileged": (SHELL, lambda b: ["bash", "tests/e2e/privilege_test.sh", b.tool],
                         "a user without the right to the registers"),
    "docs": (PYTHON, "tests.e2e.docs_test", "README's and the man page's examples and ranges"),
    "unit": (GTEST, "tests/unit-tests", "the tool's core against the fake board"),
    # The memory check.
    "check-cli": (PYTHON, "tests.check.cli_test", "sdramtune-check as a user runs it"),
    "check-docs": (PYTHON, "tests.check_docs_test", "the check's man page and README section"),
    "check-unit": (GTEST, "tests/check-unit-tests", "the check's patterns on a fake memory"),
    "check-completion": (SHELL, lambda b: ["bash", "tests/check_completion_test.sh",
                                           "board/bash-completion/sdramtune-check", b.check],
                         "the check's bash completion"),
    # Documents, install and release.
    "bash-completion": (SHELL, lambda b: ["bash", "tests/completion_test.sh",
                                          "board/bash-completion/sdramtune", b.tool,
                                          "tests/expected/help"],
                        "the tool's bash completion"),
    "man-page": (SHELL, lambda b: ["bash", "tests/man_test.sh", b.man("sdramtune"), b.version,
                                   "tests/expected/help"],
                 "the tool's man page against its help"),
    "refusal-docs": (SHELL, lambda b: ["bash", "tests/refusal_docs_test.sh", "README.md",
                                       b.man("sdramtune"), "src/hw/window.cpp"],
                     "the window's refusals as the docs give them"),
    "staged-install": (SHELL, lambda b: ["bash", "tests/install_test.sh", b.path]
                       + (["board"] if b.board else []),
                       "what cmake --install puts where"),
    "runtime-deps": (SHELL, lambda b: ["bash", "tests/runtime_deps_test.sh", b.tool],
                     "the libraries the host build needs"),
    "hacking-layout": (PYTHON, "tests.layout_test", "HACKING's layout table against the tree"),
    "release-pack": (SHELL, lambda b: ["bash", "tests/release_pack_test.sh", b.path],
                     "scripts/release --pack and README's uninstall"),
    "reproducible": (SHELL, lambda b: ["bash", "tests/reproducible_test.sh"],
                     "the release archive built twice, the same bytes"),
    "generator": (SHELL, lambda b: ["bash", "tests/generator_test.sh", "Ninja",
                                    b.path + "-ninja", b.path],
                  "the board binary from another generator, the same bits"),
    "fuzz-args": (SHELL, lambda b: ["env", "ASAN_OPTIONS=detect_leaks=1", "bash",
                                    "tests/fuzz/run_fuzz.sh", b.file("tests", "fuzz", "fuzz-args"),
                                    "tests/fuzz/corpus", b.cache.get("SDRAMTUNE_FUZZ_SECONDS", "10"),
                                    "tests/expected/help",
                                    b.file("tests", "fuzz", "fuzz-artifacts")],
                  "the argument scan under libFuzzer (the fuzz build)"),
    # The try-outs on a PC.
    "try-script": (SHELL, lambda b: ["bash", "tests/try_test.sh", "scripts/try"],
                   "scripts/try's words and statuses"),
    "try-ends-cleanly": (PYTHON, "tests.try_ends_test", "scripts/try stopped at any point"),
    "try-board": (PYTHON, "tests.try_board_test", "README's walk-through on scripts/try"),
    "try-search": (PYTHON, "tests.try_search_test", "a whole search through scripts/try-search"),
    # The board's scripts.
    "init-script": (PYTHON, "tests.boot.init_script_test", "the installed init script"),
    "systemd-unit": (SHELL, lambda b: ["bash", "tests/boot/systemd_unit_test.sh", b.path],
                     "the installed systemd unit"),
    "search": (PYTHON, "tests.boot.search_test", "the search on a board with chips"),
    "search-flow": (PYTHON, "tests.boot.search_flow_test",
                    "the check's first run, --timeout, the margin, progress, --dry-run"),
    "search-control": (PYTHON, "tests.boot.search_control_test",
                       "--status, --stop, --undo, a hang-up and the messages"),
    "state": (PYTHON, "tests.boot.state_test", "the state folder's gate and the search's lock"),
    "board-scripts-posix": (SHELL, lambda b: ["shellcheck", "--shell=sh", "-x",
                                              "board/init.d/sdramtune.in",
                                              "board/sdramtune-search.in",
                                              "board/sdramtune-functions.sh"],
                            "the board's scripts as plain POSIX sh"),
    # The board binaries as shipped.
    "board": (PYTHON, "tests.board.board_checks",
              "instructions, system calls, the poll and sizes of the board binaries"),
    "board-stack": (SHELL, lambda b: [
        "cmake", f"-DREADELF={b.readelf}",
        "-DELF=" + ";".join([b.tool, b.tool + ".unstripped", b.check, b.check + ".unstripped",
                             b.init, b.probe]),
        "-P", "cmake/check-stack.cmake"], "no board executable with an executable stack"),
    # Real kernels under qemu-system-arm.
    "system": (PYTHON, "tests.system.run", "the board binary on real ARM kernels"),
    "system-check": (PYTHON, "tests.system.check", "sdramtune-check against the chips' faults"),
    "system-busybox": (PYTHON, "tests.system.busybox",
                       "the release on a busybox guest: the boot, README's recipe"),
    "system-search": (PYTHON, "tests.system.search", "README's search over restarts"),
}


def usage():
    width = max(len(name) for name in SUITES)
    lines = [__doc__.splitlines()[0], "", "suites:"]
    lines += [f"  {name:<{width}}  {about}" for name, (_, _, about) in SUITES.items()]
    return "\n".join(lines)


def main(argv):
    if not argv or argv[0] in ("-h", "--help", "--list"):
        print(usage())
        return 0
    name, rest = argv[0], list(argv[1:])
    if name not in SUITES:
        print(f"python3 -m tests: no suite {name}\n\n{usage()}", file=sys.stderr)
        return 2
    kind, target, _ = SUITES[name]
    cpu = take(rest, "--cpu")
    if cpu:
        os.environ["QEMU_CPU"] = cpu
    build_dir = take(rest, "--build", keep=kind == PYTHON)
    build = Build(build_dir) if build_dir else None
    if build:
        os.environ.setdefault("SDRAMTUNE_VERSION", build.version)
    if kind == PYTHON:
        command = [sys.executable, "-m", target] + rest
    elif build is None:
        print(f"python3 -m tests {name}: needs --build DIR", file=sys.stderr)
        return 2
    elif kind == GTEST:
        command = [build.file(target)]
        if build.board:
            command = [build.qemu_user] + command
        selection = [f"--gtest_filter={':'.join(rest)}"] if rest else []
        # GoogleTest passes a filter that matches nothing; a misspelt name must not.
        if rest and not gtest_selects(command + selection):
            print(f"python3 -m tests {name}: no test is named {' or '.join(rest)}", file=sys.stderr)
            return 1
        command += ["--gtest_brief=1"] + selection
    else:
        if rest:
            print(f"python3 -m tests {name}: a shell suite runs whole", file=sys.stderr)
            return 2
        command = target(build)
    return subprocess.run(command, cwd=ROOT).returncode


def gtest_selects(command):
    """Whether a GoogleTest command line's filter selects any test."""
    listing = subprocess.run(command + ["--gtest_list_tests"], stdout=subprocess.PIPE, text=True)
    return any(line.startswith("  ") for line in listing.stdout.splitlines())


def take(argv, name, keep=False):
    """The value of `name VALUE` or `name=VALUE` in argv, or None; the words
    are removed from argv unless `keep`."""
    for i, word in enumerate(argv):
        if word == name and i + 1 < len(argv):
            value = argv[i + 1]
            if not keep:
                del argv[i:i + 2]
            return value
        if word.startswith(name + "="):
            if not keep:
                del argv[i]
            return word.split("=", 1)[1]
    return None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
