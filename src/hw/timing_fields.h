// SPDX-License-Identifier: MIT
// Where each timing slot lives in the two timing registers. Reading and
// writing both work from this table, so a field is described only here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

#include "hw/memregs.h"

struct timing_field {
    const char *slot;  // the slot it fills, named as its option without "--"
    std::uint32_t reg; // register offset
    unsigned shift;    // lowest bit of the field
    unsigned width;    // bits in the field
};

// Indexed by settings slot.
inline constexpr auto TIMING_FIELDS = std::to_array<timing_field>({
    {"cas", TIMING_REG1, 12, 1},
    {"trc", TIMING_REG1, 8, 4},
    {"tras", TIMING_REG1, 4, 4},
    {"twr", TIMING_REG1, 0, 4},
    {"tmrd", TIMING_REG0, 12, 4},
    {"trfc", TIMING_REG0, 8, 4},
    {"trp", TIMING_REG0, 4, 4},
    {"trcd", TIMING_REG0, 0, 4},
});

// Bits 14 and 13 of timing_reg1 are always written as 0 and ignored when read.
inline constexpr std::uint16_t TIMING_REG1_RESERVED = 0x6000;

// The bits of the timing registers that hold no field.
struct timing_other_bits {
    std::uint32_t reg;
    std::uint16_t mask;
};
inline constexpr auto TIMING_OTHER_BITS = std::to_array<timing_other_bits>({
    {TIMING_REG1, APPLY_BIT},
    {TIMING_REG1, TIMING_REG1_RESERVED},
});

constexpr std::uint32_t field_low_mask(const timing_field &field)
{
    return (1U << field.width) - 1U;
}

constexpr std::uint16_t field_mask(const timing_field &field)
{
    return static_cast<std::uint16_t>(field_low_mask(field) << field.shift);
}

constexpr std::int32_t field_get(const timing_field &field, std::uint16_t word)
{
    return static_cast<std::int32_t>((word >> field.shift) & field_low_mask(field));
}

// A value too wide for its field loses its high bits.
constexpr std::uint16_t field_put(const timing_field &field, std::int32_t value)
{
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(value) & field_low_mask(field))
                                      << field.shift);
}

// The bits that a register's fields cover, from the table.
constexpr std::uint16_t timing_fields_of(std::uint32_t reg)
{
    return static_cast<std::uint16_t>(std::accumulate(
        TIMING_FIELDS.begin(), TIMING_FIELDS.end(), 0U,
        [reg](unsigned bits, const timing_field &field) {
            return field.reg == reg ? bits | field_mask(field) : bits;
        }));
}

namespace timing_fields_check {

constexpr bool fields_fit_registers()
{
    return std::ranges::all_of(TIMING_FIELDS, [](const timing_field &field) {
        return field.width > 0 && field.shift + field.width <= 16 &&
               (field.reg == TIMING_REG0 || field.reg == TIMING_REG1);
    });
}

// Each register's fields, reserved bits and apply bit, one mask each.
template <typename Visit> constexpr void for_each_part(std::uint32_t reg, Visit visit)
{
    for (const timing_field &field : TIMING_FIELDS) {
        if (field.reg == reg) {
            visit(static_cast<std::uint32_t>(field_mask(field)));
        }
    }
    for (const timing_other_bits &other : TIMING_OTHER_BITS) {
        if (other.reg == reg) {
            visit(static_cast<std::uint32_t>(other.mask));
        }
    }
}

constexpr bool parts_overlap(std::uint32_t reg)
{
    std::uint32_t covered = 0;
    bool overlap = false;
    for_each_part(reg, [&](std::uint32_t mask) {
        overlap = overlap || (covered & mask) != 0;
        covered |= mask;
    });
    return overlap;
}

constexpr std::uint32_t parts_cover(std::uint32_t reg)
{
    std::uint32_t covered = 0;
    for_each_part(reg, [&](std::uint32_t mask) { covered |= mask; });
    return covered;
}

static_assert(TIMING_FIELDS.size() == TIMING_SLOTS,
              "TIMING_SLOTS (src/hw/memregs.h) must count the rows of TIMING_FIELDS: change it "
              "there");
static_assert(fields_fit_registers(), "a timing field lies outside its 16-bit register");
static_assert(!parts_overlap(TIMING_REG0),
              "timing_reg0: two fields of TIMING_FIELDS overlap, or one covers a bit of "
              "TIMING_OTHER_BITS (src/hw/timing_fields.h)");
static_assert(!parts_overlap(TIMING_REG1),
              "timing_reg1: two fields of TIMING_FIELDS overlap, or one covers a bit of "
              "TIMING_OTHER_BITS (src/hw/timing_fields.h)");
static_assert(parts_cover(TIMING_REG0) == UINT16_MAX,
              "timing_reg0: a bit that no field of TIMING_FIELDS and no entry of "
              "TIMING_OTHER_BITS covers (src/hw/timing_fields.h)");
static_assert(parts_cover(TIMING_REG1) == UINT16_MAX,
              "timing_reg1: a bit that no field of TIMING_FIELDS and no entry of "
              "TIMING_OTHER_BITS covers (src/hw/timing_fields.h)");

} // namespace timing_fields_check
