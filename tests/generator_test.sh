#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# generator_test.sh GENERATOR BUILD REFERENCE: the arm preset under another
# CMake generator builds the same board binary as REFERENCE, the default
# generator's build, and its board unit tests and board checks pass.
set -euo pipefail
generator=${1:?usage: generator_test.sh GENERATOR BUILD REFERENCE} build=${2:?} reference=${3:?}
cd "$(dirname "$0")/.."
rm -rf "$build"
cmake --preset arm -G "$generator" -B "$build" >/dev/null
cmake --build "$build"
cmp "$build/sdramtune" "$reference/sdramtune" ||
    { echo "generator_test: the $generator build's binary differs from $reference's"; exit 1; }
ctest --test-dir "$build" --output-on-failure -R '^(unit-tests-board|board-)'
