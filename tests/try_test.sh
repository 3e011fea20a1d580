#!/usr/bin/env bash
# scripts/try runs the real tool on its simulated board and shows the change.
set -uo pipefail
out=$("${1:?usage: try_test.sh SCRIPT}" --trcd 2 --cpuclk 266 2>&1) || { echo "$out"; exit 1; }
for line in 'RAM timings updated.' 'CPU clock set to 266' \
            '--trcd  *3  *2   \*' '--cas  *3  *3$' 'clock_reg  *0x4904  *0x6404   \*' \
            '  MHz  *199.1  *265.4'; do
    grep -q -- "^$line" <<<"$out" || { echo "missing: $line"; echo "$out"; exit 1; }
done
echo "try ok"
