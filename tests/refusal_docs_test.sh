#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# README and the man page explain every way /dev/mem can refuse the tool.
set -euo pipefail
usage="usage: refusal_docs_test.sh README PAGE WINDOW_SOURCE"
readme=${1:?$usage}
page=${2:?$usage}
window=${3:?$usage}
# README's section and the page's DIAGNOSTICS, each on one line.
section=$(sed -n '/^## When \/dev\/mem refuses$/,/^## /p' "$readme" | tr -s ' \n' '  ')
diagnostics=$(MANWIDTH=80 man -l "$page" 2>/dev/null | sed -n '/^DIAGNOSTICS$/,/^[A-Z]/p' | tr -s ' \n' '  ')
[ -n "$section" ] || { echo "README has no section 'When /dev/mem refuses'"; exit 1; }
# What the kernel answers: a node root's alone, no CAP_SYS_RAWIO or a
# lockdown, no driver, no node, a busy window or one in System RAM, and no
# descriptor above 2 under a low limit.
messages=("open(/dev/mem): Permission denied" "open(/dev/mem): Operation not permitted"
          "open(/dev/mem): No such device or address" "open(/dev/mem): No such file or directory"
          "mmap(memregs): Operation not permitted" "fcntl(/dev/mem): Invalid argument"
          # what the tool itself refuses: another device, a short file, a lock held
          ", not the memory device 1, 1"
          "this build runs only on the simulated board"
          "/dev/mem ends before the register window 0xc0000000-0xc000ffff"
          "flock(/dev/mem): still locked after 5 s by")
# Every label the tool prints its errors under, from its one seam to the device.
mapfile -t labels < <(grep -o 'perror("[^"]*")' "$window" | sed 's/^perror("\(.*\)")$/\1: /')
[ "${#labels[@]}" -gt 0 ] || { echo "no perror label found in $window"; exit 1; }
for text in "${messages[@]}" "${labels[@]}"; do
    grep -qF -- "$text" <<<"$section" || { echo "README's refusals lack '$text'"; exit 1; }
    grep -qF -- "$text" <<<"$diagnostics" || { echo "the man page's DIAGNOSTICS lack '$text'"; exit 1; }
done
echo "refusal docs ok"
