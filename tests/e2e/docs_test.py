# SPDX-License-Identifier: MIT
"""README's and the man page's examples, held to the binary they describe.

  options   every option word of an example (a command of sdramtune or
            scripts/try, or a code snippet that starts with an option) and of
            the man page's SYNOPSIS is one that --help lists; every option
            and word that --help lists is in the SYNOPSIS
  show      every --show line in the docs (a line of options and numbers)
            is what the binary prints, under umockdev-run, for the register
            values that its paragraph names ("0x1234 at 0x3802"): the block
            that holds the line, the paragraph before it and the one after;
            and each start of one ("`--cas 3 --trc 16 ...`, registers that
            read `0xFFFF`") starts the line for those registers
  counts    a count in the docs ("the eight timings", "three words") is the
            number of timings the binary shows, or of options or words that
            --help lists
  registers the bits that README's register table and the man page's
            NOTES give each timing register ("15-12 tMRD", "14-13 written
            as 0", "15 the apply bit") are those of the board's description
            (src/hw/registers.json, read through simboard): the fields', the
            reserved bits' and the apply bit's

The fuzz dictionary needs no check here: tests/fuzz/run_fuzz.sh makes it at
each run from tests/expected/help, which the end-to-end cases hold to the
binary's --help byte for byte.

A copy that has fallen behind is reported with its file and line, and with
what the binary says.

  python3 -m tests docs --build DIR [unittest's arguments]

One part alone: its method's name after the options (DocsTest.test_show).
"""

import re
import subprocess
import sys
import unittest

import simboard
from simboard.tryout import is_try_word
from tests.lib.doc_ranges import MAN_PAGE, README, help_ranges, read
from tests.lib import suite, testbeds
from tests.lib.registers import make_node, seed_window
from tests.lib.testbeds import PRELOAD_ENV

WHO = "docs_test"
# The programs whose arguments are the tool's.
TOOL = re.compile(r"^(?:.*/)?(?:sdramtune|scripts/try)$")
# An option word: exactly two hyphens and a name; --cas=3 is a word that matches none.
OPTION_WORD = re.compile(r"^--[a-z]+$")
SHOW_LINE = re.compile(r"^--[a-z]+ \d+( --[a-z]+ \d+)+$")
# "0x1234 at 0x3802", "0x1234 in the register at 0x3802"
REGISTER_VALUE = re.compile(r"(0x[0-9A-Fa-f]+)\W+(?:[a-z]+\W+){0,4}?at\W+(0x[0-9A-Fa-f]+)")
COUNT = re.compile(r"\b(one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\s+"
                   r"(?:more\s+)?(timings|options|words)\b", re.I)
NUMBERS = "one two three four five six seven eight nine ten eleven twelve".split()
# The man page's requests whose arguments are printed text: fonts, headings, tags.
TEXT_REQUESTS = {"B", "I", "R", "BI", "BR", "IB", "IR", "RB", "RI", "SB", "SM", "SH", "SS", "TH",
                 "IP"}
# The homes that the docs' copies follow.
HELP = "the binary's --help (printed from the tables in src/app)"
SHOW = "the binary's --show (the field table, src/hw/memregs.h)"


def help_lists(help_text):
    """(options, words) that --help lists: '  --cas X ...' and '  --show  ...'."""
    options = list(help_ranges(help_text))
    words = re.findall(r"^  (--[a-z]+)  ", help_text, re.M)
    return options, words


def man_lines():
    """The man page's lines as text: macros, font changes and quotes dropped,
    \\- as -. Comments and the requests that print no text of their own
    (.PP, .nf, .in -4n, ...) become empty lines, which end a paragraph; the
    numbers stay right."""
    lines = []
    for line in read(MAN_PAGE).splitlines():
        request = re.match(r"^\.([A-Za-z]+)\s*", line)
        if line.startswith('.\\"') or request and request.group(1) not in TEXT_REQUESTS:
            lines.append("")
            continue
        line = line[request.end():] if request else line
        line = line.replace("\\-", "-")
        line = re.sub(r"\\f[A-Z]|\\f\(..|\\&|\\\^|\\\|", "", line)
        line = re.sub(r"\\\(..", " ", line).replace('"', "")
        lines.append(line)
    return lines


