#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives sdramtune-check's completion function the way bash does and checks
# its replies. The completion reads the options from the --help of the
# program being completed: here the binary, whose options and values are
# the documented ones (sdramtune-check(8)), and stand-ins with helps of
# their own.
set -uo pipefail
usage="usage: check_completion_test.sh COMPLETION BINARY"
source "$(dirname "$0")/completion_driver.sh"
completion_setup "${1:?$usage}" "${2:?$usage}" sdramtune-check _sdramtune_check

# expect WORDS... -- REPLIES: the replies, joined by commas, for the words,
# the last one being completed (give "" for an empty one).
expect() {
    local words=() got
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    got=$(complete_line "${words[@]}" | paste -sd, -)
    if [ "$got" != "$2" ]; then
        echo "FAIL: '${words[*]}' gave '$got', want '$2'"; failed=1
    fi
}
# expect_hint WORDS... -- START: a hint that starts with START, and an
# entry of one blank beside it, so that bash inserts neither.
expect_hint() {
    local words=() got
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    mapfile -t got < <(complete_line "${words[@]}")
    if [ "${#got[@]}" -ne 2 ] || [[ ${got[0]} != "$2"* ]] || [ "${got[1]}" != " " ]; then
        echo "FAIL: '${words[*]}' gave '$(IFS=,; echo "${got[*]}")', want a hint '$2...'"
        failed=1
    fi
}

ALL=--size,--loops,--seconds,--help,--version
expect sdramtune-check "" -- "$ALL"
expect sdramtune-check --s -- --size,--seconds
expect sdramtune-check --l -- --loops
expect sdramtune-check --h -- --help
expect sdramtune-check --v -- --version
expect sdramtune-check --x -- ''
# An option given already is not offered again, its value read or not.
expect sdramtune-check --size 64M "" -- --loops,--seconds,--help,--version
expect sdramtune-check --size = 64M --loops 2 --s -- --seconds
# After an option, what its value is, as the help says, its second line
# included: never an option.
expect_hint sdramtune-check --size "" -- "SIZE: bytes to test, or a number with K, M or G"
expect_hint sdramtune-check --size "" -- "SIZE: bytes to test, or a number with K, M or G (KiB, MiB, GiB); default: half of the available memory"
expect_hint sdramtune-check --size 6 -- "SIZE: "
expect_hint sdramtune-check --loops "" -- "N: runs of the whole set of patterns, 1 to 1000000"
expect_hint sdramtune-check --size 1M --seconds "" -- "S: "
# --size= splits into three words, and the value's hint comes all the same.
expect_hint sdramtune-check --size = -- "SIZE: "
expect_hint sdramtune-check --loops = 1 -- "N: "

# The program is found as the command word names it: a path as typed, ~/ as HOME.
PATH_DIR=$work/none expect "$work/bin/sdramtune-check" "" -- "$ALL"
PATH_DIR=$work/none expect ../bin/sdramtune-check --l -- --loops
PATH_DIR=$work/none expect '~/bin/sdramtune-check' --v -- --version
# No program of that name: nothing at all, and nothing else is run, neither
# a file of that name in the working directory nor a function.
plant_decoy
PATH_DIR=$work/none expect sdramtune-check "" -- ''
PATH_DIR=$work/none expect sdramtune-check --size "" -- ''
PATH_DIR=$work/none SETUP="sdramtune-check() { touch '$work/ran'; }" expect sdramtune-check "" -- ''
check_nothing_ran
# The words are the program's own: another help, other words and hints
# (and --size none of them); a help that fails, none.
other_help $'usage: sdramtune-check [--foo F]\n\n  --foo F     a foo,\n              in two lines\n  --bar       a word\n\nBye.\n'
PATH_DIR=$work/other expect sdramtune-check "" -- --foo,--bar
PATH_DIR=$work/other expect sdramtune-check --foo "" -- 'F: a foo, in two lines, '
PATH_DIR=$work/other expect sdramtune-check --size "" -- --foo,--bar
other_help $'  --size SIZE   bytes\n' 1
PATH_DIR=$work/other expect sdramtune-check "" -- ''

check_registered

[ $failed -eq 0 ] && echo "check completion ok"
exit $failed
