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
# lists, in its order; nothing when the tool is missing, which no_ranges says.
option_ranges() {
    [ -f "$TOOL" ] && [ -x "$TOOL" ] || return 0
    "$TOOL" --help | sed -n 's/^  \(--[a-z]*\) X  *\([0-9]*\) to \([0-9]*\) .*/\1:\2:\3/p' |
        tr '\n' ' '
}

# no_ranges: why the tool's --help gave no options, naming the tool.
no_ranges() {
    if [ ! -f "$TOOL" ] || [ ! -x "$TOOL" ]; then
        echo "$TOOL is missing or not executable"
    else
        echo "$TOOL --help lists no options"
    fi
}

# range_of OPTION: sets min and max to OPTION's range, from $ranges.
range_of() {
    range=${ranges#*" $1:"}
    min=${range%%:*}
    range=${range#*:}
    max=${range%% *}
}

# in_range WORD: whether the decimal WORD lies within min and max. Leading
# zeros go first, as the tool reads 03 as 3; a number of over five digits
# is out of every range, and too long for test. Only two tests that both
# succeed make it in range, so a test that fails counts against it.
in_range() {
    digits=${1#"${1%%[!0]*}"}
    [ ${#digits} -le 5 ] && [ "${digits:-0}" -ge "$min" ] && [ "${digits:-0}" -le "$max" ]
}

# check_words NAME: reads NAME's lines on standard input, comments gone;
# reports each word that is not an option and a value in its range, and
# fails if there is one: status 1, or 2 when the tool lists no options. The
# ranges are asked of the tool once a run, at the first word.
check_words() {
    number=0 option='' faults=0 skip=''
    set -f
    while IFS= read -r line; do
        number=$((number + 1))
        for word in $line; do
            if [ -z "${ranges:-}" ] || [ "$ranges" = " " ]; then
                ranges=" $(option_ranges)"
                [ "$ranges" != " " ] || { set +f; echo "$ME: $(no_ranges)" >&2; return 2; }
            fi
            if [ -z "$option" ]; then
                # The value of a word that is no option is no second fault.
                if [ -n "$skip" ]; then
                    skip=''
                    case $word in
                    *[!0-9]*) ;;
                    *) continue ;;
                    esac
                fi
                # Only an option word itself: no colon, blank or range of the list.
                case $word in
                --*[!a-z]* | --) ;;
                --*)
                    case $ranges in
                    *" $word:"*) option=$word; continue ;;
                    esac
                    ;;
                esac
                echo "$ME: $1, line $number: '$word' is no option of sdramtune" >&2
                faults=$((faults + 1))
                skip=yes
                continue
            fi
            range_of "$option"
            case $word in
            *[!0-9]* | '')
                echo "$ME: $1, line $number: '$option $word': $word is no decimal number" >&2
                faults=$((faults + 1))
                ;;
            *)
                if ! in_range "$word"; then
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

# The bytes of valid UTF-8 sequences of two to four bytes, as sed's
# expressions that remove them under LC_ALL=C: what remains above 0x7F is
# no UTF-8.
utf8_sequences() {
    tail=$(printf '[\200-\277]')
    printf 's/[\302-\337]%s//g\n' "$tail"
    printf 's/\340[\240-\277]%s//g\n' "$tail"
    printf 's/[\341-\354\356\357]%s%s//g\n' "$tail" "$tail"
    printf 's/\355[\200-\237]%s//g\n' "$tail"
    printf 's/\360[\220-\277]%s%s//g\n' "$tail" "$tail"
    printf 's/[\361-\363]%s%s%s//g\n' "$tail" "$tail" "$tail"
    printf 's/\364[\200-\217]%s%s//g\n' "$tail" "$tail"
}

