#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# private_dev.sh KEEP COMMAND...: runs COMMAND in a private mount namespace
# whose /dev is a fresh tmpfs named simboard, holding only null (bound back
# in). There the tests make /dev/mem a plain file; nothing outside sees it.
# KEEP, a directory outside, anchors the bind of /dev/null. Needs root.
set -euo pipefail
keep=${1:?usage: private_dev.sh KEEP COMMAND...}
shift
[ $# -gt 0 ] || { echo "usage: private_dev.sh KEEP COMMAND..." >&2; exit 2; }
# The mounts happen only after unshare: the machine's own /dev is never covered.
# shellcheck disable=SC2016
exec unshare --mount --propagation private bash -euo pipefail -c '
    keep=$1
    shift
    touch "$keep/null"
    mount --bind /dev/null "$keep/null"
    mount -t tmpfs -o mode=0755 simboard /dev
    touch /dev/null
    mount --bind "$keep/null" /dev/null
    exec "$@"
' _ "$keep" "$@"
