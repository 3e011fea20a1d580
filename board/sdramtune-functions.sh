# SPDX-License-Identifier: MIT
# The init script and sdramtune-search source these functions.
#
# They are POSIX sh, for busybox. Every loop runs over words or lines that
# the scripts have checked. No file is read into an expansion whose cost
# grows with the square of a line, and nothing that is read is ever run.
#
# The sourcing script sets ME (how its messages begin), TOOL (the tool),
# CONFIG (the known-good file) and STATE (the folder of the trials). The
# functions set variables that the script then reads.
# shellcheck disable=SC2034

# A saved set is under 100 bytes, so nothing longer is read.
MAX_BYTES=4096
BOM=$(printf '\357\273\277')

# option_ranges prints the options and ranges that the tool's --help lists,
# in its order, as "--cas:2:3 --trc:1:16 ...". It prints nothing when the
# tool is missing, and no_ranges then says why.
option_ranges() {
    [ -f "$TOOL" ] && [ -x "$TOOL" ] || return 0
    "$TOOL" --help | sed -n 's/^  \(--[a-z]*\) X  *\([0-9]*\) to \([0-9]*\) .*/\1:\2:\3/p' |
        tr '\n' ' '
}

# no_ranges says why the tool's --help gave no options, naming the tool.
no_ranges() {
    if [ ! -f "$TOOL" ] || [ ! -x "$TOOL" ]; then
        echo "$TOOL is missing or not executable"
    else
        echo "$TOOL --help lists no options"
    fi
}

