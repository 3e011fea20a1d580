// SPDX-License-Identifier: MIT
// The memory under test and the one seam through which every access to it
// goes. Each load and store is one volatile access of a whole word, so that
// the compiler can neither drop, merge nor reorder the accesses a pattern
// depends on. The unit tests build the patterns with
// SDRAMTUNE_CHECK_FAKE_MEMORY and supply load_word and store_word
// themselves, and idle_for, to plant the faults that a pattern must find.
#pragma once

#include <cstddef>
#include <cstdint>

// The processor's own word: 32 bits on the board, 64 on a PC.
using word = std::uintptr_t;
inline constexpr unsigned WORD_BITS = sizeof(word) * 8;
inline constexpr word ALL_ONES = ~word{0};

// The memory under test: count words from words on.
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
