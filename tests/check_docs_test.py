# SPDX-License-Identifier: MIT
"""sdramtune-check's man page and README's section on it, held to the binary.

  python3 -m tests check-docs --build DIR [unittest's arguments]

  page      the configured page renders under man --warnings and groff -ww
            without a warning, every line within 80 columns, with its
            sections
  options   every option that --help lists is described in the page's
            OPTIONS, named in its SYNOPSIS and has a row in README's table;
            every option word that the SYNOPSIS, the EXAMPLES and README's
            section give the check is one that --help lists
  patterns  the page's PATTERNS and README's table name the patterns that
            the binary runs, in its order, as its progress on a terminal
            shows them
  summary   each summary line of the docs has the form that the binary
            prints, its numbers aside: for a whole run and for a run that
            --seconds ended
  messages  each line that the binary prints on standard error for a
            refusal, a refused lock or a lost line is one that the page's
            DIAGNOSTICS give, its placeholders standing for any text

One part alone: its method's name after the options (CheckDocs.test_patterns).
"""

import contextlib
import os
import pty
import re
import resource
import subprocess
import shutil
import sys
import tempfile
import unittest

import simboard
from tests.lib import man_pages, readme, suite

README = os.path.join(simboard.ROOT, "README.md")
SECTION = "## Check the memory"
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "PATTERNS", "OUTPUT", "EXIT STATUS",
            "DIAGNOSTICS", "EXAMPLES", "SEE ALSO"]
# The smallest size the check takes, documented: a run of it is short.
SMALL = "64K"
SUMMARY = re.compile(r"\b(?:passed|failed): \d+ KiB, [^`\n]*?\d+ errors?\b")
NOBODY = 65534


def run(args, **kwargs):
    return subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=120,
                          **kwargs)


def help_options():
    """option -> its value's name ('' for none), as --help lists them:
    '  --size SIZE   bytes ...' and '  --help        print this help'."""
    proc = run(["--help"])
    rows = re.findall(r"^  (--[a-z]+)(?: ([A-Z]+))?  ", proc.stdout, re.M)
    if proc.returncode != 0 or not rows:
        raise AssertionError(f"sdramtune-check --help lists no options: {proc!r}")
    return dict(rows)


def rendered():
    return man_pages.render(PAGE).stdout


def readme_section():
    return readme.readme_section(README, SECTION)


def readme_code(section):
    """Each code line and each inline code span of a README section."""
    code = [line for line in section.splitlines() if line.startswith("    ")]
    code += [m.replace("\n", " ") for m in re.findall(r"`([^`]+)`", section)]
    return code


def check_words(code):
    """The option words that code gives the check: after each sdramtune-check
    up to the end of its command, or all of a snippet that starts with an
    option."""
    code = re.sub(r"\s#.*$", "", code)
    tokens = code.split()
    if tokens and tokens[0].startswith("--"):
        return [re.match(r"--[a-z]+", t).group(0) for t in tokens if re.match(r"--[a-z]", t)]
    words, inside = [], False
    for token in tokens:
        if token.strip("\"'").endswith("sdramtune-check"):
            inside = True
        elif token in ("||", "&&", "|", ";"):
            inside = False
        elif inside:
            m = re.match(r"--[a-z]+", token)
            if m:
                words.append(m.group(0))
            inside = not token.endswith(('"', "'"))
    return words


