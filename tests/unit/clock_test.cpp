// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "hw/memregs.h"
#include "fake_board.h"

namespace {

TEST(CpuClock, StoresTheDividerValueWithOneStore)
{
    struct clock_case {
        std::int32_t mhz;
        std::uint16_t value; // high byte: divider count less 8, low byte 0x04
    };
    // 30 and 31 share 0x0404, since both come to 12 dividers (12 - 8 = 4); 340 comes to 138, and
    // 138 - 8 = 130 = 0x82.
    const clock_case cases[] = {
        {30, 0x0404}, {31, 0x0404}, {100, 0x2004}, {200, 0x4904}, {266, 0x6404}, {340, 0x8204},
    };
    for (const clock_case &c : cases) {
        fake_board::reset();
        fake_board::state.mapped = true;
        set_cpu_clock(c.mhz);
        // The whole access list is compared, so a load or a second store fails the case as surely
        // as a wrong value.
        EXPECT_EQ(fake_board::state.accesses, (std::vector{fake_board::store(0x0910, c.value)})) << c.mhz;
    }
}

TEST(CpuClock, NoFrequencyInRangeOverflows)
{
    std::uint16_t previous = 0;
    for (std::int32_t mhz = 30; mhz <= 340; ++mhz) {
        const std::uint16_t value = cpu_clock_value(mhz);
        EXPECT_EQ(value & 0xFF, 0x04) << mhz;
        EXPECT_GE(value >> 8, 4) << mhz;
        EXPECT_LE(value >> 8, 130) << mhz;
        // Equal neighbours are allowed, while a wrapped high byte would show as a drop.
        EXPECT_GE(value, previous) << mhz;
        previous = value;
    }
}

} // namespace
