#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_fuzz.sh FUZZER SEEDS SECONDS: fuzzes from the seeds for a while,
# keeping what it finds in a scratch copy so that the seeds stay as committed.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds" "$work/corpus"
# -close_fd_mask=2 keeps the rejection messages out; libFuzzer's own reports still show.
# The dictionary brings every option name and range edge within a few mutations.
"$fuzzer" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 -close_fd_mask=2 \
    -dict="$(dirname "$0")/options.dict" -artifact_prefix="$work/" "$work/corpus" 2>&1 | tail -n 40
