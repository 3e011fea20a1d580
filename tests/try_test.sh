#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/try runs the real tool on its simulated board and shows the change,
# also on a PC that has a /dev/mem of its own: there it is stood in for by a
# node that is not memory (1, 5), in a private mount namespace, and the
# try-out must never open it.
set -uo pipefail
try=${1:?usage: try_test.sh SCRIPT}
here=$(cd "$(dirname "$0")" && pwd)
expected=$here/expected
updated=$(cat "$expected/updated")
clock_set=$(sed 's/@MHZ@/266/' "$expected/clock-set")
# The tool's --show line for the try-out board's registers, with --trcd 2
# and --cpuclk 266 given.
shown="$(sed 's/--trcd [0-9]*/--trcd 2/' "$expected/show-1922-1751") --cpuclk 266"
check() { # check "ARGS" PATTERN...: each pattern matches a whole output line's start,
    # on a board seeded afresh
    local out
    "${run[@]}" --reset >/dev/null 2>&1 || { echo "scripts/try --reset failed"; exit 1; }
    # shellcheck disable=SC2086 # ARGS are words
    out=$("${run[@]}" $1 2>&1) || { echo "$out"; exit 1; }
    shift
    for line in "$@"; do
        grep -q -- "^$line" <<<"$out" || { echo "missing: $line"; echo "$out"; exit 1; }
    done
}
checks() {
    check "--trcd 2 --cpuclk 266" "$updated\$" "$clock_set\$" \
        '--trcd  *3  *2   \*' '--cas  *3  *3$' 'clock_reg  *0x4904  *0x6404   \*' \
        '  MHz  *199.1  *265.4'
    # A dry run: the tool's line, and nothing changed on the board.
    check "--show --trcd 2 --cpuclk 266" \
        "$shown\$" \
        '--trcd  *3  *3$' 'clock_reg  *0x4904  *0x4904$' 'simulated controller: saw no apply bit'
}
# ARGS|STDOUT|STATUS|STDERR: the try-out ends with the tool's status; its
# own words that are wrong end it with 125 and one line, before the tool runs.
STATUS_CASES=(
    "--show|/dev/full|2|"
    "--trcd 2|/dev/null|0|"
    "--clear 5 --trcd 2|/dev/null|125|try: --clear takes its value after an =: --clear=N or --clear=never, before the tool's words"
    "--clear=abc --trcd 2|/dev/null|125|try: --clear=abc: the value of --clear is a number of reads (0 or more) or never"
    "--clear=-1 --trcd 2|/dev/null|125|try: --clear=-1: the value of --clear is a number of reads (0 or more) or never"
    "--trcd 2 --reset|/dev/null|125|try: --reset is the try-out's own word: give it before the tool's words"
    "--trcd 2 --clear=3|/dev/null|125|try: --clear=3 is the try-out's own word: give it before the tool's words"
)
statuses() {
    local case args sink status want err got
    for case in "${STATUS_CASES[@]}"; do
        IFS='|' read -r args sink status want <<<"$case"
        # shellcheck disable=SC2086 # ARGS are words
        err=$("${run[@]}" $args 2>&1 >"$sink")
        got=$?
        [ "$got" = "$status" ] || { echo "scripts/try $args >$sink: status $got, want $status"; echo "$err"; exit 1; }
        if [ -n "$want" ] && [ "$err" != "$want" ]; then
            echo "scripts/try $args: stderr"; echo "$err"; echo "want the one line"; echo "$want"
            exit 1
        fi
    done
}

if [ "${1:-}" = --inside-namespace ]; then
    try=$2 log=$3
    if [ "$(stat -f -c %T /dev)" != tmpfs ] || [ -e /dev/mem ]; then
        echo "refusing to run: /dev is not this test's fresh tmpfs"
        exit 1
    fi
    mknod -m 600 /dev/mem c 1 5
    # The full disk of a status case; the fresh /dev has none of its own.
    mknod -m 666 /dev/full c 1 7
    run=(strace -f -qq -A -e "trace=open,openat" -o "$log" "$try")
    checks
    statuses
    if grep -F '"/dev/mem"' "$log"; then
        echo "the try-out opened this machine's /dev/mem"
        exit 1
    fi
    echo "try on a PC with a /dev/mem ok"
    exit 0
fi

# A board of this test's own, which the private namespace sees too.
board=$(mktemp -d)
trap 'rm -rf "$board"' EXIT
export SDRAMTUNE_TRY_BOARD=$board/board
run=("$try")
checks
statuses
echo "try ok"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v strace >/dev/null; then
    echo "skipped the PC with a /dev/mem: it needs root, unshare and strace"
    exit 0
fi
keep=$(mktemp -d)
trap 'rm -rf "$board" "$keep"' EXIT
bash "$here/e2e/private_dev.sh" "$keep" bash "$here/try_test.sh" --inside-namespace "$try" \
    "$keep/trace"
