// SPDX-License-Identifier: MIT
// Every access to the memory under test goes through this one seam. Each
// load and store is one volatile access of a whole word, so that the
// compiler can neither drop, merge nor reorder the accesses a pattern
// depends on. The unit tests build the patterns with
// SDRAMTUNE_CHECK_FAKE_MEMORY and supply load_word, store_word and idle_for
// themselves, to plant the faults that a pattern must find.
#pragma once

#include <cstddef>
#include <cstdint>

// A word is the processor's own: 32 bits on the board, 64 on a PC.
using word = std::uintptr_t;
inline constexpr unsigned WORD_BITS = sizeof(word) * 8;
inline constexpr word ALL_ONES = ~word{0};

// The memory under test holds count words, from words on.
struct buffer {
    volatile word *words;
    std::size_t count;
};

// Leaves the memory alone for a while, with the processor idle.
void idle_for(unsigned milliseconds);

#ifdef SDRAMTUNE_CHECK_FAKE_MEMORY
word load_word(const volatile word *at);
void store_word(volatile word *at, word value);
#else
inline word load_word(const volatile word *at)
{
    return *at;
}

inline void store_word(volatile word *at, word value)
{
    *at = value;
}
#endif
