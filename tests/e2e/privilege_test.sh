#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An unprivileged user cannot open /dev/mem: the tool says so and ends with 1.
#
# Needs root for its simulated board: a private mount namespace whose /dev is a
# fresh tmpfs (private_dev.sh) holding null and a root-owned mode-0600 plain
# file named mem. The binary then runs there as nobody.
set -uo pipefail
binary=$(readlink -f "${1:?usage: privilege_test.sh BINARY}")
here=$(cd "$(dirname "$0")" && pwd)
# The message as tests/expected keeps it, its placeholder filled.
want=$(sed 's/@ERROR@/Permission denied/' "$here/../expected/open-error")
[ -n "$want" ] || { echo "no expected text in $here/../expected/open-error"; exit 1; }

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
# A copy that the user nobody can reach and run.
cp "$binary" "$keep/sdramtune"
chmod 0755 "$keep" "$keep/sdramtune"

# shellcheck disable=SC2016
"$here/private_dev.sh" "$keep" bash -euo pipefail -c '
    keep=$1 want=$2
    install -m 0600 -o root -g root /dev/null /dev/mem
    # The board file, checked: a plain file, owned by root, for root alone.
    [ -f /dev/mem ] && [ ! -c /dev/mem ] && [ "$(stat -c %u:%a /dev/mem)" = 0:600 ] ||
        { echo "the board file is wrong: $(ls -l /dev/mem)"; exit 1; }
    set +e
    setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
        "$keep/sdramtune" --trcd 3 --cpuclk 200 >"$keep/out" 2>"$keep/err"
    status=$?
    set -e
    if [ $status -ne 1 ] || [ -s "$keep/out" ] || [ "$(cat "$keep/err")" != "$want" ]; then
        echo "FAIL: status $status, stdout [$(cat "$keep/out")], stderr [$(cat "$keep/err")]"
        exit 1
    fi
    [ ! -s /dev/mem ] || { echo "FAIL: /dev/mem was written"; exit 1; }
    echo "ok: $want, status 1"
' _ "$keep" "$want"
