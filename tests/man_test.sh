#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page renders without a single warning and covers every option and
# word of the documented help (tests/expected/help).
set -euo pipefail
usage="usage: man_test.sh PAGE VERSION EXPECTED_HELP"
page=${1:?$usage}
version=${2:?$usage}
help_file=${3:?$usage}
options=$(sed -n 's/^  \(--[a-z]*\) X .*/\1/p' "$help_file")
words=$(sed -n 's/^  \(--[a-z]*\)  .*/\1/p' "$help_file")
if [ -z "$options" ] || [ -z "$words" ]; then
    echo "no options or words in $help_file"; exit 1
fi
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null; groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "man -l reports:"; echo "$warnings"; exit 1
fi
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
# Every rendered line fits 80 columns, counted in characters.
wide=$(LC_ALL=C.UTF-8 grep -n -E '^.{81,}$' <<<"$text" || true)
if [ -n "$wide" ]; then
    echo "docs/sdramtune.8.in renders wider than 80 columns (MANWIDTH=80 man -l; a .nf block can start further left, .in -4n), at the lines:"
    echo "$wide"; exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES WARNING EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || { echo "missing section $section"; exit 1; }
done
for option in $options; do
    grep -q -- "^ *$option X" <<<"$text" || { echo "the page does not describe $option X, which $help_file lists"; exit 1; }
done
synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text")
for word in $words; do
    grep -q -- "^ *$word\( \|$\)" <<<"$text" || { echo "the page does not describe $word, which $help_file lists"; exit 1; }
    grep -q -- "$word" <<<"$synopsis" || { echo "the SYNOPSIS lacks $word, which $help_file lists"; exit 1; }
done
# The page's version is the project's: this build's, and whatever version
# the project is given (a version written into the page would pass the
# first check alone).
grep -q "^\.TH .* \"sdramtune $version\" " "$page" || { echo "the page is not for version $version"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'configure_file(${IN} ${OUT} @ONLY)' >"$work/configure.cmake"
for source in "$(dirname "$0")"/../docs/*.8.in; do
    cmake -DIN="$source" -DOUT="$work/page" -DPROJECT_VERSION=9.8.7 -P "$work/configure.cmake"
    grep -q '^\.TH .* "sdramtune 9\.8\.7" ' "$work/page" ||
        { echo "$(basename "$source") does not take the project's version"; exit 1; }
done
echo "man page ok"
