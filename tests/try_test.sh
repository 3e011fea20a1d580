#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/try runs the real tool on its simulated board and shows the change.
set -uo pipefail
try=${1:?usage: try_test.sh SCRIPT}
expected=$(cd "$(dirname "$0")/expected" && pwd)
updated=$(cat "$expected/updated")
clock_set=$(sed 's/@MHZ@/266/' "$expected/clock-set")
# The tool's --show line for the try-out board's registers, with --trcd 2
# and --cpuclk 266 given.
shown="$(sed 's/--trcd [0-9]*/--trcd 2/' "$expected/show-1922-1751") --cpuclk 266"
check() { # check "ARGS" PATTERN...: each pattern matches a whole output line's start
    local out
    out=$("$try" $1 2>&1) || { echo "$out"; exit 1; }
    shift
    for line in "$@"; do
        grep -q -- "^$line" <<<"$out" || { echo "missing: $line"; echo "$out"; exit 1; }
    done
}
check "--trcd 2 --cpuclk 266" "$updated\$" "$clock_set\$" \
    '--trcd  *3  *2   \*' '--cas  *3  *3$' 'clock_reg  *0x4904  *0x6404   \*' \
    '  MHz  *199.1  *265.4'
# A dry run: the tool's line, and nothing changed on the board.
check "--show --trcd 2 --cpuclk 266" \
    "$shown\$" \
    '--trcd  *3  *3$' 'clock_reg  *0x4904  *0x4904$' 'simulated controller: saw no apply bit'
echo "try ok"
