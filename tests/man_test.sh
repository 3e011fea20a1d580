#!/usr/bin/env bash
# The man page renders without a single warning and covers every option.
set -euo pipefail
page=${1:?usage: man_test.sh PAGE}
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null; groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "man -l reports:"; echo "$warnings"; exit 1
fi
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES WARNING EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || { echo "missing section $section"; exit 1; }
done
for option in --cas --trc --tras --twr --tmrd --trfc --trp --trcd --cpuclk; do
    grep -q -- "^ *$option X" <<<"$text" || { echo "option $option not described"; exit 1; }
done
echo "man page ok"
