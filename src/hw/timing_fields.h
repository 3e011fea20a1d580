// SPDX-License-Identifier: MIT
// Working with the field table (TIMING_FIELDS, memregs.h): a field's bits,
// and the checks that the fields, the reserved bits and the apply bit tile
// each timing register. The table and those bits come from
// src/hw/registers.json, so the messages name that file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

#include "hw/memregs.h"

// The bits of the timing registers that hold no field (memregs.h).
struct timing_other_bits {
    std::uint32_t reg;
    std::uint16_t mask;
};
inline constexpr auto TIMING_OTHER_BITS = std::to_array<timing_other_bits>({
    {TIMING_REG0, TIMING_REG0_RESERVED},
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

constexpr bool registers_apart()
{
    constexpr auto in_window = [](std::uint32_t reg) { return reg + 2 <= MEMREGS_SIZE; };
    return TIMING_REG0 != TIMING_REG1 && CLOCK_REG != TIMING_REG0 && CLOCK_REG != TIMING_REG1 &&
           in_window(TIMING_REG0) && in_window(TIMING_REG1) && in_window(CLOCK_REG);
}

static_assert(registers_apart(),
              "two registers of src/hw/registers.json share an offset, or one lies outside "
              "the window");
static_assert(fields_fit_registers(),
              "a row of fields (src/hw/registers.json) lies outside its 16-bit register");
static_assert(!parts_overlap(TIMING_REG0),
              "timing_reg0: two rows of fields (src/hw/registers.json) take the same bit, or "
              "one takes a bit of TIMING_REG0's reserved ones: take a new field's bits out of "
              "them");
static_assert(!parts_overlap(TIMING_REG1),
              "timing_reg1: two rows of fields (src/hw/registers.json) take the same bit, or "
              "one takes the apply bit or a bit of TIMING_REG1's reserved ones: take a new "
              "field's bits out of them");
static_assert(parts_cover(TIMING_REG0) == UINT16_MAX,
              "timing_reg0: a bit that no row of fields (src/hw/registers.json) takes, and "
              "that is not among TIMING_REG0's reserved ones");
static_assert(parts_cover(TIMING_REG1) == UINT16_MAX,
              "timing_reg1: a bit that no row of fields (src/hw/registers.json) takes, and "
              "that is neither the apply bit nor among TIMING_REG1's reserved ones");

} // namespace timing_fields_check
