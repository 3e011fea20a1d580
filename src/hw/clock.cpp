// SPDX-License-Identifier: MIT
#include "hw/memregs.h"

namespace {

// clock_reg: high byte the divider count less its bias, low byte fixed.
// The divider count is mhz * DIVIDER_NUMERATOR_PER_MHZ / CLOCK_REF_HZ: one
// step of it is CLOCK_REF_HZ / 3.
constexpr std::uint32_t DIVIDER_NUMERATOR_PER_MHZ = 3000000;
constexpr std::uint32_t CLOCK_DIVIDER_BIAS = 8;
constexpr unsigned CLOCK_DIVIDER_SHIFT = 8;
constexpr std::uint32_t CLOCK_LOW_BYTE = 0x04;

} // namespace

std::uint16_t cpu_clock_value(std::int32_t mhz)
{
    // Unsigned 32-bit: 340 MHz x 3000000 still fits.
    const std::uint32_t divider =
        static_cast<std::uint32_t>(mhz) * DIVIDER_NUMERATOR_PER_MHZ / CLOCK_REF_HZ;
    return static_cast<std::uint16_t>(((divider - CLOCK_DIVIDER_BIAS) << CLOCK_DIVIDER_SHIFT) |
                                      CLOCK_LOW_BYTE);
}

void set_cpu_clock(std::int32_t mhz)
{
    memregs_store(CLOCK_REG, cpu_clock_value(mhz));
}
