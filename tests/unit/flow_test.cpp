// SPDX-License-Identifier: MIT
// Whole runs of the tool on the fake board.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/flow.h"
#include "hw/memregs.h"
#include "expected.h"
#include "fake_board.h"
#include "runs.h"

namespace {

// The register offsets and the poll limit as documented, not as the code names them.
constexpr std::uint32_t REG0_AT = 0x3802;
constexpr std::uint32_t REG1_AT = 0x3804;
constexpr std::uint32_t CLOCK_AT = 0x0910;
constexpr std::size_t POLL_LIMIT = 100000;

constexpr std::uint16_t REG0 = 0x1234;
constexpr std::uint16_t REG1 = 0x7567; // bits the tool writes as 0 set, as a board may read them

const std::string WARNING = expected("warning");
const std::string UPDATED = expected("updated");

std::string clock_set(const std::string &mhz)
{
    return expected("clock-set", {{"MHZ", mhz}});
}

struct result {
    int status;
    std::string out;
    std::string err;
};

result run_tool(std::vector<const char *> args)
{
    std::vector<char *> argv;
    for (const char *arg : args) {
        argv.push_back(const_cast<char *>(arg));
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run(argc, argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

// Test names, and what a failure prints, from a case's own name field.
template <typename C> std::string case_name(const testing::TestParamInfo<C> &info)
{
    return info.param.name;
}

template <typename C>
    requires requires(const C &c) { std::string(c.name); }
void PrintTo(const C &c, std::ostream *out)
{
    *out << c.name;
}

class Flow : public testing::Test {
protected:
    void SetUp() override
    {
        fake_board::reset();
        fake_board::reg(REG0_AT) = REG0;
        fake_board::reg(REG1_AT) = REG1;
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_board::state.unmapped_accesses, 0);
        EXPECT_FALSE(fake_board::state.mapped);
        // Every load under a lock, every store under an exclusive one and
        // with the signals held; none held once the run is over.
        EXPECT_EQ(fake_board::state.unlocked_accesses, 0);
        EXPECT_EQ(fake_board::state.stores_with_signals_free, 0);
        EXPECT_FALSE(fake_board::signals_held());
    }
};

// A table of rows of tests/runs.txt over the board they seed; SetUp and
// TearDown run for each.
class FlowTable : public Flow, public testing::WithParamInterface<run_row> {
protected:
    result run_row_seeded()
    {
        const run_row &row = GetParam();
        fake_board::reg(REG0_AT) = row.reg0;
        fake_board::reg(REG1_AT) = row.reg1;
        return run_tool(argv_of(row));
    }
    static std::vector<fake_board::access> reads_of(const run_row &row)
    {
        return {fake_board::load(REG1_AT, row.reg1), fake_board::load(REG0_AT, row.reg0)};
    }
    // A run that reads both registers and then touches nothing.
    void expect_read_only(const result &r)
    {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, GetParam().out);
        EXPECT_EQ(r.err, GetParam().err);
        EXPECT_EQ(fake_board::state.accesses, reads_of(GetParam()));
        EXPECT_EQ(fake_board::state.closed_fd, fake_board::FD);
    }
};

class UsagePaths : public FlowTable {};

TEST_P(UsagePaths, ReadBothRegistersAndWriteNothing)
{
    expect_read_only(run_row_seeded());
}

INSTANTIATE_TEST_SUITE_P(Flow, UsagePaths, testing::ValuesIn(runs_of("usage")), case_name<run_row>);

TEST_F(Flow, UsageWithoutAProgramNamePrintsNull)
{
    const result r = run_tool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected("usage", {{"PROGRAM", "(null)"}}));
}

class WritingRuns : public FlowTable {};

// The stores in the row's order, the poll of timing_reg1 right after its
// store: polls - 1 reads with the apply bit (bit 15) still set, then one
// with it clear.
std::vector<fake_board::access> writing_accesses(const run_row &row)
{
    std::vector<fake_board::access> accesses{fake_board::load(REG1_AT, row.reg1),
                                             fake_board::load(REG0_AT, row.reg0)};
    for (const auto &[offset, value] : row.stores) {
        accesses.push_back(fake_board::store(offset, value));
        if (offset != REG1_AT) {
            continue;
        }
        for (std::uint32_t read = 1; read < row.polls; ++read) {
            accesses.push_back(fake_board::load(REG1_AT, value));
        }
        accesses.push_back(fake_board::load(REG1_AT, value & 0x7FFFU));
    }
    return accesses;
}

TEST_P(WritingRuns, StoreBothTimingsPollThenSetTheClock)
{
    const run_row &row = GetParam();
    fake_board::state.clear_on_read = row.polls;
    const result r = run_row_seeded();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(fake_board::state.accesses, writing_accesses(row));
    EXPECT_EQ(fake_board::state.closed_fd, fake_board::FD);
}

INSTANTIATE_TEST_SUITE_P(Flow, WritingRuns, testing::ValuesIn(runs_of("write")), case_name<run_row>);

TEST_F(Flow, AControllerThatNeverConfirmsIsWarnedAboutAfter100000Reads)
{
    fake_board::state.clear_on_read = 0;
    const result r = run_tool({"sdramtune", "--cpuclk", "340"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, UPDATED + clock_set("340"));
    EXPECT_EQ(r.err, WARNING);
    ASSERT_EQ(fake_board::state.accesses.size(), 2 + 2 + POLL_LIMIT + 1);
    EXPECT_EQ(fake_board::state.accesses.back(), fake_board::store(CLOCK_AT, 0x8204));
}

class ShowRuns : public FlowTable {};

// Reads both registers and nothing else: no store, no wait, no clock.
TEST_P(ShowRuns, PrintOneLineAndTouchNothingAfterTheReads)
{
    fake_board::state.clear_on_read = 0; // registers read exactly as seeded
    expect_read_only(run_row_seeded());
}

INSTANTIATE_TEST_SUITE_P(Flow, ShowRuns, testing::ValuesIn(runs_of("show")), case_name<run_row>);

class WordsWithoutTheDevice : public FlowTable {};

// With /dev/mem absent, any attempt to open it would print and end with 1.
TEST_P(WordsWithoutTheDevice, PrintOnStandardOutputAndOpenNothing)
{
    fake_board::state.open_error = ENOENT;
    const result r = run_row_seeded();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_TRUE(fake_board::state.accesses.empty());
    EXPECT_EQ(fake_board::state.closed_fd, -1);
}

INSTANTIATE_TEST_SUITE_P(Flow, WordsWithoutTheDevice, testing::ValuesIn(runs_of("words")),
                         case_name<run_row>);

TEST_F(Flow, HelpFitsOneScreenOf24LinesBy80Columns)
{
    const result r = run_tool({"sdramtune", "--help"});
    std::istringstream text(r.out);
    std::string line;
    int lines = 0;
    while (std::getline(text, line)) {
        ++lines;
        EXPECT_LE(line.size(), 80U) << line;
    }
    EXPECT_LE(lines, 24);
    EXPECT_EQ(r.out.back(), '\n');
}

struct lock_case {
    const char *name;
    std::vector<const char *> args;
    lock_kind kind;
};

class LockKinds : public Flow, public testing::WithParamInterface<lock_case> {};

TEST_P(LockKinds, TakenBeforeTheFirstLoad)
{
    const lock_case &c = GetParam();
    run_tool(c.args);
    EXPECT_EQ(fake_board::state.lock, c.kind);
    EXPECT_FALSE(fake_board::state.accesses.empty());
}

INSTANTIATE_TEST_SUITE_P(Flow, LockKinds, testing::Values(
    lock_case{"Show", {"sdramtune", "--show", "--trcd", "3"}, lock_kind::shared},
    lock_case{"Write", {"sdramtune", "--trcd", "3"}, lock_kind::exclusive},
    lock_case{"Clock", {"sdramtune", "--cpuclk", "200"}, lock_kind::exclusive},
    lock_case{"Usage", {"sdramtune"}, lock_kind::exclusive}),
    case_name<lock_case>);

struct failure_case {
    const char *name;
    int open_error;
    int map_error;
    lock_result lock_answer; // once mapped, what the wait for the lock ends with
    std::string err;
};

class Failures : public Flow,
                 public testing::WithParamInterface<std::tuple<failure_case, run_row>> {};

// Test names: the refusal's, then the row's.
std::string failure_name(const testing::TestParamInfo<Failures::ParamType> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// Nothing read, nothing written; a mapped window's descriptor closed.
TEST_P(Failures, EndWithStatus1AndTheirMessageOnly)
{
    const auto &[c, row] = GetParam();
    fake_board::reset();
    fake_board::state.open_error = c.open_error;
    fake_board::state.map_error = c.map_error;
    fake_board::state.lock_answer = c.lock_answer;
    const result r = run_tool(argv_of(row));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fake_board::state.accesses.empty());
    const bool mapped = c.open_error == 0 && c.map_error == 0;
    EXPECT_EQ(fake_board::state.closed_fd, mapped ? fake_board::FD : -1);
}

INSTANTIATE_TEST_SUITE_P(Flow, Failures, testing::Combine(
    // The window's refusals: the flow adds nothing to the window's message.
    testing::Values(failure_case{"NoDevice", ENOENT, 0, lock_result::taken, ""},
                    failure_case{"NotAllowed", EACCES, 0, lock_result::taken, ""},
                    failure_case{"NotMappable", 0, ENODEV, lock_result::taken, ""},
                    // The wait for the lock ran out, or flock failed (the seam says so).
                    failure_case{"LockedByAWriter", 0, 0, lock_result::held_by_writer,
                                 expected("lock-held-writer")},
                    failure_case{"LockedByReaders", 0, 0, lock_result::held_by_readers,
                                 expected("lock-held-readers")},
                    failure_case{"LockFailed", 0, 0, lock_result::failed, ""}),
    // Every row that a refusal ends, whatever the refusal.
    testing::ValuesIn(runs_of("failure"))),
    failure_name);

} // namespace
