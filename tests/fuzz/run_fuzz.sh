#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_fuzz.sh FUZZER SEEDS SECONDS HELP ARTIFACTS: fuzzes from the seeds for a
# while, keeping what it finds in a scratch copy so that the seeds stay as
# committed. HELP is the documented --help (tests/expected/help), whose
# option rows give the dictionary. An input that crashes, leaks or times out
# is kept in the folder ARTIFACTS (in the build folder), and named.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3 help=$4 artifacts=$5
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds" "$work/corpus"

# The dictionary brings every option name and range edge within a few
# mutations: each option, and min - 1, min, max and max + 1 of its range,
# each ending where an argument ends.
row='^  \(--[a-z]*\) X  *\([0-9]*\) to \([0-9]*\) .*'
rows=$(sed -n "s/$row/\1 \2 \3/p" "$help")
unread=$(grep -e '^  --[a-z]* X ' "$help" | grep -v -e "$row" || true)
if [ -n "$unread" ]; then
    echo "run_fuzz.sh: $help: option rows without a range 'MIN to MAX':"; echo "$unread"; exit 1
elif [ -z "$rows" ]; then
    echo "run_fuzz.sh: $help: no option rows ('  --name X   MIN to MAX  ...')"; exit 1
fi
{
    while read -r option _ _; do printf '"%s\\x00"\n' "$option"; done <<<"$rows"
    while read -r _ min max; do
        printf '%s\n' $((min - 1)) "$min" "$max" $((max + 1))
    done <<<"$rows" | sort -n -u | sed 's/.*/"&\\x00"/'
} >"$work/options.dict"
echo "dictionary from $help: $(paste -sd" " "$work/options.dict")"

# -close_fd_mask=2 keeps the rejection messages out; libFuzzer's own reports still show.
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 -close_fd_mask=2 \
    -dict="$work/options.dict" -artifact_prefix="$artifacts/" "$work/corpus" 2>&1 |
    tail -n 40 || status=$?
if [ $status -ne 0 ]; then
    echo "run_fuzz.sh: the failing input is kept, to run again with $fuzzer FILE:"
    find "$artifacts" -type f -newer "$work/options.dict"
fi
exit $status