def readme_snippets():
    """(line, code) of README: each indented code line, each fenced line and
    each inline code span."""
    snippets = []
    fenced = False
    lines = read(README).splitlines()
    prose = []
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            fenced = not fenced
        elif fenced or line.startswith("    "):
            snippets.append((number, line))
        else:
            prose.append((number, line))
    # Inline code may run over a line break: join each paragraph.
    text = "".join(f"\0{n}\0{line}\n" for n, line in prose)
    for m in re.finditer(r"`([^`]+)`", text):
        before = text[:m.start()].rsplit("\0", 2)
        number = int(before[-2]) if len(before) >= 3 else 0
        snippets.append((number, re.sub(r"\0\d+\0", "", m.group(1)).replace("\n", " ")))
    return snippets


def tool_words(code):
    """The words that code hands to the tool: after sdramtune (or scripts/try)
    in each command, or all of a snippet that starts with an option."""
    code = re.sub(r"\s#.*$", "", code)
    words = []
    for command in re.split(r"\|\||&&|\$\(|[|;()<>]", code):
        tokens = command.split()
        tools = [i for i, t in enumerate(tokens) if TOOL.match(t)]
        if tools:
            rest = tokens[tools[0] + 1:]
            if tokens[tools[0]].endswith("scripts/try"):
                while rest and is_try_word(rest[0]):  # the try-out's own, before the tool's
                    rest = rest[1:]
            words += rest
        elif tokens and tokens[0].startswith("--"):
            words += tokens
    return [w for w in words if OPTION_WORD.match(w)]


# README's sections on sdramtune-search and sdramtune-check, whose words are
# those programs' own: tests/boot/search_test.py and tests/check_docs_test.py
# hold them to their --help.
OTHER_PROGRAMS_SECTIONS = ("## Search for the tightest timings", "## Check the memory")


def other_programs_lines():
    """The line numbers of README's sections on the other programs."""
    lines = read(README).splitlines()
    numbers = set()
    for section in OTHER_PROGRAMS_SECTIONS:
        if section not in lines:
            continue
        start = lines.index(section) + 1
        end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")),
                   len(lines))
        numbers.update(range(start + 1, end + 1))
    return numbers


def check_options(help_text):
    options, words = help_lists(help_text)
    known = set(options) | set(words)
    problems = []
    others = other_programs_lines()
    where = [(f"{README}:{n}", code) for n, code in readme_snippets() if n not in others]
    where += [(f"{MAN_PAGE}:{n}", line) for n, line in enumerate(man_lines(), 1)]
    for place, code in where:
        for word in tool_words(code):
            if word not in known:
                problems.append(f"{place}: {word} in '{code.strip()}' is no option or word "
                                f"that {HELP} lists")
    lines, source = man_lines(), read(MAN_PAGE).splitlines()
    start = next((i for i, line in enumerate(source) if line == ".SH SYNOPSIS"), None)
    if start is None:
        return problems + [f"{MAN_PAGE}: no SYNOPSIS section"]
    end = next((i for i in range(start + 1, len(source)) if source[i].startswith(".SH")),
               len(source))
    synopsis = re.findall(r"(?<![\w-])--[a-z]+(?![\w=-])", "\n".join(lines[start:end]))
    for word in synopsis:
        if word not in known:
            problems.append(f"{MAN_PAGE}: the SYNOPSIS has {word}, which {HELP} does not list")
    for word in options + words:
        if word not in synopsis:
            problems.append(f"{MAN_PAGE}: the SYNOPSIS lacks {word}, which {HELP} lists")
    in_order = [w for w in dict.fromkeys(synopsis) if w in options]
    if in_order != [o for o in options if o in in_order]:
        problems.append(f"{MAN_PAGE}: the SYNOPSIS gives the options as {' '.join(in_order)}; "
                        f"{HELP} as {' '.join(options)}")
    return problems


def paragraphs(lines):
    """(first, last) index of each run of non-blank lines."""
    runs, first = [], None
    for i, line in enumerate(lines + [""]):
        if line and first is None:
            first = i
        elif not line and first is not None:
            runs.append((first, i - 1))
            first = None
    return runs


