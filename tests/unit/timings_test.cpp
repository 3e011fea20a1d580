// SPDX-License-Identifier: MIT
// The timing registers against the fake board: access order, field
// layout and the apply-bit wait.
#include <gtest/gtest.h>

#include <array>

#include "full_table.h"
#include "hw/memregs.h"
#include "fake_board.h"

namespace {

using slots_array = std::array<std::int32_t, TIMING_SLOTS>;
using all_slots = full_table<slots_array>;

class Timings : public testing::Test {
protected:
    // The board is global, so each test starts from a fresh one. It is marked as mapped by hand
    // because these tests call the register functions without map_memregs.
    void SetUp() override
    {
        fake_board::reset();
        fake_board::state.mapped = true;
    }
};

TEST_F(Timings, ReadLoadsReg1ThenReg0AndSplitsTheFields)
{
    fake_board::reg(0x3802) = 0x1234;                   // tmrd 1, trfc 2, trp 3, trcd 4
    fake_board::reg(0x3804) = 0x1000 | 0x6000 | 0x0567; // cas, reserved bits, 5 6 7
    slots_array slots{};
    // No 4-bit field can read as -1, so a slot that read_timings skips stands out.
    slots.fill(-1);
    read_timings(slots);
    EXPECT_EQ(slots, (all_slots{1, 5, 6, 7, 1, 2, 3, 4}));
    EXPECT_EQ(fake_board::state.accesses,
              (std::vector{fake_board::load(0x3804, 0x7567), fake_board::load(0x3802, 0x1234)}));
}

TEST_F(Timings, WriteBackStoresReg0ThenReg1WithApplyBitAndReservedBitsClear)
{
    fake_board::reg(0x3802) = 0x1234;
    fake_board::reg(0x3804) = 0x7567;
    slots_array slots{};
    read_timings(slots);
    // Drops the two loads of read_timings, leaving only the stores to compare.
    fake_board::state.accesses.clear();
    write_timings(slots);
    // 0x7567 loses bits 13-14 and becomes 0x1567; the apply bit 0x8000 makes it 0x9567.
    EXPECT_EQ(fake_board::state.accesses,
              (std::vector{fake_board::store(0x3802, 0x1234), fake_board::store(0x3804, 0x9567)}));
}

TEST_F(Timings, WriteComposesWholeWordsAndMasksEachField)
{
    struct write_case {
        all_slots slots;
        std::uint16_t reg0;
        std::uint16_t reg1;
    };
    // In the fourth case cas 3 keeps its low bit (0x1000), 0x1F becomes 0xF and 0x12 becomes 2,
    // which with the apply bit gives 0x9F20; 0x35 becomes 5 in the other register.
    const write_case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0x0000, 0x8000},
        {{1, 15, 15, 15, 15, 15, 15, 15}, 0xFFFF, 0x9FFF},
        {{0, 16, 0, 0, 0, 0, 0, 0}, 0x0000, 0x8000},         // too wide: high bits lost
        {{3, 0x1F, 0x12, 0, 0, 0, 0, 0x35}, 0x0005, 0x9F20},
        {{-1, -1, -1, -1, -1, -1, -1, -1}, 0xFFFF, 0x9FFF},  // never touches bits 13-14
    };
    for (const write_case &c : cases) {
        fake_board::state.accesses.clear();
        fake_board::reg(0x3804) = 0x6000; // stale reserved bits must not survive
        write_timings(c.slots);
        // Matching the whole log also proves that no load was made.
        EXPECT_EQ(fake_board::state.accesses,
                  (std::vector{fake_board::store(0x3802, c.reg0), fake_board::store(0x3804, c.reg1)}));
    }
}

TEST_F(Timings, WaitReadsUntilTheApplyBitClears)
{
    struct wait_case {
        std::uint32_t clear_on_read; // 0: never
        std::size_t reads;
        bool applied;
    };
    // The wait gives up after 100000 reads: a bit that clears on exactly that read counts as
    // applied, one read later does not.
    const wait_case cases[] = {
        {1, 1, true},
        {2, 2, true},
        {777, 777, true},
        {100000, 100000, true}, // the last read still counts
        {100001, 100000, false},
        {0, 100000, false},
    };
    for (const wait_case &c : cases) {
        // SetUp runs once for the whole test, so each case resets the board itself.
        fake_board::reset();
        fake_board::state.mapped = true;
        fake_board::state.clear_on_read = c.clear_on_read;
        // Sets the apply bit that the wait will poll and restarts the board's read count. The log
        // is then emptied so that its size is the number of reads.
        write_timings(slots_array{});
        fake_board::state.accesses.clear();
        EXPECT_EQ(wait_timings_applied(), c.applied) << c.clear_on_read;
        ASSERT_EQ(fake_board::state.accesses.size(), c.reads) << c.clear_on_read;
        for (const fake_board::access &a : fake_board::state.accesses) {
            // ASSERT stops at the first wrong entry, where EXPECT could print up to 100000
            // failures.
            ASSERT_EQ(a.kind, fake_board::kind::load);
            ASSERT_EQ(a.offset, 0x3804);
        }
    }
}

TEST_F(Timings, WaitMakesOneReadWhenTheBitIsAlreadyClear)
{
    // Written straight to the register, so the log holds only the read made by the wait.
    fake_board::reg(0x3804) = 0x1234;
    EXPECT_TRUE(wait_timings_applied());
    EXPECT_EQ(fake_board::state.accesses, (std::vector{fake_board::load(0x3804, 0x1234)}));
}

} // namespace
