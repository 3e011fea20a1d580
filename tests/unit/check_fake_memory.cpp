// SPDX-License-Identifier: MIT
#include "check_fake_memory.h"

namespace {

buffer memory{nullptr, 0};
// For an aliased fault, other is the index redirected to at; the range faults use at and other as
// a half-open range.
fault planted{fault_kind::none, 0, 0, 0};
unsigned idles = 0;
// The last access: its word, and a store's word with what it replaced.
std::size_t last_word = 0;
bool store_pending = false;
std::size_t stored_word = 0;
word replaced = 0;

std::size_t index_of(const volatile word *at)
{
    const std::size_t i = static_cast<std::size_t>(at - memory.words);
    // Loads and stores both pass through here, so an aliased word's own storage is never touched.
    return planted.kind == fault_kind::aliased && i == planted.other ? planted.at : i;
}

std::size_t row_of(std::size_t i)
{
    return i * sizeof(word) / FAKE_ROW_BYTES;
}

bool in_range(std::size_t i)
{
    return i >= planted.at && i < planted.other;
}

} // namespace

void plant(buffer target, fault f)
{
    memory = target;
    planted = f;
    idles = 0;
    // The first load after planting therefore counts as a row change unless it falls in row 0.
    last_word = 0;
    store_pending = false;
}

unsigned idle_waits()
{
    return idles;
}

word load_word(const volatile word *at)
{
    const std::size_t i = index_of(at);
    const bool row_change = row_of(i) != row_of(last_word);
    // Only a load directly after the store can undo it; a second store replaces the record, so the
    // first one stays.
    if (planted.kind == fault_kind::lost_write_at_row_change && store_pending && row_change) {
        memory.words[stored_word] = replaced;
    }
    store_pending = false;
    last_word = i;
    word value = memory.words[i];
    switch (planted.kind) {
    case fault_kind::flipped_bit:
        return i == planted.at ? value ^ planted.bits : value;
    case fault_kind::wrong_at_row_change:
        return row_change ? value ^ planted.bits : value;
    case fault_kind::shifted_reads:
        // The range's first word reads the one just below the range; word 0 has none and reads
        // true.
        return in_range(i) && i > 0 ? memory.words[i - 1] : value;
    default:
        return value;
    }
}

void store_word(volatile word *at, word value)
{
    const std::size_t i = index_of(at);
    store_pending = true;
    stored_word = i;
    // Must be saved before the write below overwrites it.
    replaced = memory.words[i];
    last_word = i;
    memory.words[i] = value;
}

void idle_for(unsigned /*milliseconds*/)
{
    ++idles;
    store_pending = false;
    if (planted.kind != fault_kind::decays_when_idle) {
        return;
    }
    for (std::size_t i = planted.at; i < planted.other; ++i) {
        // Bits only clear: 0b1111 with bits 0b0100 becomes 0b1011, and further idling changes
        // nothing.
        memory.words[i] = memory.words[i] & ~planted.bits;
    }
}