# read_words FILE: sets words to FILE's words, one blank between two, once
# every one is checked; a missing file has none. Otherwise sets refusal to
# why FILE is not read, and fails.
read_words() {
    words='' refusal=''
    [ -e "$1" ] || [ -L "$1" ] || return 0
    # A fifo, a device or a link to one could hold the boot for ever; a
    # file of /proc or /sys passes -f, and may block or change as it is read.
    if [ ! -f "$1" ]; then
        refusal="is not a plain file"
        return 1
    fi
    case $(readlink -f "$1" 2>/dev/null || echo /proc) in
    /proc/* | /sys/*)
        refusal="is not a plain file"
        return 1
        ;;
    esac
    if [ ! -r "$1" ] ||
        ! size=$(dd if="$1" bs=$((MAX_BYTES + 1)) count=1 2>/dev/null | wc -c); then
        refusal="cannot be read"
        return 1
    fi
    if [ "$size" -gt $MAX_BYTES ]; then
        refusal="is longer than $MAX_BYTES bytes"
        return 1
    fi
    # Bytes are bytes under LC_ALL=C, whatever the locale: a NUL, which
    # the shell would drop, or a byte that is no UTF-8 refuses the file.
    if [ "$(dd if="$1" bs=$((MAX_BYTES + 1)) count=1 2>/dev/null |
        LC_ALL=C tr -d '\000' | wc -c)" -ne "$size" ]; then
        refusal="holds a NUL byte"
        return 1
    fi
    if [ "$(dd if="$1" bs=$((MAX_BYTES + 1)) count=1 2>/dev/null |
        LC_ALL=C sed "$(utf8_sequences)" | LC_ALL=C tr -d '\000-\177' | wc -c)" -ne 0 ]; then
        refusal="holds bytes that are not UTF-8"
        return 1
    fi
    # Comments go by sed, whose time grows with the line, not with its square.
    text=$(dd if="$1" bs=$((MAX_BYTES + 1)) count=1 2>/dev/null)
    text=$(printf '%s\n' "${text#"$BOM"}" | LC_ALL=C tr '\r\t' '\n ' | LC_ALL=C sed 's/#.*//')
    check_words "$1" <<WORDS
$text
WORDS
    case $? in
    0) ;;
    2)
        refusal="cannot be checked without the tool"
        return 1
        ;;
    *)
        refusal="has words that are no options and values"
        return 1
        ;;
    esac
    # Split into words only: no glob may turn a word into file names.
    set -f
    # shellcheck disable=SC2086 # word splitting is the point
    set -- $text
    set +f
    words=$*
}

# plain_file FILE: whether FILE is a plain file itself, not a link to one.
plain_file() {
    [ -f "$1" ] && [ ! -L "$1" ]
}

# new_mode: the mode that the umask leaves of 0666, for a new file.
new_mode() {
    printf '%o' $((0666 & ~0$(umask)))
}

# replace_whole FILE: FILE's new text from standard input, written beside
# it and synced, then renamed over it and synced again: a reset at any
# moment leaves the old file or the new one, never a part. The new file is
# made by mktemp, a name no one can have planted; FILE must be a plain file
# or missing, but for CONFIG, which may be a link, replaced through it.
replace_whole() {
    replace_target=$1 new_file=''
    if [ -L "$1" ] && [ "$1" = "$CONFIG" ]; then
        replace_target=$(readlink -f "$1") || replace_target=''
    fi
    if [ -n "$replace_target" ] && [ ! -L "$replace_target" ] &&
        { [ ! -e "$replace_target" ] || [ -f "$replace_target" ]; } &&
        new_file=$(mktemp "$replace_target.XXXXXX" 2>/dev/null) && chmod "$(new_mode)" "$new_file" &&
        cat >"$new_file" && sync && mv -f "$new_file" "$replace_target" && sync; then
        return 0
    fi
    [ -z "$new_file" ] || rm -f "$new_file"
    echo "$ME: cannot write $1: nothing of it changed" >&2
    return 1
}

# mode_of FOLDER: sets mode and uid to FOLDER's, as ls -ldn lists them.
mode_of() {
    mode='' uid=''
    listing=$(ls -ldn "$1" 2>/dev/null) || return 1
    read -r mode _ uid _ <<LISTING
$listing
LISTING
    [ -n "$uid" ]
}

