// SPDX-License-Identifier: MIT
// The run's values, one slot per option, in option-table order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum settings_slot : std::size_t {
    SLOT_CAS,
    SLOT_TRC,
    SLOT_TRAS,
    SLOT_TWR,
    SLOT_TMRD,
    SLOT_TRFC,
    SLOT_TRP,
    SLOT_TRCD,
    SLOT_CPUCLK,
    SLOT_COUNT,
};

// Slots 0 to 7 hold register encodings (the value typed plus its bias);
// the last holds the CPU clock in MHz.
using settings_array = std::array<std::int32_t, SLOT_COUNT>;

// Marks a slot that holds no value.
inline constexpr std::int32_t NOT_GIVEN = -1;
