// SPDX-License-Identifier: MIT
// Whole runs of the tool on the fake board.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/flow.h"
#include "hw/memregs.h"
#include "expected.h"
#include "fake_board.h"

namespace {

// The register offsets and the poll limit as documented, not as the code names them.
constexpr std::uint32_t REG0_AT = 0x3802;
constexpr std::uint32_t REG1_AT = 0x3804;
constexpr std::uint32_t CLOCK_AT = 0x0910;
constexpr std::size_t POLL_LIMIT = 100000;

constexpr std::uint16_t REG0 = 0x1234;
constexpr std::uint16_t REG1 = 0x7567; // reserved bits set, as a board may read them

const std::string USAGE = expected("usage", {{"PROGRAM", "sdramtune"}});
const std::string WARNING = expected("warning");
const std::string UPDATED = expected("updated");
// The version's home is the project's, which the build passes down.
const std::string VERSION = expected("version", {{"VERSION", SDRAMTUNE_VERSION}});
const std::string HELP = expected("help");

std::string rejected(const std::string &name, const std::string &value)
{
    return expected("rejected", {{"OPTION", name}, {"VALUE", value}});
}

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
    static std::vector<fake_board::access> reads() // the two loads every mapped run makes
    {
        return {fake_board::load(REG1_AT, REG1), fake_board::load(REG0_AT, REG0)};
    }
};

// A table of cases over the seeded board; SetUp and TearDown run for each.
template <typename C> class FlowTable : public Flow, public testing::WithParamInterface<C> {};

struct usage_case {
    const char *name;
    std::vector<const char *> args;
    std::string err;
};

using UsagePaths = FlowTable<usage_case>;

TEST_P(UsagePaths, ReadBothRegistersAndWriteNothing)
{
    const usage_case &c = GetParam();
    const result r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fake_board::state.accesses, reads());
    EXPECT_EQ(fake_board::state.closed_fd, fake_board::FD);
}

INSTANTIATE_TEST_SUITE_P(Flow, UsagePaths, testing::Values(
    usage_case{"NoArguments", {"sdramtune"}, USAGE},
    // Only the exact words count; near misses are words that match no option.
    usage_case{"NearMissesOfTheWords",
               {"sdramtune", "--HELP", "-h", "help", "--version=1", "-V", "--show=1", "--Show"},
               USAGE},
    usage_case{"OnlyRejectedValues", {"sdramtune", "--cas", "9", "--cpuclk", "1"},
               rejected("--cas", "9") + rejected("--cpuclk", "1") + USAGE},
    // A program named as one of the words is still only its name.
    usage_case{"ProgramNamedHelp", {"--help"}, expected("usage", {{"PROGRAM", "--help"}})},
    usage_case{"ProgramNamedVersion", {"--version"}, expected("usage", {{"PROGRAM", "--version"}})},
    usage_case{"ProgramNamedShow", {"--show"}, expected("usage", {{"PROGRAM", "--show"}})}),
    case_name<usage_case>);

TEST_F(Flow, UsageWithoutAProgramNamePrintsNull)
{
    const result r = run_tool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected("usage", {{"PROGRAM", "(null)"}}));
}

struct writing_case {
    const char *name;
    std::vector<const char *> args;
    std::uint32_t clear_on_read;
    std::string out;
    std::vector<fake_board::access> after_reads; // every access after the first two loads
};

using WritingRuns = FlowTable<writing_case>;

TEST_P(WritingRuns, StoreBothTimingsPollThenSetTheClock)
{
    const writing_case &c = GetParam();
    fake_board::state.clear_on_read = c.clear_on_read;
    const result r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    std::vector<fake_board::access> expected = reads();
    expected.insert(expected.end(), c.after_reads.begin(), c.after_reads.end());
    EXPECT_EQ(fake_board::state.accesses, expected);
    EXPECT_EQ(fake_board::state.closed_fd, fake_board::FD);
}