def progress_patterns():
    """The patterns of a small run, in the order its progress names them, on
    a terminal as standard error."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen([BINARY, "--size", SMALL], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # EIO: the terminal's last writer has gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    proc.communicate(timeout=120)
    names = []
    for piece in shown.decode().split("\r"):
        words = piece.split()
        if words and words[0] not in names:
            names.append(words[0])
    return names


def roff_arguments(line):
    """The arguments of a macro line, as roff reads them: blanks split them,
    double quotes group them, and "" inside quotes is one quote."""
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(line):
        c = line[i]
        if quoted and c == '"' and line[i + 1:i + 2] == '"':
            current += '"'
            i += 1
        elif c == '"' and (quoted or not current):
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or current:
                args.append(current)
            current, started = "", False
        else:
            current += c
        i += 1
    if started or current:
        args.append(current)
    return args


def unescape(text):
    return (text.replace("\\%", "").replace("\\-", "-").replace("\\(dq", '"')
            .replace("\\~", " "))


def diagnostics():
    """(the entry's text, a pattern for it) for each tag of the page's
    DIAGNOSTICS: bold text as it stands, each italic part any text."""
    with open(PAGE) as f:
        source = f.read()
    body = source[source.index(".SH DIAGNOSTICS"):]
    body = body[:body.index("\n.SH ", 1)]
    entries = []
    lines = body.splitlines()
    for before, line in zip(lines, lines[1:]):
        if before not in (".TP", ".TQ"):
            continue
        macro, _, rest = line.partition(" ")
        parts = [unescape(a) for a in roff_arguments(rest)]
        if macro == ".B":
            parts = [" ".join(parts)]
        elif macro != ".BI":
            continue
        pattern = "".join(re.escape(p) if i % 2 == 0 else ".+?" for i, p in enumerate(parts))
        entries.append(("".join(p if i % 2 == 0 else p.upper() for i, p in enumerate(parts)),
                        re.compile(pattern + "$")))
    return entries


def as_nobody_with_a_lock_limit():
    """A user without the privilege to lock more than the limit, 64 KiB."""
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_MEMLOCK, (65536, 65536))


def with_address_space(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


# The runs whose standard error the page explains: (name, arguments,
# status, standard output, what the run starts under).
MESSAGE_RUNS = [
    ("no option", ["--bogus"], 2, os.devnull, None),
    ("a word that is no option", ["64M"], 2, os.devnull, None),
    ("an option without its value", ["--size", SMALL, "--loops"], 2, os.devnull, None),
    ("no size", ["--size", "3x"], 2, os.devnull, None),
    ("a size with a sign", ["--size=+64K"], 2, os.devnull, None),
    ("no loops", ["--loops", "0"], 2, os.devnull, None),
    ("seconds past the range", ["--seconds", "1000001"], 2, os.devnull, None),
    ("less than the least", ["--size", "56K"], 2, os.devnull, None),
    ("more than may be tested", ["--size", "1000000G"], 2, os.devnull, None),
    ("no memory to map", ["--size", "512M"], 2, os.devnull, with_address_space(256 << 20)),
    ("the lock refused", ["--size", "1M"], 0, os.devnull, as_nobody_with_a_lock_limit),
    ("the help on a full disk", ["--help"], 2, "/dev/full", None),
    ("the summary on a full disk", ["--size", SMALL], 3, "/dev/full", None),
]


class CheckDocs(unittest.TestCase):
    """One method per part."""

    def test_page(self):
        warnings = man_pages.render(PAGE, warnings=True).stderr
        warnings += subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", PAGE],
                                   capture_output=True, text=True).stderr
        self.assertEqual(warnings, "", f"{PAGE} renders with warnings")
        text = rendered()
        wide = [line for line in text.splitlines() if len(line) > 80]
        self.assertEqual(wide, [], f"{PAGE}: lines wider than 80 columns (MANWIDTH=80 man -l; "
                                   "a .nf block can start further left, .in -4n)")
        headings = [line for line in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
        self.assertEqual(headings, SECTIONS, f"{PAGE}: its sections")
        self.assertIn("SDRAMTUNE-CHECK(8)", text.splitlines()[0])

    def test_options(self):
        options = help_options()
        text = rendered()
        described = man_pages.section(text, "OPTIONS")
        synopsis = re.findall(r"(?<![\w-])--[a-z]+", man_pages.section(text, "SYNOPSIS"))
        section = readme_section()
        rows = [m for m in re.findall(r"^\| ([^|]*)\|", section, re.M)]
        table = re.findall(r"`(--[a-z]+)", "".join(rows))
        for option, value in options.items():
            with self.subTest(option):
                tag = f"{option} {value}" if value else option
                self.assertTrue(re.search(rf"(?m)^ {{7}}{re.escape(tag)}(?:\s|$)", described),
                                f"{PAGE}: OPTIONS does not describe '{tag}', which --help lists")
                self.assertIn(option, synopsis, f"{PAGE}: the SYNOPSIS lacks {option}")
                self.assertIn(option, table, f"{README}: '{SECTION}' has no row for {option}")
                if value:
                    self.assertIn(f"`{tag}`", section, f"{README}: '{SECTION}' lacks '{tag}'")
        given = [(f"{PAGE}: SYNOPSIS", word) for word in synopsis]
        given += [(f"{PAGE}: EXAMPLES", word) for line in man_pages.section(text, "EXAMPLES").splitlines()
                  for word in check_words(line)]
        given += [(f"{README}: '{SECTION}'", word) for code in readme_code(section)
                  for word in check_words(code)]
        self.assertEqual([(place, word) for place, word in given if word not in options], [],
                         "option words that sdramtune-check --help does not list")
        self.assertTrue(any(place.endswith("EXAMPLES") for place, _ in given),
                        f"{PAGE}: no example gives the check an option")

    def test_patterns(self):
        runs = progress_patterns()
        self.assertEqual(len(runs), 10, f"the progress names {runs}")
        with open(PAGE) as f:
            source = f.read()
        patterns = source[source.index(".SH PATTERNS"):]
        patterns = patterns[:patterns.index("\n.SH ", 1)]
        page = [unescape(name) for name in re.findall(r"^\.TP\n\.B (\S+)$", patterns, re.M)]
        self.assertEqual(page, runs, f"{PAGE}: PATTERNS, against the binary's order")
        readme = re.findall(r"^\| `([a-z-]+)` \|", readme_section(), re.M)
        self.assertEqual(readme, runs, f"{README}: the patterns' table, against the binary's")

    def test_summary(self):
        documented = SUMMARY.findall(" ".join(readme_section().split()))
        documented += SUMMARY.findall(" ".join(man_pages.section(rendered(), "OUTPUT").split()))
        whole = run(["--size", SMALL])
        ended = run(["--size", SMALL, "--loops", "3", "--seconds", "1"])
        self.assertEqual((whole.returncode, whole.stderr), (0, ""))
        self.assertEqual((ended.returncode, ended.stderr), (0, ""))
        self.assertIn("ended at", ended.stdout, "a run of 3 loops took less than 1 s")
        self.assertTrue(any("ended at" in line for line in documented), documented)
        self.assertTrue(any("ended at" not in line for line in documented), documented)
        for line in documented:
            form = re.sub(r"\\ ", " ", re.escape(line))
            form = re.sub(r"^(?:passed|failed)", "(?:passed|failed)", form)
            form = re.sub(r"\d+(?:\\\.\d+)?", lambda m: r"\d+\.\d" if "." in m.group(0) else r"\d+",
                          form)
            form = re.sub(r"\b(loop|error)s?\b", r"\1s?", form)
            printed = (ended if "ended at" in line else whole).stdout.splitlines()[-1]
            with self.subTest(line):
                self.assertRegex(printed, f"^{form}$", "the binary's summary, against the docs'")

    def test_messages(self):
        entries = diagnostics()
        self.assertTrue(entries, f"{PAGE}: no entries in DIAGNOSTICS")
        # A copy that nobody can reach: the build may lie in a folder of mode 0700.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        binary = shutil.copy(BINARY, os.path.join(folder, "sdramtune-check"))
        os.chmod(binary, 0o755)
        for name, args, status, stdout, preexec in MESSAGE_RUNS:
            with self.subTest(name):
                with open(stdout, "w") as out:
                    proc = subprocess.run([binary] + args, stdout=out, stderr=subprocess.PIPE,
                                          text=True, timeout=120, preexec_fn=preexec)
                self.assertEqual(proc.returncode, status, proc.stderr)
                lines = proc.stderr.splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                unexplained = [line for line in lines
                               if not any(p.match(line) for _, p in entries)]
                self.assertEqual(unexplained, [], f"{PAGE}: DIAGNOSTICS has none of these; "
                                                  f"it has {[e for e, _ in entries]}")


BINARY = PAGE = None  # set by main


@contextlib.contextmanager
def setup(opts):
    """The build's check and its configured man page."""
    global BINARY, PAGE
    BINARY, PAGE = opts.build.check, opts.build.man("sdramtune-check")
    yield


def main():
    return suite.main(suite.parser(__doc__), setup=setup)


if __name__ == "__main__":
    sys.exit(main())
