// SPDX-License-Identifier: MIT
// The memory of the check's unit tests: a plain array whose accesses go
// through load_word and store_word, where a test plants one fault of the
// kind that wrong SDRAM timings cause.
#pragma once

#include <cstddef>

#include "check/memory.h"

enum class fault_kind {
    none,
    flipped_bit,            // a read of word `at` comes back with `bits` flipped
    aliased,                // word `other` is the same cell as word `at`
    lost_write_at_row_change, // a store followed at once by a load from another row is lost
    wrong_at_row_change,    // a load from another row than the last access gets `bits` flipped
    shifted_reads,          // loads of words `at` up to `other` return the word before
    decays_when_idle,       // an idle wait clears `bits` in words `at` up to `other`
};

struct fault {
    fault_kind kind;
    std::size_t at;
    std::size_t other;
    word bits;
};

// The row of the fake chips: 1 KiB, the smallest of the row hops.
inline constexpr std::size_t FAKE_ROW_BYTES = 1024;

// Points the fake at memory and plants the fault; fault_kind::none plants nothing.
void plant(buffer memory, fault planted);
// How many idle waits were asked for since the last plant.
unsigned idle_waits();
