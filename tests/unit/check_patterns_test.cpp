// SPDX-License-Identifier: MIT
// The check's patterns on a small fake memory, each fault of the kind that
// wrong SDRAM timings cause planted in turn: which patterns find it, and
// the lines they report.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "check/patterns.h"
#include "check/report.h"
#include "check_fake_memory.h"

namespace {

// 64 KiB, the least that the check tests.
constexpr std::size_t BYTES = 64 * 1024;
constexpr std::size_t WORDS = BYTES / sizeof(word);
alignas(64) std::array<word, WORDS> cells;

buffer memory()
{
    return {cells.data(), cells.size()};
}

struct outcome {
    std::vector<std::string> lines;
    std::map<std::string, std::uint64_t> errors; // of each pattern
    std::uint64_t total;
};

// Every pattern once, in order, as a loop of the check runs them. The
// errors are counted pattern by pattern (the report starts afresh for each),
// the lines are those of the whole loop.
outcome run_all(fault planted)
{
    cells.fill(0);
    plant(memory(), planted);
    outcome result{{}, {}, 0};
    testing::internal::CaptureStdout();
    start_report(memory(), false);
    for (const pattern &each : patterns) {
        start_pattern(each.name);
        each.run(memory(), 0);
        result.errors[each.name] = errors_found() - result.total;
        result.total = errors_found();
    }
    std::fflush(stdout);
    std::istringstream out(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);) {
        result.lines.push_back(line);
    }
    return result;
}

TEST(CheckPatterns, SoundMemoryPassesEveryPatternWithOneIdleWait)
{
    const outcome result = run_all({fault_kind::none, 0, 0, 0});
    EXPECT_EQ(result.total, 0U);
    EXPECT_TRUE(result.lines.empty()) << result.lines.front();
    EXPECT_EQ(idle_waits(), 1U);
}

TEST(CheckPatterns, RunInTheDocumentedOrder)
{
    std::vector<std::string> names;
    for (const pattern &each : patterns) {
        names.emplace_back(each.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"own-address", "walking-ones", "walking-zeros",
                                               "solid-bits", "checkerboard", "random", "row-hop",
                                               "write-then-row", "copy", "refresh"}));
}

struct fault_case {
    const char *name;
    fault planted;
    std::set<std::string> must_find; // each of these reports it
    std::set<std::string> blind;     // none of these can see it
    const char *most;                // the one that finds it most often, if one is made for it
};

// Words 1000 to 1100 and 5000: inside the buffer on 32 and 64 bits alike.
const fault_case FAULT_CASES[] = {
    {"FlippedBit", {fault_kind::flipped_bit, 100, 0, 0x100},
     {"own-address", "walking-ones", "walking-zeros", "solid-bits", "checkerboard", "random",
      "row-hop", "write-then-row", "copy", "refresh"}, {}, nullptr},
    {"AliasedAddresses", {fault_kind::aliased, 5000, 100, 0}, {"own-address", "random"}, {},
     nullptr},
    {"WriteLostAtRowChange", {fault_kind::lost_write_at_row_change, 0, 0, 0},
     {"write-then-row"}, {}, "write-then-row"},
    {"WrongReadAtRowChange", {fault_kind::wrong_at_row_change, 0, 0, 0x10}, {"row-hop"}, {},
     "row-hop"},
    {"ShiftedBurst", {fault_kind::shifted_reads, 1000, 1100, 0},
     {"own-address", "walking-ones", "walking-zeros", "checkerboard", "random", "row-hop",
      "write-then-row", "copy", "refresh"}, {"solid-bits"}, nullptr},
    {"DecayWhenIdle", {fault_kind::decays_when_idle, 1000, 1100, 0x8}, {"refresh"},
     {"own-address", "walking-ones", "walking-zeros", "solid-bits", "checkerboard", "random",
      "row-hop", "write-then-row", "copy"}, "refresh"},
};

// A failure names the case.
void PrintTo(const fault_case &c, std::ostream *out)
{
    *out << c.name;
}

class CheckFaults : public testing::TestWithParam<fault_case> {};

TEST_P(CheckFaults, AreFoundByThePatternsMadeForThem)
{
    const fault_case &c = GetParam();
    outcome result = run_all(c.planted);
    EXPECT_GT(result.total, 0U);
    for (const std::string &name : c.must_find) {
        EXPECT_GT(result.errors[name], 0U) << name << " did not find it";
    }
    for (const std::string &name : c.blind) {
        EXPECT_EQ(result.errors[name], 0U) << name << " reported it";
    }
    if (c.most != nullptr) {
        for (const auto &[name, errors] : result.errors) {
            EXPECT_TRUE(name == c.most || errors < result.errors[c.most])
                << name << " found it " << errors << " times, " << c.most << " "
                << result.errors[c.most];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Check, CheckFaults, testing::ValuesIn(FAULT_CASES),
                         [](const auto &test) { return std::string(test.param.name); });

// The line of an error: the pattern, the offset and address, the word
// expected and found, and the bits that differ, in as many hex digits as a
// pointer and a word have.
TEST(CheckReport, NamesThePatternTheWordAndTheBitsThatDiffer)
{
    const outcome result = run_all({fault_kind::flipped_bit, 100, 0, 0x100});
    ASSERT_FALSE(result.lines.empty());
    const auto address = reinterpret_cast<std::uintptr_t>(cells.data() + 100);
    char want[256];
    if (sizeof(void *) == 8) {
        std::snprintf(want, sizeof want,
                      "own-address: offset 0x0000000000000320, address 0x%016" PRIxPTR
                      ": expected 0x%016" PRIxPTR ", found 0x%016" PRIxPTR
                      ", bits 0x0000000000000100",
                      address, address, address ^ 0x100);
    } else {
        std::snprintf(want, sizeof want,
                      "own-address: offset 0x00000190, address 0x%08" PRIxPTR
                      ": expected 0x%08" PRIxPTR ", found 0x%08" PRIxPTR ", bits 0x00000100",
                      address, address, address ^ 0x100);
    }
    EXPECT_EQ(result.lines.front(), want);
}

TEST(CheckReport, PrintsAtMostOneHundredLinesAndCountsThemAll)
{
    // Every read of the whole buffer comes a word late.
    const outcome result = run_all({fault_kind::shifted_reads, 0, WORDS, 0});
    EXPECT_EQ(result.lines.size(), 100U);
    EXPECT_GT(result.total, 1000U);
}

} // namespace
