#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/release --pack packs a build on a PC that has a /dev/mem of its
# own, since packing runs no tool; the release's build and tests, which run
# the tool, still refuse there. The /dev/mem is a node that is not memory
# (1, 5), in a private mount namespace. Its temporary files lie in private
# folders. README's uninstall removes the archive's files.
#
#   release_pack_test.sh BUILD
set -uo pipefail
build=${1:?usage: release_pack_test.sh BUILD}
here=$(cd "$(dirname "$0")" && pwd)
release=$here/../scripts/release

if [ "${2:-}" = --inside-namespace ]; then
    dist=$3
    if [ "$(stat -f -c %T /dev)" != tmpfs ] || [ -e /dev/mem ]; then
        echo "refusing to run: /dev is not this test's fresh tmpfs"
        exit 1
    fi
    mknod -m 600 /dev/mem c 1 5
    refusal="release: refusing to run on a machine with a real /dev/mem"
    # ARGS|STATUS|the last line of stderr
    for case in "--no-tests|1|$refusal" "|1|$refusal"; do
        IFS='|' read -r args status want <<<"$case"
        # shellcheck disable=SC2086 # ARGS are words
        err=$("$release" $args 2>&1 >/dev/null)
        got=$?
        if [ "$got" != "$status" ] || [ "$(tail -n 1 <<<"$err")" != "$want" ]; then
            echo "scripts/release $args: status $got, want $status; stderr:"; echo "$err"
            exit 1
        fi
    done
    out=$("$release" --pack "$build" "$dist" 2>&1) || { echo "--pack failed:"; echo "$out"; exit 1; }
    archive=$dist/sdramtune-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-armv4t-linux.tar.gz
    [ -f "$archive" ] || { echo "no $archive:"; echo "$out"; exit 1; }
    (cd "$dist" && sha256sum -c --quiet SHA256SUMS) || { echo "SHA256SUMS does not match"; exit 1; }
    # README's uninstall removes every file the archive puts, and nothing else.
    tar -tzf "$archive" | python3 -c '
import re, sys
readme = open(sys.argv[1]).read()
section = readme.split("\n## Uninstalling\n", 1)[1].split("\n## ", 1)[0]
lines = section.splitlines()
removed = []
for line in lines[lines.index("    cd /usr/local") + 1:]:
    words = line.split()
    if not line.startswith("    ") or words[:2] not in (["rm", "-f"], ["rm", "-rf"]):
        break
    removed += [(w, words[1] == "-rf") for w in words[2:]]
entries = [e.split("/", 1)[1] for e in sys.stdin.read().split()]
files = [e for e in entries if e and not e.endswith("/")]
left = [f for f in files if not any(f == p or tree and f.startswith(p + "/") for p, tree in removed)]
strays = [p for p, tree in removed if (p + "/" if tree else p) not in entries]
if left or strays:
    sys.exit(f"README uninstall: leaves {left}, removes what the archive lacks {strays}")
' "$here/../README.md" || exit 1
    # Every file that packing makes in the temporary folder lies in a
    # private folder (mode 0700) of its own, where no other user can have put
    # a link or a fifo in its place first.
    if command -v strace >/dev/null; then
        tmp=$(mktemp -d)
        trace=$dist/../pack.trace
        TMPDIR=$tmp strace -f -qq -e trace=open,openat,creat,mkdir -o "$trace" \
            "$release" --pack "$build" "$dist" >/dev/null 2>&1 || { echo "--pack under strace failed"; exit 1; }
        python3 - "$trace" "$tmp" <<'PY' || exit 1
import re, sys
trace, tmp = sys.argv[1], sys.argv[2].rstrip("/") + "/"
bad = []
for line in open(trace):
    m = re.search(r'\b(open|openat|creat|mkdir)\((?:[^,]*, )?"([^"]*)"(.*)\) = (\d+)', line)
    if not m or not m.group(2).startswith(tmp):
        continue
    call, path, rest = m.group(1), m.group(2), m.group(3)
    if "/" in path[len(tmp):]:
        continue
    if call == "mkdir" and rest.strip(", ") == "0700":
        continue
    if call in ("open", "openat") and "O_CREAT" not in rest:
        continue
    bad.append(line.strip())
if bad:
    sys.exit("packing made files outside a private folder:\n" + "\n".join(bad))
PY
        rm -rf "$tmp" "$trace"
    fi
    echo "release --pack on a PC with a /dev/mem ok"
    exit 0
fi

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: the PC with a /dev/mem needs root and unshare"
    exit 0
fi
keep=$(mktemp -d)
trap 'rm -rf "$keep"' EXIT
mkdir "$keep/dist"
bash "$here/e2e/private_dev.sh" "$keep" bash "$here/release_pack_test.sh" "$(cd "$build" && pwd)" \
    --inside-namespace "$keep/dist" || exit 1

# Packed by a user other than root, the archive still gives every entry to
# root: a board's /usr/local must not end up owned by whoever packed it. The
# user namespace makes this root uid 1000, and the files it makes look so.
if ! unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null; then
    echo "skipped: packing as another user needs unshare --map-user"
    exit 0
fi
unshare --user --map-user=1000 --map-group=1000 "$release" --pack "$build" "$keep/by-user" >/dev/null ||
    { echo "--pack as uid 1000 failed"; exit 1; }
owners=$(tar --numeric-owner -tvzf "$keep"/by-user/sdramtune-*.tar.gz | awk '$2 != "0/0"')
[ -z "$owners" ] || { echo "entries not owned by 0/0 when packed as uid 1000:"; echo "$owners"; exit 1; }
echo "release --pack as another user: every entry 0/0"