def show_examples():
    """(place, line, {offset: value}, where the values were looked for) for
    every --show line of the docs. The registers are named in the line's own
    block or in the paragraph just before or after it."""
    found = []
    docs = [(README, [line.strip() for line in read(README).splitlines()]),
            (MAN_PAGE, [line.strip() for line in man_lines()])]
    for name, lines in docs:
        runs = paragraphs(lines)
        for i, line in enumerate(lines):
            if not SHOW_LINE.match(line):
                continue
            at = next(k for k, (first, last) in enumerate(runs) if first <= i <= last)
            first, last = runs[max(0, at - 1)][0], runs[min(len(runs) - 1, at + 1)][1]
            near = " ".join(l for l in lines[first:last + 1] if not SHOW_LINE.match(l))
            named = {}
            for value, offset in REGISTER_VALUE.findall(near):
                named.setdefault(int(offset, 16), set()).add(int(value, 16))
            looked = (f"{name}:{first + 1}-{last + 1}, the paragraph before the line, "
                      f"its block and the paragraph after")
            found.append((f"{name}:{i + 1}", line, named, looked))
    return found


def run_tool(binary, node, args, seed=None):
    make_node(WHO, node, "file", seed_window(seed))
    return subprocess.run(["sdramtune"] + args, executable=binary, capture_output=True, text=True,
                          timeout=120, env=PRELOAD_ENV)


def check_show(binary, node):
    problems = []
    examples = show_examples()
    if not examples:
        problems.append(f"no --show example line found in {README} or {MAN_PAGE}")
    for place, line, named, looked in examples:
        seed = {}
        for offset in (simboard.REG0, simboard.REG1):
            values = named.get(offset, set())
            if len(values) != 1:
                problems.append(f"{place}: the --show example '{line}' names "
                                f"{'no value' if not values else 'several values'} for the "
                                f"register at 0x{offset:04x} in {looked} (write "
                                f"'0x1234 at 0x{offset:04x}' there)")
            else:
                seed[offset] = values.pop()
        if len(seed) < 2:
            continue
        proc = run_tool(binary, node, ["--show"], seed)
        registers = " and ".join(f"0x{v:04x} at 0x{o:04x}" for o, v in seed.items())
        if proc.returncode != 0 or proc.stdout != line + "\n":
            problems.append(f"{place}: the --show example reads '{line}'; for {registers} "
                            f"(named in {looked}) {SHOW} is {proc.stdout or proc.stderr!r}")
    return problems


# "`--cas 3 --trc 16 ...`, registers that read `0xFFFF`": the start of a line.
SHOW_START = re.compile(r"`((?:--[a-z]+ \d+ )+)\.\.\.`,? registers that read `?(0x[0-9A-Fa-f]+|0)\b")


def check_show_starts(binary, node):
    """Each '`--cas 3 --trc 16 ...`, registers that read 0xFFFF' in README
    starts the line that --show prints when both registers read that."""
    problems = []
    text = read(README)
    starts = SHOW_START.findall(text)
    if not starts:
        problems.append(f"{README}: no '`--cas 3 ...`, registers that read `0xFFFF`' found")
    for start, value in starts:
        seed = {simboard.REG0: int(value, 0), simboard.REG1: int(value, 0)}
        proc = run_tool(binary, node, ["--show"], seed)
        if proc.returncode != 0 or not proc.stdout.startswith(start):
            problems.append(f"{README}: '{start}...' for registers that read {value}; {SHOW} "
                            f"is {proc.stdout or proc.stderr!r}")
    return problems


def check_counts(help_text, binary, node):
    options, words = help_lists(help_text)
    proc = run_tool(binary, node, ["--show"])
    timings = len(proc.stdout.split()) // 2
    if proc.returncode != 0 or timings == 0:
        return [f"sdramtune --show failed: {proc.stderr!r}"]
    truth = {"timings": (timings, f"timings in {SHOW}"),
             "options": (len(options), f"options in {HELP}"),
             "words": (len(words), f"words without a value in {HELP}")}
    problems, found = [], 0
    docs = [(README, read(README)), (MAN_PAGE, "\n".join(man_lines()))]
    for name, text in docs:
        for m in COUNT.finditer(text):
            found += 1
            said = NUMBERS.index(m.group(1).lower()) + 1
            count, what = truth[m.group(2).lower()]
            if said != count:
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{name}:{line}: '{' '.join(m.group(0).split())}', but there "
                                f"are {count} {what}")
    # A pattern that finds no count checks nothing.
    if not found:
        problems.append(f"no count such as 'the eight timings' found in {README} or {MAN_PAGE}")
    return problems


