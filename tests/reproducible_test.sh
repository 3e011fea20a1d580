#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release archive depends on the commit alone: two clones of HEAD at
# different paths, built one after the other under different umasks and time
# zones, give byte-identical archives whose checksums verify, holding the
# files of an install and nothing else.
#   reproducible_test.sh [REPO]     REPO defaults to this checkout
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)
commit=$(git -C "$repo" rev-parse HEAD)
git -C "$repo" diff --quiet HEAD -- ||
    echo "reproducible_test: the checkout has uncommitted changes; this tests the commit $commit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

release() { # release DIR UMASK TZ LOCALE: the clone, its build and its archive under them
    (
        umask "$2"
        export TZ=$3 LC_ALL=$4
        git clone -q --no-hardlinks "$repo" "$1"
        git -C "$1" checkout -q --detach "$commit"
        cd "$1" && scripts/release --no-tests
    ) 2>&1 | sed "s|^|umask $2, $3: |"
}
release "$work/a" 022 UTC C
release "$work/elsewhere/at/another/depth/b" 077 Pacific/Kiritimati C.UTF-8

a=$(ls "$work"/a/dist/*.tar.gz)
b=$(ls "$work"/elsewhere/at/another/depth/b/dist/*.tar.gz)
cmp "$a" "$b" || { echo "the two archives differ"; exit 1; }
cmp "$work/a/dist/SHA256SUMS" "$work/elsewhere/at/another/depth/b/dist/SHA256SUMS"
(cd "$work/a/dist" && sha256sum --quiet -c SHA256SUMS) || { echo "SHA256SUMS does not verify"; exit 1; }

# One top folder laid out like an install prefix, owned by 0, with the
# commit's time and modes by kind.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/a/build/release/CMakeCache.txt")
[ "$(basename "$a")" = "sdramtune-$version-armv4t-linux.tar.gz" ] || { echo "archive named $(basename "$a")"; exit 1; }
top=sdramtune-$version
expected="$top/etc/init.d/sdramtune
$top/lib/systemd/system/sdramtune.service
$top/sbin/sdramtune
$top/sbin/sdramtune-check
$top/sbin/sdramtune-search
$top/share/bash-completion/completions/sdramtune
$top/share/bash-completion/completions/sdramtune-check
$top/share/bash-completion/completions/sdramtune-search
$top/share/doc/sdramtune/COPYRIGHT.musl
$top/share/doc/sdramtune/LICENSE
$top/share/doc/sdramtune/README
$top/share/man/man8/sdramtune-check.8
$top/share/man/man8/sdramtune-search.8
$top/share/man/man8/sdramtune.8
$top/share/sdramtune/functions.sh"
found=$(tar -tzf "$a" | grep -v '/$')
[ "$found" = "$expected" ] || { echo "archive holds:"; echo "$found"; echo "expected:"; echo "$expected"; exit 1; }
# Folders only where they are the tool's alone: the board's own keep theirs.
folders=$(tar -tzf "$a" | grep '/$')
[ "$folders" = "$top/
$top/share/doc/sdramtune/
$top/share/sdramtune/" ] || { echo "archive's folder entries:"; echo "$folders"; exit 1; }
when=$(TZ=UTC git -C "$repo" log -1 --format=%cd --date=format-local:'%Y-%m-%d %H:%M' "$commit")
bad=$(TZ=UTC tar -tvzf "$a" | awk -v when="$when" '
    { kind = substr($1, 1, 1); want = kind == "d" ? "drwxr-xr-x" : "-rw-r--r--" }
    $6 ~ /(sbin|init\.d)\/sdramtune(-search|-check)?$/ { want = "-rwxr-xr-x" }
    $1 != want || $2 != "0/0" || $4 " " $5 != when { print }')
[ -z "$bad" ] || { echo "entries with the wrong mode, owner or time (want $when):"; echo "$bad"; exit 1; }
# The archive's binaries are the ones built.
for program in sdramtune sdramtune-check; do
    tar -xzOf "$a" "$top/sbin/$program" | cmp - "$work/a/build/release/$program"
done
echo "reproducible: $(basename "$a") identical from both clones, $(stat -c %s "$a") bytes, sha256 $(sha256sum <"$a" | cut -d' ' -f1)"
