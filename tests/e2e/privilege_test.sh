#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An unprivileged user cannot open /dev/mem: the tool says so and ends with 1.
#
# Needs root for its simulated board: a private mount namespace whose /dev is a
# fresh tmpfs holding null and a root-owned mode-0600 plain file named mem.
# The binary then runs there as nobody. Nothing outside the namespace sees it.
set -uo pipefail
binary=$(readlink -f "${1:?usage: privilege_test.sh BINARY}")

if [ -e /dev/mem ]; then
    echo "refusing to run: this machine has a real /dev/mem"; exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the simulated board needs root (a mount namespace and setpriv)"; exit 77
fi
for tool in unshare setpriv; do
    command -v $tool >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

# Outside the namespace, so that it can be removed once the mounts are gone.
keep=$(mktemp -d)
trap 'rm -rf "$keep"' EXIT

# shellcheck disable=SC2016
unshare --mount --propagation private bash -euo pipefail -c '
    binary=$1 keep=$2
    touch "$keep/null"
    mount --bind /dev/null "$keep/null"
    cp "$binary" "$keep/sdramtune"
    chmod 0755 "$keep" "$keep/sdramtune"
    mount -t tmpfs -o mode=0755 simboard /dev
    touch /dev/null && mount --bind "$keep/null" /dev/null
    install -m 0600 -o root -g root /dev/null /dev/mem
    # The board file, checked: a plain file, owned by root, for root alone.
    [ -f /dev/mem ] && [ ! -c /dev/mem ] && [ "$(stat -c %u:%a /dev/mem)" = 0:600 ] ||
        { echo "the board file is wrong: $(ls -l /dev/mem)"; exit 1; }
    set +e
    setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
        "$keep/sdramtune" --trcd 3 --cpuclk 200 >"$keep/out" 2>"$keep/err"
    status=$?
    set -e
    want="open(/dev/mem): Permission denied"
    if [ $status -ne 1 ] || [ -s "$keep/out" ] || [ "$(cat "$keep/err")" != "$want" ]; then
        echo "FAIL: status $status, stdout [$(cat "$keep/out")], stderr [$(cat "$keep/err")]"
        exit 1
    fi
    [ ! -s /dev/mem ] || { echo "FAIL: /dev/mem was written"; exit 1; }
    echo "ok: $want, status 1"
' _ "$binary" "$keep"