INSTANTIATE_TEST_SUITE_P(Flow, WritingRuns, testing::Values(
    // Timings only: the clock register is never touched.
    writing_case{"TimingsOnly", {"sdramtune", "--trcd", "3", "--cas", "2"}, 3,
                 UPDATED,
                 {fake_board::store(REG0_AT, 0x1232), fake_board::store(REG1_AT, 0x8567),
                  fake_board::load(REG1_AT, 0x8567), fake_board::load(REG1_AT, 0x8567),
                  fake_board::load(REG1_AT, 0x0567)}},
    writing_case{"TimingsThenClock", {"sdramtune", "--trcd", "3", "--cpuclk", "200"}, 1,
                 UPDATED + clock_set("200"),
                 {fake_board::store(REG0_AT, 0x1232), fake_board::store(REG1_AT, 0x9567),
                  fake_board::load(REG1_AT, 0x1567), fake_board::store(CLOCK_AT, 0x4904)}},
    // The clock alone still rewrites the timings as read; the last value wins.
    writing_case{"ClockAloneLastValueWins", {"sdramtune", "--cpuclk", "31", "--cpuclk", "30"}, 1,
                 UPDATED + clock_set("30"),
                 {fake_board::store(REG0_AT, REG0), fake_board::store(REG1_AT, 0x9567),
                  fake_board::load(REG1_AT, 0x1567), fake_board::store(CLOCK_AT, 0x0404)}},
    // The words count among the arguments only, not as the program's name.
    writing_case{"ProgramNamedHelp", {"--help", "--trcd", "3"}, 1, UPDATED,
                 {fake_board::store(REG0_AT, 0x1232), fake_board::store(REG1_AT, 0x9567),
                  fake_board::load(REG1_AT, 0x1567)}},
    writing_case{"ProgramNamedVersion", {"--version", "--trcd", "3"}, 1, UPDATED,
                 {fake_board::store(REG0_AT, 0x1232), fake_board::store(REG1_AT, 0x9567),
                  fake_board::load(REG1_AT, 0x1567)}},
    writing_case{"ProgramNamedShow", {"--show", "--trcd", "3"}, 1, UPDATED,
                 {fake_board::store(REG0_AT, 0x1232), fake_board::store(REG1_AT, 0x9567),
                  fake_board::load(REG1_AT, 0x1567)}}),
    case_name<writing_case>);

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

struct show_case {
    const char *name;
    std::uint16_t reg0;
    std::uint16_t reg1;
    std::vector<const char *> args;
    std::string out;
    std::string err;
};

using ShowRuns = FlowTable<show_case>;

// Reads both registers and nothing else: no store, no wait, no clock.
TEST_P(ShowRuns, PrintOneLineAndTouchNothingAfterTheReads)
{
    const show_case &c = GetParam();
    fake_board::state.clear_on_read = 0; // registers read exactly as seeded
    fake_board::reg(REG0_AT) = c.reg0;
    fake_board::reg(REG1_AT) = c.reg1;
    const result r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fake_board::state.accesses,
              (std::vector{fake_board::load(REG1_AT, c.reg1), fake_board::load(REG0_AT, c.reg0)}));
    EXPECT_EQ(fake_board::state.closed_fd, fake_board::FD);
}

const std::string SHOWN_1234_6567 = shown("1234-6567");

INSTANTIATE_TEST_SUITE_P(Registers, ShowRuns, testing::Values(
    show_case{"AsRead", 0x1234, 0x6567, {"sdramtune", "--show"}, SHOWN_1234_6567, ""},
    // Bits 13 to 15 of timing_reg1 play no part.
    show_case{"ApplyBitIgnored", 0x1234, 0x8567, {"sdramtune", "--show"}, SHOWN_1234_6567, ""},
    show_case{"TopBitsIgnored", 0x1234, 0xE567, {"sdramtune", "--show"}, SHOWN_1234_6567, ""},
    show_case{"CasBitSet", 0x1234, 0x7567, {"sdramtune", "--show"},
              shown("1234-7567"), ""},
    show_case{"AllFieldsZero", 0x0000, 0x0000, {"sdramtune", "--show"},
              shown("0000-0000"), ""},
    show_case{"AllFieldsFull", 0xFFFF, 0xFFFF, {"sdramtune", "--show"},
              shown("ffff-ffff"), ""}),
    case_name<show_case>);

INSTANTIATE_TEST_SUITE_P(DryRuns, ShowRuns, testing::Values(
    show_case{"TimingsApplied", 0x1234, 0x6567, {"sdramtune", "--show", "--trcd", "2", "--cas", "3"},
              shown("1234-6567", {{"--trcd", "2"}, {"--cas", "3"}}), ""},
    show_case{"ClockRepeated", 0x1234, 0x6567, {"sdramtune", "--trcd", "3", "--cpuclk", "200", "--show"},
              shown("1234-6567", {{"--trcd", "3"}, {"--cpuclk", "200"}}), ""},
    show_case{"LowestClockRepeated", 0x1234, 0x6567, {"sdramtune", "--show", "--cpuclk", "30"},
              shown("1234-6567", {{"--cpuclk", "30"}}), ""},
    show_case{"LastAcceptedValueWins", 0x1234, 0x6567,
              {"sdramtune", "--show", "--trp", "5", "--trp", "99", "--show", "--trp", "9"},
              shown("1234-6567", {{"--trp", "9"}}),
              rejected("--trp", "99")}),
    case_name<show_case>);

