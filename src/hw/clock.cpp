#include <cstdio>

#include "hw/memregs.h"

std::uint16_t cpu_clock_value(std::int32_t mhz)
{
    // Unsigned 32-bit: 340 MHz x 3000000 still fits.
    const std::uint32_t divider = static_cast<std::uint32_t>(mhz) * 3000000U / CLOCK_REF_HZ;
    return static_cast<std::uint16_t>((divider - 8U) * 256U + 4U);
}

void set_cpu_clock(std::int32_t mhz)
{
    memregs_store(CLOCK_REG, cpu_clock_value(mhz));
}

void cpu_clock_step(std::int32_t mhz)
{
    set_cpu_clock(mhz);
    std::printf("CPU clock set to %d\n", mhz);
}
