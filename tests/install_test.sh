#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A staged install puts everything under the prefix inside DESTDIR, the
# licence included; the board binary, which contains musl, brings musl's
# notice along.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR [board]}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
expected="$stage/usr/local/etc/init.d/sdramtune
$stage/usr/local/lib/systemd/system/sdramtune.service
$stage/usr/local/sbin/sdramtune
$stage/usr/local/sbin/sdramtune-check
$stage/usr/local/sbin/sdramtune-search
$stage/usr/local/share/bash-completion/completions/sdramtune
$stage/usr/local/share/bash-completion/completions/sdramtune-check
$stage/usr/local/share/bash-completion/completions/sdramtune-search
$(if [ "${2:-}" = board ]; then echo "$stage/usr/local/share/doc/sdramtune/COPYRIGHT.musl"; fi)
$stage/usr/local/share/doc/sdramtune/LICENSE
$stage/usr/local/share/doc/sdramtune/README
$stage/usr/local/share/man/man8/sdramtune-check.8
$stage/usr/local/share/man/man8/sdramtune-search.8
$stage/usr/local/share/man/man8/sdramtune.8
$stage/usr/local/share/sdramtune/functions.sh"
expected=$(sed '/^$/d' <<<"$expected")
found=$(find "$stage" -type f | sort)
if [ "$found" != "$expected" ]; then
    echo "installed:"; echo "$found"; echo "expected:"; echo "$expected"; exit 1
fi
for program in sbin/sdramtune sbin/sdramtune-check sbin/sdramtune-search etc/init.d/sdramtune; do
    [ -x "$stage/usr/local/$program" ] || { echo "$program is not executable"; exit 1; }
done
# The boot files name the installed tool and script, under the prefix given
# to the install, not the one configured.
for script in etc/init.d/sdramtune sbin/sdramtune-search; do
    grep -qx 'TOOL=/usr/local/sbin/sdramtune' "$stage/usr/local/$script" ||
        { echo "$script does not run /usr/local/sbin/sdramtune"; exit 1; }
    grep -qx 'FUNCTIONS=/usr/local/share/sdramtune/functions.sh' "$stage/usr/local/$script" ||
        { echo "$script does not source the installed functions"; exit 1; }
done
# The search's default check is the installed one.
grep -qx 'CHECK=/usr/local/sbin/sdramtune-check' "$stage/usr/local/sbin/sdramtune-search" ||
    { echo "sbin/sdramtune-search does not run /usr/local/sbin/sdramtune-check"; exit 1; }
grep -qx 'ExecStart=/usr/local/etc/init.d/sdramtune start' \
    "$stage/usr/local/lib/systemd/system/sdramtune.service" ||
    { echo "the unit does not run /usr/local/etc/init.d/sdramtune"; exit 1; }
if grep -nE '@[A-Z_]+@' "$stage/usr/local/etc/init.d/sdramtune" "$stage/usr/local/sbin/sdramtune-search" \
    "$stage/usr/local/lib/systemd/system/sdramtune.service"; then
    echo "a boot file was left unconfigured"; exit 1
fi
cmp -s "$stage/usr/local/share/doc/sdramtune/README" "$(dirname "$0")/../README.md" ||
    { echo "the installed README is not README.md"; exit 1; }
grep -q '^Copyright (c) 2026 the sdramtune authors$' "$stage/usr/local/share/doc/sdramtune/LICENSE" ||
    { echo "the installed LICENSE is not ours"; exit 1; }
if [ "${2:-}" = board ]; then
    grep -q 'musl as a whole is licensed under the following standard MIT license' \
        "$stage/usr/local/share/doc/sdramtune/COPYRIGHT.musl" || { echo "musl's notice is not musl's"; exit 1; }
fi
echo "install ok"