# tool_options sets ranges to what option_ranges prints, after a blank,
# and all_fields to the options' names without their dashes, each followed
# by a blank. It fails when the tool lists no options.
tool_options() {
    ranges=" $(option_ranges)"
    [ "$ranges" != " " ] || return 1
    all_fields=''
    for range in $ranges; do
        range=${range#--}
        all_fields="$all_fields${range%%:*} "
    done
}

# range_of OPTION sets min and max to OPTION's range, from $ranges.
range_of() {
    range=${ranges#*" $1:"}
    min=${range%%:*}
    range=${range#*:}
    max=${range%% *}
}

# in_range WORD tells whether the decimal WORD lies within min and max.
# Leading zeros go first, as the tool reads 03 as 3. A number of more than
# five digits is out of every range, and too long for test. Only two tests
# that both succeed put it in range, so a test that fails counts against it.
in_range() {
    digits=${1#"${1%%[!0]*}"}
    [ ${#digits} -le 5 ] && [ "${digits:-0}" -ge "$min" ] && [ "${digits:-0}" -le "$max" ]
}

# check_words NAME reads NAME's lines on standard input, with the comments
# gone. It reports each word that is not an option followed by a value in
# its range, and fails if there is one: with status 1, or 2 when the tool
# lists no options. It asks the tool for the ranges once a run, at the
# first word.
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
                # The value after a word that is no option is no second
                # fault.
                if [ -n "$skip" ]; then
                    skip=''
                    case $word in
                    *[!0-9]*) ;;
                    *) continue ;;
                    esac
                fi
                # Only a whole option word matches: a colon, a blank or a
                # range of the list does not.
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

# The tool prints the --show line, and sdramtune(8) gives its grammar
# under "The --show line". It is a list of pairs, an option and then its
# value, with one blank after each word but the last. The boot file's
# words, a trial's words and the plan's start set are lists of the same
# pairs, and read_show is the one reader of such a list in board/.

# read_show LIST prints each pair of LIST as "OPTION VALUE" on a line of
# its own, in LIST's order. read_show LIST OPTION prints only the value of
# the first pair that names OPTION, and nothing when no pair does. A word
# left over at the end of LIST, which has no value, is no pair.
read_show() {
    show_option=${2:-}
    # shellcheck disable=SC2086 # the list's words, split
    set -- $1
    while [ $# -ge 2 ]; do
        if [ -z "$show_option" ]; then
            printf '%s %s\n' "$1" "$2"
        elif [ "$1" = "$show_option" ]; then
            printf '%s\n' "$2"
            return 0
        fi
        shift 2
    done
}

# The bytes of valid UTF-8 sequences of two to four bytes, as expressions
# of sed that remove them under LC_ALL=C. Whatever then remains above 0x7F
# is no UTF-8.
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

# read_words FILE sets words to FILE's words, one blank between two, once
# every one of them is checked; a missing file has none. Otherwise, and
# for a link to a missing file, it sets refusal to why FILE is not read,
# and fails.
read_words() {
    words='' refusal=''
    [ -e "$1" ] || [ -L "$1" ] || return 0
    # A link that leads to no file is a file that was meant and is gone,
    # not a board that has none: it is refused, and said.
    if [ ! -e "$1" ]; then
        refusal="is a link to a missing file"
        return 1
    fi
    # A fifo, a device or a link to one could hold the boot for ever. A
    # file of /proc or /sys passes -f, and may block or change as it is
    # read.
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
    # Bytes are bytes under LC_ALL=C, whatever the locale. A NUL, which the
    # shell would drop, or a byte that is no UTF-8 refuses the file.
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
    # Sed removes the comments, as its time grows with the line and not
    # with the line's square.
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
    # The text is split into words only: no glob may turn a word into the
    # names of files.
    set -f
    # shellcheck disable=SC2086 # word splitting is the point
    set -- $text
    set +f
    words=$*
}

# plain_file FILE tells whether FILE is a plain file itself, not a link.
plain_file() {
    [ -f "$1" ] && [ ! -L "$1" ]
}

# new_mode prints the mode that the umask leaves of 0666, for a new file.
new_mode() {
    printf '%o' $((0666 & ~0$(umask)))
}

# replace_whole FILE writes FILE's new text, from standard input, beside it
# and syncs it, then renames it over FILE and syncs again. A reset at any
# moment thus leaves the old file or the new one, never a part. mktemp
# makes the new file, under a name that no one can have planted. FILE must
# be a plain file or missing; only CONFIG may be a link, and is replaced
# through it.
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

# mode_of FOLDER sets mode and uid to FOLDER's, as ls -ldn lists them.
mode_of() {
    mode='' uid=''
    listing=$(ls -ldn "$1" 2>/dev/null) || return 1
    read -r mode _ uid _ <<LISTING
$listing
LISTING
    [ -n "$uid" ]
}

# trusted_state tells whether the files of STATE can be trusted, as the
# plan of a search must be: it names the check that is run. STATE must be a
# folder, not a link, owned by root or this user and writable by no one
# else. The folders above it must be owned by root or this user too, and
# no other user may write them unless they are sticky (such as /tmp), as
# then no other user can rename what is in them. The files of STATE must be
# plain files, not links. Otherwise trusted_state sets refusal to why not,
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
    # Where the folders above it are links, the gate looks at the folders
    # that they lead to.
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
        # The owner of a folder above could rename STATE away and put
        # another in its place.
        if [ "$uid" != 0 ] && [ "$uid" != "$(id -u)" ]; then
            refusal="is under $above, which another user owns"
            return 1
        fi
        [ "$above" != / ] || break
        above=${above%/*}
        above=${above:-/}
    done
    # The gate also covers before, which --undo applies, and output, which
    # --status prints.
    for name in search trial log before output; do
        if [ -L "$STATE/$name" ] || { [ -e "$STATE/$name" ] && [ ! -f "$STATE/$name" ]; }; then
            refusal="holds $name, which is not a plain file"
            return 1
        fi
    done
}

# The search's lock is STATE/lock.N of the highest N. It holds "PID BOOT
# START": the process, the boot (/proc/sys/kernel/random/boot_id) and the
# process's start time in clock ticks since that boot, so that a number
# that another process has taken since is no search. The highest lock is
# never removed. A search takes the lock by making the next one with ln,
# which fails when it exists, so that of two searches that take over one
# stale lock, one wins.

# process_start PID prints the start time of the process, from
# /proc/PID/stat. It prints nothing for a zombie, which has ended though no
# parent has waited for it.
process_start() {
    proc_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The command's name may hold blanks. Of the fields after it, the state
    # is the first and the start time the twentieth.
    proc_stat=${proc_stat##*") "}
    case $proc_stat in
    Z* | X*) return 1 ;;
    esac
    printf '%s\n' "$proc_stat" | cut -d ' ' -f 20
}

# lock_holder tells whether a process alive in this boot holds the lock.
# It sets holder to that process's PID, and lock_number to the highest N
# (0 when there is none). It does not read a lock that is not a plain file.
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

# The plan of an unfinished search is STATE/search. It has eight lines,
# each a key, one blank and the key's value, and each key once:
#
#   fields FIELD...       the fields to search, in their order
#   check COMMAND         the check, which sh -c runs
#   margin N              the steps to back off, 0 to 99999
#   unattended yes|no     whether a boot goes on with the search
#   start LIST            the set that the search starts from, as --show
#                         prints it, with the clock when it is searched
#   since N               how many lines STATE/log held at the start
#   first SECONDS         how long the check's first run took
#   timeout default|SECONDS   how long a check may run
#
# write_plan writes the keys in this order. A reader takes them in any
# order: plan_value reads one, and check_plan holds the whole file to this
# form before a search goes on with it.

# write_plan FIELDS CHECK MARGIN UNATTENDED START SINCE FIRST TIMEOUT
# replaces the plan with one that holds these values, in the order of the
# keys.
write_plan() {
    printf 'fields %s\ncheck %s\nmargin %s\nunattended %s\nstart %s\nsince %s\nfirst %s\ntimeout %s\n' \
        "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" | replace_whole "$STATE/search"
}

# plan_value KEY prints what the plan of the unfinished search holds for
# KEY.
plan_value() {
    plain_file "$STATE/search" || return 0
    sed -n "s/^$1 //p" "$STATE/search" 2>/dev/null
}

# check_plan tells whether the plan is one that a search wrote, as a file
# system that a reset left unclean can hold anything. Each key must be
# there once, with nothing else, and each value well formed; the start set
# must name every timing of the tool once. Otherwise check_plan sets
# refusal to why not, and fails. It needs ranges and all_fields, which
# tool_options sets.
check_plan() {
    plan=$STATE/search refusal=''
    shape=$(awk '
        { key = $0; sub(/ .*/, "", key) }
        key !~ /^(fields|check|margin|unattended|start|since|first|timeout)$/ ||
            $0 !~ /^[a-z]+ ./ || seen[key]++ {
            bad = 1
        }
        END { print (bad || NR != 8) ? "bad" : "good" }' "$plan" 2>/dev/null)
    if [ "$shape" != good ]; then
        refusal="its lines are not fields, check, margin, unattended,"
        refusal="$refusal start, since, first and timeout, each once"
        return 1
    fi
    fields=$(plan_value fields) seen=' '
    for field in $fields; do
        case " $all_fields" in
        *" $field "*) ;;
        *) refusal="it names no field of the tool: $field"; return 1 ;;
        esac
        case $seen in
        *" $field "*) refusal="it names $field twice"; return 1 ;;
        esac
        seen="$seen$field "
    done
    if [ "$seen" = ' ' ]; then
        refusal="it names no field"
        return 1
    fi
    case $(plan_value margin) in
    '' | *[!0-9]* | ??????*)
        refusal="its margin is no number of steps"
        return 1
        ;;
    esac
    case $(plan_value unattended) in
    yes | no) ;;
    *) refusal="its unattended is neither yes nor no"; return 1 ;;
    esac
    # The first run's time is seconds. The limit of a check is the default
    # or seconds.
    case $(plan_value first) in
    '' | 0?* | *[!0-9]* | ?????????*)
        refusal="its first is no number of seconds"
        return 1
        ;;
    esac
    case $(plan_value timeout) in
    default) ;;
    '' | 0* | *[!0-9]* | ???????*)
        refusal="its timeout is neither default nor seconds"
        return 1
        ;;
    esac
    lines=0
    [ ! -f "$STATE/log" ] || lines=$(($(wc -l <"$STATE/log")))
    since=$(plan_value since)
    # A since past the log's end would make again the trials that the log
    # decided.
    case $since in
    '' | *[!0-9]* | ??????????*)
        refusal="its since is no line of $STATE/log"
        return 1
        ;;
    esac
    [ "$since" -le "$lines" ] || {
        refusal="its since is no line of $STATE/log"
        return 1
    }
    start=$(plan_value start) named=' '
    printf '%s\n' "$start" | check_words "$plan" || {
        refusal="its start set is not the tool's options"
        return 1
    }
    # A timing that the start set lacks would be the registers' at each
    # trial, a value that no trial stepped to.
    while read -r start_option start_value; do
        [ -n "$start_option" ] || continue
        case $named in
        *" $start_option "*)
            refusal="its start set names $start_option twice"
            return 1
            ;;
        esac
        named="$named$start_option "
    done <<PAIRS
