// SPDX-License-Identifier: MIT
// The option table lays out the run's settings, a slot per row, and the
// argument scan fills those slots from the command line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct option_row {
    const char *name;
    std::int8_t bias; // The scan adds it to the number typed.
    std::int16_t min; // min and max bound the value after the bias.
    std::int16_t max;
    const char *sets; // The help prints it as what the option sets.
};

// A row's position is the slot that it fills and its place in the usage.
// The timings come first, in the order of TIMING_FIELDS (src/hw/memregs.h),
// so that a slot is the same in both tables; --cpuclk comes last.
inline constexpr auto options = std::to_array<option_row>({
    {"--cas", -2, 0, 1, "CAS latency"},
    {"--trc", -1, 0, 15, "tRC, row cycle time"},
    {"--tras", -1, 0, 15, "tRAS, row active time"},
    {"--twr", -1, 0, 15, "tWR, write recovery time"},
    {"--tmrd", -1, 0, 15, "tMRD, mode register set delay"},
    {"--trfc", -1, 0, 15, "tRFC, refresh cycle time"},
    {"--trp", -1, 0, 15, "tRP, row precharge time"},
    {"--trcd", -1, 0, 15, "tRCD, RAS to CAS delay"},
    {"--cpuclk", 0, 30, 340, "CPU clock in MHz"},
});

// A run keeps its values in a slot per row. The timing slots hold register
// encodings (the value typed plus its bias), and the clock's slot holds the
// CPU clock in MHz.
inline constexpr std::size_t SLOT_COUNT = options.size();
using settings_array = std::array<std::int32_t, SLOT_COUNT>;

// Marks a slot that holds no value.
inline constexpr std::int32_t NOT_GIVEN = -1;

// Returns the slot of the row named `name`, or SLOT_COUNT if no row is.
constexpr std::size_t slot_of(std::string_view name)
{
    std::size_t slot = 0;
    while (slot < SLOT_COUNT && (options[slot].name == nullptr || name != options[slot].name)) {
        ++slot;
    }
    return slot;
}

inline constexpr std::size_t SLOT_CPUCLK = slot_of("--cpuclk");

namespace options_check {

// Returns the first row that lacks a name, a description or a range, or the
// row count when every row is whole.
constexpr std::size_t first_incomplete_row()
{
    std::size_t row = 0;
    while (row < options.size() && options[row].name != nullptr && options[row].name[0] == '-' &&
           options[row].sets != nullptr && options[row].sets[0] != '\0' &&
           options[row].min <= options[row].max) {
        ++row;
    }
    return row;
}

static_assert(first_incomplete_row() == options.size(),
              "a row of options (src/app/options.h) lacks its name, its range or what it sets");
static_assert(SLOT_CPUCLK == SLOT_COUNT - 1,
              "options (src/app/options.h) ends with the row of --cpuclk, after the timings");

} // namespace options_check

// Stores accepted values in their slots and sets any_valid; reports each
// rejected value on standard error. Unknown words are passed over.
void scan_arguments(int argc, char *const argv[], settings_array &settings, bool &any_valid);
