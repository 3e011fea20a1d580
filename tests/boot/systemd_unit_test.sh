#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed systemd unit passes systemd's own check, with the staged
# tree as its root, and says what README says of it.
set -euo pipefail
build=${1:?usage: systemd_unit_test.sh BUILD_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
unit=/usr/local/lib/systemd/system/sdramtune.service
# It warns and still succeeds on unknown keys and values: any word fails.
report=$(systemd-analyze verify --man=no --root="$stage" "$unit" 2>&1) || { echo "$report"; exit 1; }
[ -z "$report" ] || { echo "systemd-analyze verify reports:"; echo "$report"; exit 1; }
for line in Type=oneshot ConditionPathExists='|/etc/sdramtune' \
    ConditionPathIsSymbolicLink='|/etc/sdramtune' DefaultDependencies=no \
    'Before=sysinit.target shutdown.target' 'ExecStart=/usr/local/etc/init.d/sdramtune start' \
    WantedBy=sysinit.target TimeoutStartSec=30 RemainAfterExit=yes \
    'After=systemd-remount-fs.service local-fs.target' \
    'RequiresMountsFor=/usr/local/sbin /usr/local/etc/init.d /usr/local/share/sdramtune/functions.sh /var/lib/sdramtune'; do
    grep -qxF "$line" "$stage$unit" || { echo "the unit lacks $line"; exit 1; }
done
# The unit's own conditions, on a stand-in for /etc/sdramtune: it runs for a
# file and for a link to a missing file, which the script reports, and is
# skipped when there is nothing.
conditions=()
while IFS= read -r line; do
    conditions+=("${line//\/etc\/sdramtune/$stage/config}")
done < <(grep '^Condition' "$stage$unit")
runs() { systemd-analyze condition "${conditions[@]}" >/dev/null 2>&1; }
: >"$stage/config"
runs || { echo "the unit is skipped with a file at /etc/sdramtune"; exit 1; }
rm "$stage/config" && ln -s "$stage/missing" "$stage/config"
runs || { echo "the unit is skipped with a link to a missing file at /etc/sdramtune"; exit 1; }
rm "$stage/config"
! runs || { echo "the unit runs with nothing at /etc/sdramtune"; exit 1; }
echo "unit ok"