$(read_show "$start")
PAIRS
    for range in $ranges; do
        option=${range%%:*}
        # The clock cannot be read back, so the start set names it only
        # when the clock is searched.
        if [ "$option" = --cpuclk ]; then
            case " $fields " in
            *" cpuclk "*) ;;
            *) continue ;;
            esac
        fi
        case $named in
        *" $option "*) ;;
        *) refusal="its start set lacks $option"; return 1 ;;
        esac
    done
}

# The record of the trial under way is STATE/trial. It has two lines: the
# trial, "FIELD VALUE", and then the list of words that it applies. The
# search writes it with write_trial, and syncs it, before it applies the
# trial. read_trial reads it back, at boot and for --status.

# write_trial FIELD VALUE WORDS replaces the record with this trial's.
write_trial() {
    printf '%s %s\n%s\n' "$1" "$2" "$3" | replace_whole "$STATE/trial"
}

# read_trial sets field, value and trial_words to the record's trial.
read_trial() {
    field='' value='' trial_words=''
    { read -r field value && read -r trial_words; } <"$STATE/trial"
}

# drop_trial removes the trial's record for good.
drop_trial() {
    rm -f "$STATE/trial" && sync
}

# The trial log is STATE/log. Each trial adds one line, and no line is
# ever changed:
#
#   WHEN FIELD VALUE | WORDS | CHECK | OUTCOME
#
# WHEN is the date and the time, "%Y-%m-%d %H:%M:%S". FIELD VALUE is the
# trial, and "all kept" the kept set's check as a whole. WORDS is the list
# that the trial applied, CHECK the plan's check, and OUTCOME one of
# passed, failed, hung and "timed out". A blank, a bar and a blank part the
# four; as the check may hold " | " itself, a reader takes the first part
# and the last. The trials of the unfinished search are the lines after the
# plan's since. log_trial writes a line, and search_trials reads them.

