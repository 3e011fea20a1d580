#!/usr/bin/env bash
# A staged install puts everything under the prefix inside DESTDIR.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
expected="$stage/usr/local/sbin/sdramtune
$stage/usr/local/share/bash-completion/completions/sdramtune
$stage/usr/local/share/man/man8/sdramtune.8"
found=$(find "$stage" -type f | sort)
if [ "$found" != "$expected" ]; then
    echo "installed:"; echo "$found"; echo "expected:"; echo "$expected"; exit 1
fi
[ -x "$stage/usr/local/sbin/sdramtune" ] || { echo "sdramtune is not executable"; exit 1; }
echo "install ok"
