#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/try runs the real tool on its simulated board and shows the change.
set -uo pipefail
try=${1:?usage: try_test.sh SCRIPT}
check() { # check "ARGS" PATTERN...: each pattern matches a whole output line's start
    local out
    out=$("$try" $1 2>&1) || { echo "$out"; exit 1; }
    shift
    for line in "$@"; do
        grep -q -- "^$line" <<<"$out" || { echo "missing: $line"; echo "$out"; exit 1; }
    done
}
check "--trcd 2 --cpuclk 266" 'RAM timings updated.' 'CPU clock set to 266' \
    '--trcd  *3  *2   \*' '--cas  *3  *3$' 'clock_reg  *0x4904  *0x6404   \*' \
    '  MHz  *199.1  *265.4'
# A dry run: the tool's line, and nothing changed on the board.
check "--show --trcd 2 --cpuclk 266" \
    '--cas 3 --trc 8 --tras 6 --twr 2 --tmrd 2 --trfc 10 --trp 3 --trcd 2 --cpuclk 266$' \
    '--trcd  *3  *3$' 'clock_reg  *0x4904  *0x4904$' 'simulated controller: saw no apply bit'
echo "try ok"
