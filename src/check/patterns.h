// SPDX-License-Identifier: MIT
// patterns lists the check's patterns in the order a loop runs them. Each
// writes the whole buffer and reads it back in its own way, and hands every
// word that reads back wrong to report_mismatch (report.h).
#pragma once

#include <array>
#include <cstddef>

#include "check/memory.h"

struct pattern {
    const char *name;
    // seed varies from loop to loop, so that a loop writes other values.
    void (*run)(buffer memory, word seed);
};

inline constexpr std::size_t PATTERN_COUNT = 10;
extern const std::array<pattern, PATTERN_COUNT> patterns;

// The row hops try every stride from 1 KiB to 16 KiB, in bytes, because
// the chips' row size is unknown.
inline constexpr std::array<std::size_t, 5> ROW_STRIDES = {1024, 2048, 4096, 8192, 16384};

// The refresh pattern leaves the memory alone for this many milliseconds.
inline constexpr unsigned REFRESH_IDLE_MS = 2000;

// The patterns need at least two of the widest row hops, and room for the
// copy's halves. Sizes are rounded down to whole multiples of SIZE_STEP.
inline constexpr std::size_t MIN_SIZE = std::size_t{64} * 1024;
inline constexpr std::size_t SIZE_STEP = std::size_t{8} * 1024;