# trusted_state: whether the files of STATE can be trusted, which the
# search's plan must be, since it names the check that is run. STATE is a
# folder, not a link, owned by root or this user and writable by no one
# else; the folders above it are owned by root or this user too, and no
# other user may write them, unless they are sticky (such as /tmp), where no
# other user can rename what is in them; and
# its files are plain files, not links. Otherwise sets refusal to why not,
# and fails; a missing STATE fails with refusal empty.
trusted_state() {
    refusal=''
    if [ -L "$STATE" ]; then
        refusal="is a symbolic link"
        return 1
    fi
    [ -e "$STATE" ] || return 1
    if [ ! -d "$STATE" ]; then
        refusal="is not a folder"
        return 1
    fi
    case $STATE in
    /*) ;;
    *) refusal="is not an absolute path"; return 1 ;;
    esac
    if ! mode_of "$STATE"; then
        refusal="cannot be listed"
        return 1
    fi
    if [ "$uid" != 0 ] && [ "$uid" != "$(id -u)" ]; then
        refusal="is not owned by root"
        [ "$(id -u)" = 0 ] || refusal="$refusal or $(id -un)"
        return 1
    fi
    case $mode in
    ?????w* | ????????w*) refusal="is writable by others"; return 1 ;;
    esac
    # Where the folders above it are links, the folders they lead to.
    above=$(cd -P "${STATE%/*}/" 2>/dev/null && pwd -P) || above=''
    while :; do
        if [ -z "$above" ] || ! mode_of "$above"; then
            refusal="is under a folder that cannot be listed"
            return 1
        fi
        case $mode in
        ????????w[!tT]*)
            refusal="is under $above, which others may write"
            return 1
            ;;
        esac
        # Its owner could rename STATE away and put another in its place.
        if [ "$uid" != 0 ] && [ "$uid" != "$(id -u)" ]; then
            refusal="is under $above, which another user owns"
            return 1
        fi
        [ "$above" != / ] || break
        above=${above%/*}
        above=${above:-/}
    done
    # before, which --undo applies, and output, which --status prints, too.
    for name in search trial log before output; do
        if [ -L "$STATE/$name" ] || { [ -e "$STATE/$name" ] && [ ! -f "$STATE/$name" ]; }; then
            refusal="holds $name, which is not a plain file"
            return 1
        fi
    done
}

# The search's lock is STATE/lock.N of the highest N, which holds
# "PID BOOT START": the process, the boot (/proc/sys/kernel/random/boot_id)
# and the process's start time in clock ticks since that boot, so that a
# number that another process has since taken is no search. The highest is
# never removed, so a lock is taken by making the next one with ln, which
# fails when it exists: of two that take over one stale lock, one wins.

# process_start PID: the start time of the process, from /proc/PID/stat;
# nothing for a zombie, which has ended though no parent has waited for it.
process_start() {
    proc_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The fields after the command's name, which may hold blanks: the state
    # is the first of them, the start time the twentieth.
    proc_stat=${proc_stat##*") "}
    case $proc_stat in
    Z* | X*) return 1 ;;
    esac
    printf '%s\n' "$proc_stat" | cut -d ' ' -f 20
}

# lock_holder: whether the lock is held by a process alive in this boot;
# sets holder to its PID, and lock_number to the highest N (0 for none).
# A lock that is not a plain file is not read.
lock_holder() {
    lock_number=0 holder=''
    case $- in
    *f*) lock_glob='' ;;
    *) lock_glob=yes ;;
    esac
    set +f
    for lock_file in "$STATE"/lock.*; do
        lock_n=${lock_file##*/lock.}
        case $lock_n in
        '' | 0* | *[!0-9]* | ??????????*) ;;
        *) [ "$lock_n" -le "$lock_number" ] || lock_number=$lock_n ;;
        esac
    done
    [ -n "$lock_glob" ] || set -f
    lock_file=$STATE/lock.$lock_number
    [ "$lock_number" -gt 0 ] && plain_file "$lock_file" || return 1
    held_by='' held_in='' held_since=''
    read -r held_by held_in held_since 2>/dev/null <"$lock_file"
    case $held_by in
    '' | *[!0-9]*) return 1 ;;
    esac
    this_boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)
    [ -n "$this_boot" ] && [ "$held_in" = "$this_boot" ] && [ -n "$held_since" ] &&
        [ "$(process_start "$held_by")" = "$held_since" ] || return 1
    holder=$held_by
}

# plan_value KEY: what the unfinished search's plan, STATE/search, holds for KEY.
plan_value() {
    plain_file "$STATE/search" || return 0
    sed -n "s/^$1 //p" "$STATE/search" 2>/dev/null
}

# search_trials: "FIELD VALUE OUTCOME" of each trial that STATE/log records
# for the unfinished search, its lines after the plan's since. A line reads
#   WHEN FIELD VALUE | WORDS | CHECK | OUTCOME
search_trials() {
    plain_file "$STATE/log" || return 0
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
