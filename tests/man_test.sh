#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page renders without a single warning and covers every option.
set -euo pipefail
page=${1:?usage: man_test.sh PAGE VERSION}
version=${2:?usage: man_test.sh PAGE VERSION}
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null; groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "man -l reports:"; echo "$warnings"; exit 1
fi
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
# Every rendered line fits 80 columns, counted in characters.
wide=$(LC_ALL=C.UTF-8 grep -n -E '^.{81,}$' <<<"$text" || true)
if [ -n "$wide" ]; then
    echo "docs/sdramtune.8.in renders wider than 80 columns (MANWIDTH=80 man -l), at the lines:"
    echo "$wide"; exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES WARNING EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || { echo "missing section $section"; exit 1; }
done
for option in --cas --trc --tras --twr --tmrd --trfc --trp --trcd --cpuclk; do
    grep -q -- "^ *$option X" <<<"$text" || { echo "option $option not described"; exit 1; }
done
synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text")
for word in --show --help --version; do
    grep -q -- "^ *$word\( \|$\)" <<<"$text" || { echo "word $word not described"; exit 1; }
    grep -q -- "$word" <<<"$synopsis" || { echo "word $word not in the synopsis"; exit 1; }
done
# The page's version is the project's.
grep -q "^\.TH .* \"sdramtune $version\" " "$page" || { echo "the page is not for version $version"; exit 1; }
echo "man page ok"
