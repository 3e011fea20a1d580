# SPDX-License-Identifier: MIT
# Sourced by the completion tests: drives a completion function the way bash
# does. completion_setup COMPLETION BINARY PROGRAM FUNCTION makes $work with
# bin/PROGRAM, a link to BINARY, and empty none/, other/ and cwd/ beside it;
# complete_line then prints FUNCTION's replies, and check_registered tells
# whether the completion is registered for PROGRAM.

# Completing runs the binary's --help, which opens nothing; yet a real
# /dev/mem is never risked.
if [ -e /dev/mem ]; then
    echo "refusing to run: this machine has a real /dev/mem"; exit 1
fi

completion_setup() {
    script=$(realpath "$1")
    program=$3
    function=$4
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/bin" "$work/none" "$work/other" "$work/cwd"
    ln -s "$(realpath "$2")" "$work/bin/$program"
    failed=0
}

# complete_line WORD...: the replies for the last word, one per line, with
# only $work/bin on the PATH (PATH_DIR overrides it), in $work/cwd, $work as HOME.
complete_line() {
    (cd "$work/cwd" && env PATH="${PATH_DIR:-$work/bin}" HOME="$work" FUNCTION="$function" \
        "$BASH" --norc --noprofile -c '
        source "$1"; shift
        eval "${SETUP:-}"
        COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
        "$FUNCTION"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@")
}

# check_registered: the completion is registered for the command itself.
check_registered() {
    local registered
    registered=$("$BASH" --norc --noprofile -c 'source "$1"; complete -p "$2"' _ "$script" "$program")
    [ "$registered" = "complete -F $function $program" ] ||
        { echo "FAIL: registered as '$registered'"; failed=1; }
}

# plant_decoy: a program of that name in the working directory, and
# check_nothing_ran: the completion never ran it nor a function of that name
# (which a test's SETUP may define to touch $work/ran too).
plant_decoy() {
    printf '#!/bin/sh\ntouch "%s/ran"\n' "$work" >"$work/cwd/$program"
    chmod +x "$work/cwd/$program"
}
check_nothing_ran() {
    [ ! -e "$work/ran" ] || { echo "FAIL: completing ran a program that is not on the PATH"; failed=1; }
}

# other_help TEXT [STATUS]: other/PROGRAM prints TEXT for --help with the
# shell's own printf (nothing else is on that PATH), then ends with STATUS
# (0 by default).
other_help() {
    local quoted=${1//\'/\'\\\'\'}
    printf '#!/bin/sh\n[ "$1" = --help ] || exit 1\nprintf %%s '"'"'%s'"'"'\nexit %s\n' \
        "$quoted" "${2:-0}" >"$work/other/$program"
    chmod +x "$work/other/$program"
}