# "15-12 tMRD", "12 CAS latency", "14-13 written as 0": bits and what they hold.
BITS = re.compile(r"^(?:bits? )?(\d+)(?:-(\d+))? (.+)$")
FIELD_TABLE = "the board's description (fields, reserved, apply_bit in src/hw/registers.json)"


def register_layouts():
    """What each doc says the timing registers hold: doc -> register offset
    -> what (a slot, 'apply' or 'reserved') -> its bits as a mask."""
    readme, page = read(README), read(MAN_PAGE)
    texts = {}
    for reg in (simboard.REG0, simboard.REG1):
        address = f"0x{simboard.BASE + reg:08X}"
        row = re.search(rf"^\| `{address}` \|[^|]*\|(.*)\|$", readme, re.M)
        entry = re.search(rf"^\.B {address}\n(.*?)\n\.(?:TP|PP)", page, re.M | re.S)
        texts.setdefault(README, {})[reg] = row.group(1) if row else ""
        texts.setdefault(MAN_PAGE, {})[reg] = \
            entry.group(1).replace("\\(en", "-").replace("\n", " ") if entry else ""
    layouts = {}
    for doc, by_register in texts.items():
        for reg, text in by_register.items():
            described = {}
            text = re.sub(r"\([^)]*\)", "", text.split(":", 1)[-1]).strip().rstrip(".")
            for piece in filter(None, (p.strip() for p in text.split(","))):
                m = BITS.match(piece)
                if not m:
                    described[piece] = 0
                    continue
                high, low = int(m.group(1)), int(m.group(2) or m.group(1))
                what = m.group(3).strip()
                what = ("apply" if what == "the apply bit" else
                        "reserved" if what == "written as 0" else what.split()[0].lower())
                described[what] = described.get(what, 0) | (((1 << (high - low + 1)) - 1) << low)
            layouts.setdefault(doc, {})[reg] = described
    return layouts


def table_layouts():
    """The same from the board's description: register offset -> what -> mask."""
    layout = {simboard.REG0: {}, simboard.REG1: {"apply": simboard.APPLY_BIT}}
    for reg, reserved in ((simboard.REG0, simboard.TIMING_REG0_RESERVED),
                          (simboard.REG1, simboard.TIMING_REG1_RESERVED)):
        if reserved:
            layout[reg]["reserved"] = reserved
    for slot, reg, shift, width in simboard.TIMING_FIELDS:
        layout[reg][slot] = ((1 << width) - 1) << shift
    return layout


def check_registers():
    problems = []
    want = table_layouts()
    for doc, by_register in register_layouts().items():
        for reg, described in by_register.items():
            if not described:
                problems.append(f"{doc}: no bits found for the register at 0x{reg:04x}")
                continue
            for what in sorted(described.keys() | want[reg].keys()):
                got, expect = described.get(what), want[reg].get(what)
                if got != expect:
                    said = f"bits 0x{got:04x}" if got is not None else "nothing"
                    truth = f"bits 0x{expect:04x}" if expect is not None else "nothing"
                    problems.append(f"{doc}: the register at 0x{reg:04x} gives {what} {said}; "
                                    f"{FIELD_TABLE}: {truth}")
    return problems


class DocsTest(unittest.TestCase):
    """One method per part: python3 -m tests docs --build B
    DocsTest.test_counts runs one."""

    @classmethod
    def setUpClass(cls):
        cls.node = simboard.umockdev_node(WHO)
        proc = run_tool(BINARY, cls.node, ["--help"])
        options, words = help_lists(proc.stdout)
        if proc.returncode != 0 or not options or not words:
            raise AssertionError(f"sdramtune --help lists no options or words: "
                                 f"{proc.stdout or proc.stderr!r}")
        cls.help = proc.stdout

    def test_options(self):
        self.assertEqual(check_options(self.help), [])

    def test_show(self):
        self.assertEqual(check_show(BINARY, self.node), [])
        self.assertEqual(check_show_starts(BINARY, self.node), [])

    def test_counts(self):
        self.assertEqual(check_counts(self.help, BINARY, self.node), [])

    def test_registers(self):
        self.assertEqual(check_registers(), [])


BINARY = None  # set by main


def main():
    return suite.main(suite.parser(__doc__), setup=suite.setting("BINARY", lambda o: o.build.tool),
                      testbed=testbeds.umockdev(WHO, "tests.e2e.docs_test"))


if __name__ == "__main__":
    sys.exit(main())
