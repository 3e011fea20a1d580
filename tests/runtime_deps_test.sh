#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The dynamic host build needs nothing at run time but libc and the loader,
# and runs no static constructors of its own.
set -euo pipefail
binary=${1:?usage: runtime_deps_test.sh BINARY}
needed=$(readelf -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | paste -sd' ' -)
[ "$needed" = "libc.so.6" ] || { echo "NEEDED: $needed (want libc.so.6 only)"; exit 1; }
# One .init_array entry is the toolchain's own frame_dummy. Section lines
# read "[NN] .init_array INIT_ARRAY address offset size entry-size ...".
read -r size entry_size < <(readelf -SW "$binary" |
    awk '{ for (i = 1; i < NF; i++) if ($i == ".init_array") print $(i + 4), $(i + 5) }') || true
entries=$(( 0x${size:-0} / 0x${entry_size:-1} ))
[ "$entries" -le 1 ] || { echo ".init_array has $entries entries: a static constructor crept in"; exit 1; }
echo "runtime dependencies ok: $needed"
