# SPDX-License-Identifier: MIT
# Shell functions of the board scripts: the init script and sdramtune-search
# source them. POSIX sh, for busybox: every loop is over words or lines the
# scripts have checked, no file is read into an expansion whose cost grows
# with the square of a line, and nothing read is ever run.
#
# The sourcing script sets ME (how its messages begin), TOOL (the tool),
# CONFIG (the known-good file) and STATE (the folder of the trials); the
# functions set variables that it reads.
# shellcheck disable=SC2034

# A saved set is under 100 bytes; nothing longer is read.
MAX_BYTES=4096
BOM=$(printf '\357\273\277')

# "--cas:2:3 --trc:1:16 ...": the options and ranges that the tool's --help
# lists, in its order.
option_ranges() {
    "$TOOL" --help | sed -n 's/^  \(--[a-z]*\) X  *\([0-9]*\) to \([0-9]*\) .*/\1:\2:\3/p' |
        tr '\n' ' '
}

# range_of OPTION: sets min and max to OPTION's range, from $ranges.
range_of() {
    range=${ranges#*" $1:"}
    min=${range%%:*}
    range=${range#*:}
    max=${range%% *}
}

# check_words NAME: reads NAME's lines on standard input, comments gone;
# reports each word that is not an option and a value in its range, and
# fails if there is one. The ranges are asked of the tool once a run.
check_words() {
    [ -n "${ranges:-}" ] || ranges=" $(option_ranges)"
    [ "$ranges" != " " ] || { echo "$ME: $TOOL --help lists no options" >&2; return 1; }
    number=0 option='' faults=0
    set -f
    while IFS= read -r line; do
        number=$((number + 1))
        for word in $line; do
            if [ -z "$option" ]; then
                case $ranges in
                *" $word:"*) option=$word ;;
                *)
                    echo "$ME: $1, line $number: '$word' is no option of sdramtune" >&2
                    faults=$((faults + 1))
                    ;;
                esac
                continue
            fi
            range_of "$option"
            case $word in
            *[!0-9]*)
                echo "$ME: $1, line $number: '$option $word': $word is no decimal number" >&2
                faults=$((faults + 1))
                ;;
            *)
                # Over five digits is out of every range, and too long for test.
                if [ ${#word} -gt 5 ] || [ "$word" -lt "$min" ] || [ "$word" -gt "$max" ]; then
                    echo "$ME: $1, line $number: '$option $word': out of range ($min to $max)" >&2
                    faults=$((faults + 1))
                fi
                ;;
            esac
            option=''
        done
    done
    set +f
    if [ -n "$option" ]; then
        echo "$ME: $1, line $number: '$option' has no value" >&2
        faults=$((faults + 1))
    fi
    [ $faults -eq 0 ]
}

# read_words FILE: sets words to FILE's words, one blank between two, once
# every one is checked; a missing file has none. Otherwise sets refusal to
# why FILE is not read, and fails.
read_words() {
    words='' refusal=''
    [ -e "$1" ] || [ -L "$1" ] || return 0
    # A fifo, a device or a link to one could hold the boot for ever.
    if [ ! -f "$1" ]; then
        refusal="is not a plain file"
        return 1
    fi
    if [ ! -r "$1" ] ||
        ! size=$(dd if="$1" bs=$((MAX_BYTES + 1)) count=1 2>/dev/null | wc -c); then
        refusal="cannot be read"
        return 1
    fi
    if [ "$size" -gt $MAX_BYTES ]; then
        refusal="is longer than $MAX_BYTES bytes"
        return 1
    fi
    # Comments go by sed, whose time grows with the line, not with its square.
    text=$(dd if="$1" bs=$((MAX_BYTES + 1)) count=1 2>/dev/null)
    text=$(printf '%s\n' "${text#"$BOM"}" | tr '\r\t' '\n ' | sed 's/#.*//')
    if ! check_words "$1" <<WORDS
$text
WORDS
    then
        refusal="has words that are no options and values"
        return 1
    fi
    # Split into words only: no glob may turn a word into file names.
    set -f
    # shellcheck disable=SC2086 # word splitting is the point
    set -- $text
    set +f
    words=$*
}

# replace_whole FILE: FILE's new text from standard input, written beside
# it and synced, then renamed over it and synced again: a reset at any
# moment leaves the old file or the new one, never a part.
replace_whole() {
    if cat >"$1.new" && sync && mv -f "$1.new" "$1" && sync; then
        return 0
    fi
    rm -f "$1.new"
    echo "$ME: cannot write $1: nothing of it changed" >&2
    return 1
}

# plan_value KEY: what the unfinished search's plan, STATE/search, holds for KEY.
plan_value() {
    sed -n "s/^$1 //p" "$STATE/search" 2>/dev/null
}

# search_trials: "FIELD VALUE OUTCOME" of each trial that STATE/log records
# for the unfinished search, its lines after the plan's since. A line reads
#   WHEN FIELD VALUE | WORDS | CHECK | OUTCOME
search_trials() {
    [ -f "$STATE/log" ] || return 0
    awk -F ' [|] ' -v since="$(plan_value since)" '
        NR > since { n = split($1, w, " "); if (n == 4 && NF >= 4) print w[3], w[4], $NF }' \
        "$STATE/log"
}

# trial_outcome FIELD VALUE: the outcome the log records for the trial
# FIELD VALUE of the unfinished search, or nothing.
trial_outcome() {
    search_trials | awk -v key="$1 $2" '$1 " " $2 == key { print $3; exit }'
}

# drop_trial: the trial's record gone, for good.
drop_trial() {
    rm -f "$STATE/trial" && sync
}

# log_trial FIELD VALUE WORDS OUTCOME: a line more in STATE/log.
log_trial() {
    {
        [ ! -f "$STATE/log" ] || cat "$STATE/log"
        printf '%s %s %s | %s | %s | %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" "$2" "$3" \
            "$(plan_value check)" "$4"
    } | replace_whole "$STATE/log"
}

# recover_trial: at boot, the trial that the board restarted in (a hang, a
# watchdog's reset, a power-cycle), which is never applied again: logged as
# hung, unless its outcome was logged just before the restart, and said on
# standard error.
recover_trial() {
    [ -f "$STATE/trial" ] || return 0
    field='' value='' trial_words=''
    { read -r field value && read -r trial_words; } <"$STATE/trial"
    if [ -n "$field" ] && [ -z "$(trial_outcome "$field" "$value")" ]; then
        log_trial "$field" "$value" "$trial_words" hung || return 1
        echo "$ME: the board restarted during the trial $field $value ($trial_words):" \
            "logged as hung in $STATE/log, and not applied" >&2
    fi
    drop_trial
}
