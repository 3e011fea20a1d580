#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the completion function the way bash does and checks its replies.
# The completion reads the options from the --help of the program being
# completed, here the binary; the words and ranges it must offer are read
# from tests/expected/help, the documented help, which the end-to-end cases
# hold to the binary's.
set -uo pipefail
usage="usage: completion_test.sh COMPLETION BINARY EXPECTED_HELP"
source "$(dirname "$0")/completion_driver.sh"
completion_setup "${1:?$usage}" "${2:?$usage}" sdramtune _sdramtune
help_file=${3:?$usage}

expect() { # expect "WORDS" "REPLIES" (replies joined by commas)
    local got
    got=$(complete_line $1 | paste -sd, -)
    if [ "$got" != "$2" ]; then
        echo "FAIL: '$1' gave '$got', want '$2'"; failed=1
    fi
}
expect_empty_last() { # a last word that is empty
    local got
    got=$(complete_line "$@" "" | paste -sd, -)
    [ "$got" = "$EXPECTED" ] || { echo "FAIL: '$* <empty>' gave '$got', want '$EXPECTED'"; failed=1; }
}

# The options with their ranges and what each sets, and the words without a
# value, as the documented help lists them.
options=$(sed -n 's/^  \(--[a-z]*\) X  *\([0-9]* to [0-9]*\)  *\(.*[^ ]\) *$/\1\t\2\t\3/p' "$help_file")
words=$(sed -n 's/^  \(--[a-z]*\)  .*/\1/p' "$help_file")
[ -n "$options" ] && [ -n "$words" ] || { echo "FAIL: no options or words in $help_file"; exit 1; }
ALL=$( { cut -f1 <<<"$options"; echo "$words"; } | paste -sd, -)

EXPECTED=$ALL expect_empty_last sdramtune
EXPECTED=$ALL expect_empty_last sdramtune --trc 5
# The words take no value: no hint after them, the whole list again.
EXPECTED=$ALL expect_empty_last sdramtune --show
EXPECTED=$ALL expect_empty_last sdramtune --trc 5 --help
expect "sdramtune --t" "$(tr , '\n' <<<"$ALL" | grep '^--t' | paste -sd, -)"
expect "sdramtune --trc 4 --cp" '--cpuclk'
expect "sdramtune --x" ''
# The three words beside the options.
expect "sdramtune --s" '--show'
expect "sdramtune --trcd 2 --sh" '--show'
expect "sdramtune --h" '--help'
expect "sdramtune --v" '--version'
expect "sdramtune --show --trcd 2 --cp" '--cpuclk'
expect "sdramtune --show --" "$ALL"
# After an option: only a hint, two entries so that bash inserts neither.
EXPECTED='X: 2 to 3 (CAS latency), ' expect_empty_last sdramtune --cas
EXPECTED='X: 1 to 16 (tRCD, RAS to CAS delay), ' expect_empty_last sdramtune --trcd
EXPECTED='X: 30 to 340 (CPU clock in MHz), ' expect_empty_last sdramtune --trc 3 --cpuclk
expect "sdramtune --tmrd 1" 'X: 1 to 16 (tMRD, mode register set delay), '
# Each option's hint: its range and what it sets, as the help gives them.
while IFS=$'\t' read -r option range sets; do
    EXPECTED="X: $range ($sets), " expect_empty_last sdramtune "$option"
done <<<"$options"

# The program is found as the command word names it: a path as typed, ~/ as HOME.
EXPECTED=$ALL PATH_DIR=$work/none expect_empty_last "$work/bin/sdramtune"
EXPECTED=$ALL PATH_DIR=$work/none expect_empty_last ../bin/sdramtune --cas 3
EXPECTED=$ALL PATH_DIR=$work/none expect_empty_last '~/bin/sdramtune' --show
# No program of that name: nothing at all, and nothing else is run, neither
# a file of that name in the working directory nor a function.
plant_decoy
EXPECTED='' PATH_DIR=$work/none expect_empty_last sdramtune
EXPECTED='' PATH_DIR=$work/none expect_empty_last sdramtune --cas
EXPECTED='' PATH_DIR=$work/none SETUP="sdramtune() { touch '$work/ran'; }" \
    expect_empty_last sdramtune
check_nothing_ran
# The words are the program's own: another help, other words (and --cas
# none of them); a help that fails, none.
other_help $'  option X    accepted    sets\n  --foo X       1 to 2    foo time\n\n  --bar       a word\n'
EXPECTED='--foo,--bar' PATH_DIR=$work/other expect_empty_last sdramtune
EXPECTED='X: 1 to 2 (foo time), ' PATH_DIR=$work/other expect_empty_last sdramtune --foo
EXPECTED='--foo,--bar' PATH_DIR=$work/other expect_empty_last sdramtune --cas
other_help $'  --cas X  2 to 3  CAS latency\n' 1
EXPECTED='' PATH_DIR=$work/other expect_empty_last sdramtune

check_registered

[ $failed -eq 0 ] && echo "completion ok"
exit $failed
