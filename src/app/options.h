// SPDX-License-Identifier: MIT
// The option table, the argument scan and the usage text.
#pragma once

#include <array>
#include <cstdint>

#include "app/settings.h"

struct option_row {
    const char *name;
    std::int8_t bias; // added to the number typed
    std::int16_t min; // accepted range, after the bias
    std::int16_t max;
};

// A row's position is the slot it fills; the order is also the usage order.
inline constexpr std::array<option_row, SLOT_COUNT> options{{
    {"--cas", -2, 0, 1},
    {"--trc", -1, 0, 15},
    {"--tras", -1, 0, 15},
    {"--twr", -1, 0, 15},
    {"--tmrd", -1, 0, 15},
    {"--trfc", -1, 0, 15},
    {"--trp", -1, 0, 15},
    {"--trcd", -1, 0, 15},
    {"--cpuclk", 0, 30, 340},
}};

// Stores accepted values in their slots and sets any_valid; reports each
// rejected value on standard error. Unknown words are passed over.
void scan_arguments(int argc, char *const argv[], settings_array &settings, bool &any_valid);

// The usage on standard error; a null program name prints as "(null)".
void print_usage(const char *program);
