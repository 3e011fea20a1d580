#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the completion function the way bash does and checks its replies,
# and holds its words and ranges to the tool's own --help.
set -uo pipefail
script=${1:?usage: completion_test.sh COMPLETION BINARY}
binary=${2:?usage: completion_test.sh COMPLETION BINARY}

complete_line() { # complete_line WORD...: replies for the last word, one per line
    bash --norc --noprofile -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
        _sdramtune
        printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@"
}

failed=0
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

ALL='--cas,--trc,--tras,--twr,--tmrd,--trfc,--trp,--trcd,--cpuclk,--show,--help,--version'
EXPECTED=$ALL expect_empty_last sdramtune
EXPECTED=$ALL expect_empty_last sdramtune --trc 5
# The words take no value: no hint after them, the whole list again.
EXPECTED=$ALL expect_empty_last sdramtune --show
EXPECTED=$ALL expect_empty_last sdramtune --trc 5 --help
expect "sdramtune --t" '--trc,--tras,--twr,--tmrd,--trfc,--trp,--trcd'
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
EXPECTED='X: 2 to 3, ' expect_empty_last sdramtune --cas
EXPECTED='X: 1 to 16, ' expect_empty_last sdramtune --trcd
EXPECTED='X: 30 to 340 (MHz), ' expect_empty_last sdramtune --trc 3 --cpuclk
expect "sdramtune --tmrd 1" 'X: 1 to 16, '
# The same words and ranges as the binary's help, which prints them from the
# option table. --help opens nothing, yet a real /dev/mem is never risked.
if [ -e /dev/mem ]; then
    echo "refusing to run: this machine has a real /dev/mem"; exit 1
fi
help=$("$binary" --help) || { echo "FAIL: $binary --help failed"; exit 1; }
options=$(sed -n 's/^  \(--[a-z]*\) X  *\([0-9]*\) to \([0-9]*\) .*/\1 \2 \3/p' <<<"$help")
words=$(sed -n 's/^  \(--[a-z]*\)  .*/\1/p' <<<"$help")
[ "$(wc -l <<<"$options")" -gt 1 ] && [ -n "$words" ] || { echo "FAIL: no options in --help"; exit 1; }
EXPECTED=$( { cut -d' ' -f1 <<<"$options"; echo "$words"; } | paste -sd, -) expect_empty_last sdramtune
while read -r option min max; do
    hint=$(complete_line sdramtune "$option" "" | head -n 1)
    case $hint in
        "X: $min to $max"*) ;;
        *) echo "FAIL: after $option the hint is '$hint', --help says $min to $max"; failed=1 ;;
    esac
done <<<"$options"

# Registered for the command itself.
registered=$(bash --norc --noprofile -c 'source "$1"; complete -p sdramtune' _ "$script")
[ "$registered" = "complete -F _sdramtune sdramtune" ] || { echo "FAIL: registered as '$registered'"; failed=1; }

[ $failed -eq 0 ] && echo "completion ok"
exit $failed
