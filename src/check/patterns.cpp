// SPDX-License-Identifier: MIT
#include "check/patterns.h"

#include "check/report.h"

namespace {

// Reports a word that does not read back as the pattern wrote it. It is
// inlined even where the build optimises for size: it runs for every word read.
[[gnu::always_inline]] inline void expect(const volatile word *at, word expected)
{
    const word found = load_word(at);
    if (found != expected) [[unlikely]] {
        report_mismatch(at, expected, found);
    }
}

// 0x5555... sets every other bit.
constexpr word ALTERNATE_BITS = ALL_ONES / 3;
// Multiplying by this odd constant numbers the words without repeats, and
// neighbours differ in many bits.
constexpr word SPREAD = static_cast<word>(0x9E3779B97F4A7C15ULL);

// Gives every word a value of its own, which also differs from loop to loop.
inline word numbered(std::size_t index, word seed)
{
    return static_cast<word>(index) * SPREAD + seed;
}

// The random pattern draws its words from xorshift on the native word.
inline word next_random(word x)
{
    if constexpr (WORD_BITS == 64) {
        x ^= x << 13U;
        x ^= x >> 7U;
        x ^= x << 17U;
    } else {
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
    }
    return x;
}

// Writes every word with value(index, key), then reads every word back.
template <typename Value>
void fill_then_check(buffer memory, Value value, word key, unsigned pass, unsigned passes)
{
    show_progress(pass, passes);
    for (std::size_t i = 0; i < memory.count; ++i) {
        store_word(memory.words + i, value(i, key));
    }
    show_progress(pass + 1, passes);
    for (std::size_t i = 0; i < memory.count; ++i) {
        expect(memory.words + i, value(i, key));
    }
}

word address_of(const volatile word *at)
{
    return reinterpret_cast<word>(at);
}

// Tests the address and row/column decoding: a word that two addresses
// reach, or an address line that does not switch, leaves a word that holds
// another's address. The second round writes downwards, with every bit
// inverted.
void own_address(buffer memory, word /*seed*/)
{
    show_progress(0, 4);
    for (std::size_t i = 0; i < memory.count; ++i) {
        store_word(memory.words + i, address_of(memory.words + i));
    }
    show_progress(1, 4);
    for (std::size_t i = 0; i < memory.count; ++i) {
        expect(memory.words + i, address_of(memory.words + i));
    }
    show_progress(2, 4);
    for (std::size_t i = memory.count; i-- > 0;) {
        store_word(memory.words + i, ~address_of(memory.words + i));
    }
    show_progress(3, 4);
    for (std::size_t i = memory.count; i-- > 0;) {
        expect(memory.words + i, ~address_of(memory.words + i));
    }
}

// Tests the data lines: one set bit moves from word to word, so that each
// line switches alone against all the others.
void walking_ones(buffer memory, word seed)
{
    fill_then_check(
        memory,
        [](std::size_t i, word shift) { return word{1} << ((i + shift) % WORD_BITS); },
        seed, 0, 2);
}

// Tests the data lines: one clear bit moves from word to word.
void walking_zeros(buffer memory, word seed)
{
    fill_then_check(
        memory,
        [](std::size_t i, word shift) { return ~(word{1} << ((i + shift) % WORD_BITS)); },
        seed, 0, 2);
}

// Finds stuck bits, and reads that come a cycle early or late
// (CAS latency): every word holds all ones, then all zeros.
void solid_bits(buffer memory, word /*seed*/)
{
    const auto solid = [](std::size_t, word bits) { return bits; };
    fill_then_check(memory, solid, ALL_ONES, 0, 4);
    fill_then_check(memory, solid, 0, 2, 4);
}

// Finds faults between neighbouring bits, and reads of the word before or
// after (CAS latency): alternate bits flip from word to word, then the same
// again with every bit inverted.
void checkerboard(buffer memory, word /*seed*/)
{
    const auto board = [](std::size_t i, word first) { return (i & 1U) != 0 ? ~first : first; };
    fill_then_check(memory, board, ALTERNATE_BITS, 0, 4);
    fill_then_check(memory, board, ~ALTERNATE_BITS, 2, 4);
}

// Covers the general case: a seeded generator writes the words, and a
// second pass runs it again from the same seed to check them.
void random_words(buffer memory, word seed)
{
    const word start = numbered(seed, 1) | 1U; // xorshift would stay at 0.
    show_progress(0, 2);
    word x = start;
    for (std::size_t i = 0; i < memory.count; ++i) {
        x = next_random(x);
        store_word(memory.words + i, x);
    }
    show_progress(1, 2);
    x = start;
    for (std::size_t i = 0; i < memory.count; ++i) {
        x = next_random(x);
        expect(memory.words + i, x);
    }
}

// Opens and closes a row at every access (tRP, tRAS, tRC, tRCD): the stores,
// and then the loads, alternate between two words a stride apart.
void row_hop(buffer memory, word seed)
{
    const auto passes = static_cast<unsigned>(2 * ROW_STRIDES.size());
    unsigned pass = 0;
    for (const std::size_t stride_bytes : ROW_STRIDES) {
        const std::size_t stride = stride_bytes / sizeof(word);
        const word key = seed + stride_bytes;
        show_progress(pass++, passes);
        for (std::size_t block = 0; block + 2 * stride <= memory.count; block += 2 * stride) {
            for (std::size_t i = block; i < block + stride; ++i) {
                store_word(memory.words + i, numbered(i, key));
                store_word(memory.words + i + stride, numbered(i + stride, key));
            }
        }
        show_progress(pass++, passes);
        for (std::size_t block = 0; block + 2 * stride <= memory.count; block += 2 * stride) {
            for (std::size_t i = block; i < block + stride; ++i) {
                expect(memory.words + i, numbered(i, key));
                expect(memory.words + i + stride, numbered(i + stride, key));
            }
        }
    }
}

// Finds writes that the row's close cuts short (tWR). A load from another
// row follows every store at once and closes the stored word's row. The words
// are read back once all are written, so they come from the chips, not a cache.
void write_then_row(buffer memory, word seed)
{
    show_progress(0, 2);
    // The stride cycles with a counter, because a division here would come
    // between the store and the load on cores without a divide instruction.
    std::size_t stride = 0;
    for (std::size_t i = 0; i < memory.count; ++i) {
        const std::size_t hop = ROW_STRIDES[stride] / sizeof(word);
        const std::size_t other = (i ^ hop) < memory.count ? i ^ hop : i - hop;
        store_word(memory.words + i, ~numbered(i, seed));
        static_cast<void>(load_word(memory.words + other));
        stride = stride + 1 == ROW_STRIDES.size() ? 0 : stride + 1;
    }
    show_progress(1, 2);
    for (std::size_t i = 0; i < memory.count; ++i) {
        expect(memory.words + i, ~numbered(i, seed));
    }
}

// Copies one half onto the other eight words at a time. The eight loads come
// together, then the eight stores, so that the bus runs bursts back to back.
void copy_half(const volatile word *from, volatile word *to, std::size_t count)
{
    constexpr std::size_t BURST = 8;
    std::size_t i = 0;
    for (; i + BURST <= count; i += BURST) {
        const word w0 = load_word(from + i);
        const word w1 = load_word(from + i + 1);
        const word w2 = load_word(from + i + 2);
        const word w3 = load_word(from + i + 3);
        const word w4 = load_word(from + i + 4);
        const word w5 = load_word(from + i + 5);
        const word w6 = load_word(from + i + 6);
        const word w7 = load_word(from + i + 7);
        store_word(to + i, w0);
        store_word(to + i + 1, w1);
        store_word(to + i + 2, w2);
        store_word(to + i + 3, w3);
        store_word(to + i + 4, w4);
        store_word(to + i + 5, w5);
        store_word(to + i + 6, w6);
        store_word(to + i + 7, w7);
    }
    for (; i < count; ++i) {
        store_word(to + i, load_word(from + i));
    }
}

// Runs bursts with the bus at its limit: it copies one half onto the other at
// full speed and compares both, then does so the other way, with the values
// inverted.
void copy(buffer memory, word seed)
{
    const std::size_t half = memory.count / 2;
    volatile word *const lower = memory.words;
    volatile word *const upper = memory.words + half;
    for (unsigned round = 0; round < 2; ++round) {
        const word invert = round == 0 ? 0 : ALL_ONES;
        volatile word *const from = round == 0 ? lower : upper;
        volatile word *const to = round == 0 ? upper : lower;
        show_progress(3 * round, 6);
        for (std::size_t i = 0; i < half; ++i) {
            store_word(from + i, numbered(i, seed) ^ invert);
        }
        show_progress(3 * round + 1, 6);
        copy_half(from, to, half);
        show_progress(3 * round + 2, 6);
        for (std::size_t i = 0; i < half; ++i) {
            expect(from + i, numbered(i, seed) ^ invert);
            expect(to + i, numbered(i, seed) ^ invert);
        }
    }
}

// Finds cells that lose their charge between refreshes (refresh, tRFC): it
// fills the memory, leaves it alone with the processor idle, then checks it.
void refresh(buffer memory, word seed)
{
    const auto value = [](std::size_t i, word key) {
        return (i & 1U) != 0 ? ~numbered(i, key) : numbered(i, key);
    };
    show_progress(0, 3);
    for (std::size_t i = 0; i < memory.count; ++i) {
        store_word(memory.words + i, value(i, seed));
    }
    show_progress(1, 3);
    idle_for(REFRESH_IDLE_MS);
    show_progress(2, 3);
    for (std::size_t i = 0; i < memory.count; ++i) {
        expect(memory.words + i, value(i, seed));
    }
}

} // namespace

const std::array<pattern, PATTERN_COUNT> patterns = {{
    {"own-address", own_address},
    {"walking-ones", walking_ones},
    {"walking-zeros", walking_zeros},
    {"solid-bits", solid_bits},
    {"checkerboard", checkerboard},
    {"random", random_words},
    {"row-hop", row_hop},
    {"write-then-row", write_then_row},
    {"copy", copy},
    {"refresh", refresh},
}};
