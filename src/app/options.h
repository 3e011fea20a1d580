// SPDX-License-Identifier: MIT
// The option table, the argument scan and the usage text.
#pragma once

#include <array>
#include <cstdint>

#include "app/settings.h"

struct option_row {
    settings_slot slot; // the slot it fills, which is also its row
    const char *name;
    std::int8_t bias; // added to the number typed
    std::int16_t min; // accepted range, after the bias
    std::int16_t max;
    const char *sets; // what it sets, as the help says it
};

// The order is the slots' order (settings.h) and the usage order.
inline constexpr auto options = std::to_array<option_row>({
    {SLOT_CAS, "--cas", -2, 0, 1, "CAS latency"},
    {SLOT_TRC, "--trc", -1, 0, 15, "tRC, row cycle time"},
    {SLOT_TRAS, "--tras", -1, 0, 15, "tRAS, row active time"},
    {SLOT_TWR, "--twr", -1, 0, 15, "tWR, write recovery time"},
    {SLOT_TMRD, "--tmrd", -1, 0, 15, "tMRD, mode register set delay"},
    {SLOT_TRFC, "--trfc", -1, 0, 15, "tRFC, refresh cycle time"},
    {SLOT_TRP, "--trp", -1, 0, 15, "tRP, row precharge time"},
    {SLOT_TRCD, "--trcd", -1, 0, 15, "tRCD, RAS to CAS delay"},
    {SLOT_CPUCLK, "--cpuclk", 0, 30, 340, "CPU clock in MHz"},
});

namespace options_check {

// The first row that does not stand at its own slot, or the row count.
constexpr std::size_t first_misplaced_row()
{
    std::size_t row = 0;
    while (row < options.size() && options[row].slot == row) {
        ++row;
    }
    return row;
}

// The first row without a name, a description or a range, or the row count.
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

static_assert(options.size() == SLOT_COUNT,
              "options (src/app/options.h) needs one row for each slot of settings_slot "
              "(src/app/settings.h)");
static_assert(first_misplaced_row() == options.size(),
              "a row of options (src/app/options.h) stands elsewhere than its slot in "
              "settings_slot (src/app/settings.h): keep both in one order");
static_assert(first_incomplete_row() == options.size(),
              "a row of options (src/app/options.h) lacks its name, its range or what it sets");

} // namespace options_check

// Stores accepted values in their slots and sets any_valid; reports each
// rejected value on standard error. Unknown words are passed over.
void scan_arguments(int argc, char *const argv[], settings_array &settings, bool &any_valid);

// The usage on standard error; a null program name prints as "(null)".
void print_usage(const char *program);