# log_trial FIELD VALUE WORDS OUTCOME adds the trial's line to the log.
log_trial() {
    {
        [ ! -f "$STATE/log" ] || cat "$STATE/log"
        printf '%s %s %s | %s | %s | %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" "$2" "$3" \
            "$(plan_value check)" "$4"
    } | replace_whole "$STATE/log"
}

# search_trials prints "FIELD VALUE OUTCOME" for each trial that the log
# holds for the unfinished search.
search_trials() {
    plain_file "$STATE/log" || return 0
    awk -F ' [|] ' -v since="$(plan_value since)" '
        NR > since { n = split($1, w, " "); if (n == 4 && NF >= 4) print w[3], w[4], $NF }' \
        "$STATE/log"
}

# trial_outcome FIELD VALUE prints the outcome that the log holds for the
# trial FIELD VALUE of the unfinished search, or nothing. It knows an
# outcome by its first word, and prints "timed out" for timed.
trial_outcome() {
    search_trials | awk -v key="$1 $2" '
        $1 " " $2 == key { print ($3 == "timed" ? "timed out" : $3); exit }'
}

# recover_trial, at boot, logs the trial that the board restarted in (a
# hang, a watchdog's reset, a power-cycle) as hung, unless its outcome was
# logged just before the restart, and says so on standard error. The trial
# is never applied again.
recover_trial() {
    [ -f "$STATE/trial" ] || return 0
    read_trial
    if [ -n "$field" ] && [ -z "$(trial_outcome "$field" "$value")" ]; then
        log_trial "$field" "$value" "$trial_words" hung || return 1
        echo "$ME: the board restarted during the trial $field $value" \
            "($trial_words): logged as hung in $STATE/log, and not applied" >&2
    fi
    drop_trial
}
