// SPDX-License-Identifier: MIT
// Where each timing slot lives in the two timing registers. Reading and
// writing both work from this table, so a field is described only here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "hw/memregs.h"

struct timing_field {
    std::uint32_t reg; // register offset
    unsigned shift;    // lowest bit of the field
    unsigned width;    // bits in the field
};

// Indexed by settings slot.
inline constexpr std::array<timing_field, TIMING_SLOTS> TIMING_FIELDS{{
    {TIMING_REG1, 12, 1}, // cas
    {TIMING_REG1, 8, 4},  // trc
    {TIMING_REG1, 4, 4},  // tras
    {TIMING_REG1, 0, 4},  // twr
    {TIMING_REG0, 12, 4}, // tmrd
    {TIMING_REG0, 8, 4},  // trfc
    {TIMING_REG0, 4, 4},  // trp
    {TIMING_REG0, 0, 4},  // trcd
}};

// Bits 14 and 13 of timing_reg1 are always written as 0 and ignored when read.
inline constexpr std::uint16_t TIMING_REG1_RESERVED = 0x6000;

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

namespace timing_fields_check {

constexpr bool fields_fit_registers()
{
    return std::ranges::all_of(TIMING_FIELDS, [](const timing_field &field) {
        return field.width > 0 && field.shift + field.width <= 16 &&
               (field.reg == TIMING_REG0 || field.reg == TIMING_REG1);
    });
}

// The union of a register's fields, or 0 if two of them overlap.
constexpr std::uint32_t fields_of(std::uint32_t reg)
{
    std::uint32_t bits = 0;
    for (const timing_field &field : TIMING_FIELDS) {
        if (field.reg != reg) {
            continue;
        }
        if ((bits & field_mask(field)) != 0) {
            return 0;
        }
        bits |= field_mask(field);
    }
    return bits;
}

static_assert(fields_fit_registers(), "a timing field lies outside its 16-bit register");
static_assert(fields_of(TIMING_REG0) == 0xFFFF, "timing_reg0 fields overlap or leave gaps");
static_assert(fields_of(TIMING_REG1) == 0x1FFF, "timing_reg1 fields overlap or leave gaps");
static_assert((fields_of(TIMING_REG1) & (APPLY_BIT | TIMING_REG1_RESERVED)) == 0,
              "a timing field covers the apply bit or the reserved bits");

} // namespace timing_fields_check