// Rejections are reported as always, and never lead to the usage.
INSTANTIATE_TEST_SUITE_P(Rejections, ShowRuns, testing::Values(
    show_case{"TimingRejected", 0x1234, 0x6567, {"sdramtune", "--show", "--cas", "4"},
              SHOWN_1234_6567, rejected("--cas", "4")},
    show_case{"ClockRejectedNotShown", 0x1234, 0x6567, {"sdramtune", "--show", "--cpuclk", "341"},
              SHOWN_1234_6567, rejected("--cpuclk", "341")},
    // Taken as --cas's value, --show still counts; 3 is then passed over.
    show_case{"ShowAsAValue", 0x1234, 0x6567, {"sdramtune", "--cas", "--show", "3"},
              SHOWN_1234_6567, rejected("--cas", "--show")},
    show_case{"ShowAsAMissingValue", 0x1234, 0x6567, {"sdramtune", "--show", "--trcd"},
              SHOWN_1234_6567, rejected("--trcd", "(null)")}),
    case_name<show_case>);

struct word_case {
    const char *name;
    std::vector<const char *> args;
    std::string out;
};

using WordsWithoutTheDevice = FlowTable<word_case>;

// With /dev/mem absent, any attempt to open it would print and end with 1.
TEST_P(WordsWithoutTheDevice, PrintOnStandardOutputAndOpenNothing)
{
    const word_case &c = GetParam();
    fake_board::state.open_error = ENOENT;
    const result r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fake_board::state.accesses.empty());
    EXPECT_EQ(fake_board::state.closed_fd, -1);
}

INSTANTIATE_TEST_SUITE_P(Flow, WordsWithoutTheDevice, testing::Values(
    word_case{"Help", {"sdramtune", "--help"}, HELP},
    word_case{"Version", {"sdramtune", "--version"}, VERSION},
    // No scan: values and rejections around the word are not looked at.
    word_case{"HelpAmongOptions", {"sdramtune", "--trcd", "3", "--cas", "9", "--help"}, HELP},
    word_case{"VersionAsAValue", {"sdramtune", "--cas", "--version"}, VERSION},
    word_case{"VersionUnderAProgramNamedHelp", {"--help", "--version"}, VERSION},
    // --help wins over --version, and both over --show, wherever they stand.
    word_case{"HelpBeforeVersion", {"sdramtune", "--help", "--version"}, HELP},
    word_case{"HelpAfterVersion", {"sdramtune", "--version", "--help"}, HELP},
    word_case{"HelpOverShow", {"sdramtune", "--show", "--help"}, HELP},
    word_case{"VersionOverShow", {"sdramtune", "--show", "--version", "--trcd", "3"}, VERSION},
    word_case{"AllThree", {"sdramtune", "--version", "--show", "--help"}, HELP}),
    case_name<word_case>);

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

using LockKinds = FlowTable<lock_case>;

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

// Test names of a table of (case, arguments): the case's name, then each
// argument after the program's, by its letters and digits.
template <typename P> std::string case_and_args_name(const testing::TestParamInfo<P> &param_info)
{
    std::string name = std::get<0>(param_info.param).name;
    const std::vector<const char *> &args = std::get<1>(param_info.param);
    for (std::size_t i = 1; i < args.size(); ++i) {
        name += '_';
        for (const char *p = args[i]; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p)) != 0) {
                name += *p;
            }
        }
    }
    return name;
}

struct failure_case {
    const char *name;
    int open_error;
    int map_error;
    lock_result lock_answer; // once mapped, what the wait for the lock ends with
    std::string err;
};

class Failures : public Flow,
                 public testing::WithParamInterface<std::tuple<failure_case, std::vector<const char *>>> {};

// Nothing read, nothing written; a mapped window's descriptor closed.
TEST_P(Failures, EndWithStatus1AndTheirMessageOnly)
{
    const auto &[c, args] = GetParam();
    fake_board::reset();
    fake_board::state.open_error = c.open_error;
    fake_board::state.map_error = c.map_error;
    fake_board::state.lock_answer = c.lock_answer;
    const result r = run_tool(args);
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
    testing::Values(std::vector<const char *>{"sdramtune"},
                    std::vector<const char *>{"sdramtune", "--trcd", "3"},
                    std::vector<const char *>{"sdramtune", "--trcd", "3", "--cpuclk", "200"},
                    std::vector<const char *>{"sdramtune", "--show"},
                    std::vector<const char *>{"sdramtune", "--show", "--cpuclk", "200"})),
    case_and_args_name<Failures::ParamType>);

} // namespace
