# SPDX-License-Identifier: MIT
"""The instructions of a board executable, read from its unstripped link
output with objdump and the mapping symbols: ARM state but for the Thumb
system-call routine, no ARM-state svc, and nothing that ARMv4T lacks
outside a few named functions of musl.
"""

import re
import subprocess

CONDITION = r"(eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
# Every ARM-state mnemonic of ARMv4T, as objdump spells it in unified syntax,
# but svc: system calls are made from Thumb state only.
ARMV4T = re.compile(r"^(?:"
                   r"(?:and|eor|sub|rsb|add|adc|sbc|rsc|orr|mov|bic|mvn|lsl|lsr|asr|ror|rrx"
                   r"|mul|mla|umull|umlal|smull|smlal)s?"
                   r"|tst|teq|cmp|cmn"
                   r"|(?:ldr|str)(?:b|h|sb|sh|t|bt)?"
                   r"|(?:ldm|stm)(?:ia|ib|da|db|fd|fa|ed|ea)?"
                   r"|push|pop|swpb?|bl?|bx|mrs|msr"
                   r")" + CONDITION + r"$")

# musl's functions that use later instructions, each with why it is safe.
ALLOWED = {
    # Chosen by __set_thread_area only when the kernel reports hardware TLS,
    # which no core before ARMv6 has.
    "__a_barrier_v6": "v6 barrier (mcr p15), bx",
    "__a_barrier_v7": "v7 barrier (dmb), bx",
    "__a_cas_v6": "v6 compare-and-swap (ldrex/strex, mcr p15), bx",
    "__a_cas_v7": "v7 compare-and-swap (ldrex/strex, dmb), bx",
    "__a_gettp_cp15": "thread pointer from cp15 (mrc p15)",
}
# The one Thumb code: the system-call instruction that both kernel ABIs take
# from Thumb state, and the return to the ARM-state caller.
THUMB_ROUTINE = "__syscall_thumb"
THUMB_INSTRUCTIONS = [("svc", "0"), ("bx", "lr")]
# Where an ARM-state svc is known to come from, said beside the problem.
SVC_ORIGINS = {
    "__restore": "musl's sigreturn, which sigaction() links in and a returning "
                 "handler runs: an OABI kernel ends the process there",
    "__restore_rt": "musl's rt_sigreturn, which sigaction() links in and a returning "
                    "SA_SIGINFO handler runs: an OABI kernel ends the process there",
}

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)(?:\s+(.*))?$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def mapping_symbols(readelf, elf):
    """Sorted (address, kind) of the $a, $t and $d symbols."""
    out = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    marks = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and re.fullmatch(r"\$[atd](\..*)?", fields[7]):
            marks.append((int(fields[1], 16), fields[7][1]))
    return sorted(marks)


def kind_at(marks, address):
    kind = None
    for start, k in marks:
        if start > address:
            break
        kind = k
    return kind


def isa_problems(objdump, readelf, elf, program):
    """What is wrong with the code of `elf`, the unstripped link output of
    `program`, and the number of ARM instructions read."""
    marks = mapping_symbols(readelf, elf)
    problems = []
    thumb = []
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                          capture_output=True, text=True).stdout
    function = "?"
    instructions = 0
    for line in text.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(1)
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3) or ""
        kind = kind_at(marks, address)
        if mnemonic.startswith("."):
            if kind != "d":
                problems.append(f"{function}+0x{address:x}: {mnemonic} outside data")
            continue
        if kind == "t":
            thumb.append((function, mnemonic, operands.split("@")[0].strip()))
            continue
        if kind != "a":
            problems.append(f"{function}+0x{address:x}: {mnemonic} outside code")
            continue
        instructions += 1
        if re.fullmatch("svc" + CONDITION, mnemonic):
            origin = f" ({SVC_ORIGINS[function]})" if function in SVC_ORIGINS else ""
            problems.append(f"{function}+0x{address:x}: ARM-state svc{origin}")
            continue
        # objdump calls mov r0, r0 nop; ARMv6K's hint nop has an operand in braces.
        if mnemonic == "nop" and "(mov r0, r0)" in operands:
            continue
        # musl's deliberate crash: permanently undefined everywhere.
        if mnemonic == "udf":
            continue
        if not ARMV4T.match(mnemonic) and function not in ALLOWED:
            problems.append(f"{function}+0x{address:x}: {mnemonic} {operands}".rstrip())
    if [(f, m, o) for f, m, o in thumb] != [(THUMB_ROUTINE, m, o) for m, o in THUMB_INSTRUCTIONS]:
        problems.append(f"Thumb code other than {THUMB_ROUTINE}: {thumb}")
    if instructions < 1000:
        problems.append(f"only {instructions} instructions found: is {elf} {program}?")
    return problems, instructions
