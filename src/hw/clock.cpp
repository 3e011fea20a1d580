// SPDX-License-Identifier: MIT
#include "hw/memregs.h"

std::uint16_t cpu_clock_value(std::int32_t mhz)
{
    // Unsigned 32-bit: over --cpuclk's range (up to 340 MHz) the product
    // fits with this board's CLOCK_NUMERATOR_PER_MHZ.
    const std::uint32_t divider =
        static_cast<std::uint32_t>(mhz) * CLOCK_NUMERATOR_PER_MHZ / CLOCK_REF_HZ;
    return static_cast<std::uint16_t>(((divider - CLOCK_DIVIDER_BIAS) << CLOCK_DIVIDER_SHIFT) |
                                      CLOCK_LOW_BITS);
}

void set_cpu_clock(std::int32_t mhz)
{
    memregs_store(CLOCK_REG, cpu_clock_value(mhz));
}
