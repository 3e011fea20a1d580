// Whole runs of the tool against the simulated register block.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "app/flow.h"
#include "hw/memregs.h"
#include "sim_window.h"

namespace {

// The register offsets and the poll limit as documented, not as the code names them.
constexpr std::uint32_t REG0_AT = 0x3802;
constexpr std::uint32_t REG1_AT = 0x3804;
constexpr std::uint32_t CLOCK_AT = 0x0910;
constexpr std::size_t POLL_LIMIT = 100000;

constexpr std::uint16_t REG0 = 0x1234;
constexpr std::uint16_t REG1 = 0x7567; // reserved bits set, as a board may read them

const std::string USAGE = "no valid args specified.\n"
                          "usage:\n"
                          "sdramtune [--cas X|--trc X|--tras X|--twr X|--tmrd X|--trfc X|--trp X|"
                          "--trcd X|--cpuclk X]\n";
const std::string WARNING = "warning: the memory controller did not confirm the new timings\n";
std::string rejected(const std::string &name, const std::string &value)
{
    return "invalid '" + name + "' specified: " + value + "\n";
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
        sim::reset();
        sim::reg(REG0_AT) = REG0;
        sim::reg(REG1_AT) = REG1;
    }
    void TearDown() override
    {
        EXPECT_EQ(sim::board.unmapped_accesses, 0);
        EXPECT_FALSE(sim::board.mapped);
    }
    static std::vector<sim::access> reads() // the two loads every mapped run makes
    {
        return {sim::load(REG1_AT, REG1), sim::load(REG0_AT, REG0)};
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
    EXPECT_EQ(sim::board.accesses, reads());
    EXPECT_EQ(sim::board.closed_fd, sim::FD);
}

INSTANTIATE_TEST_SUITE_P(Flow, UsagePaths, testing::Values(
    usage_case{"NoArguments", {"sdramtune"}, USAGE},
    usage_case{"UnknownWord", {"sdramtune", "--help"}, USAGE},
    usage_case{"OnlyRejectedValues", {"sdramtune", "--cas", "9", "--cpuclk", "1"},
               rejected("--cas", "9") + rejected("--cpuclk", "1") + USAGE}),
    case_name<usage_case>);

TEST_F(Flow, UsageWithoutAProgramNamePrintsNull)
{
    const result r = run_tool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "no valid args specified.\nusage:\n(null) [--cas X|--trc X|--tras X|"
                     "--twr X|--tmrd X|--trfc X|--trp X|--trcd X|--cpuclk X]\n");
}

struct writing_case {
    const char *name;
    std::vector<const char *> args;
    std::uint32_t clear_on_read;
    std::string out;
    std::vector<sim::access> after_reads; // every access after the first two loads
};

using WritingRuns = FlowTable<writing_case>;

TEST_P(WritingRuns, StoreBothTimingsPollThenSetTheClock)
{
    const writing_case &c = GetParam();
    sim::board.clear_on_read = c.clear_on_read;
    const result r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    std::vector<sim::access> expected = reads();
    expected.insert(expected.end(), c.after_reads.begin(), c.after_reads.end());
    EXPECT_EQ(sim::board.accesses, expected);
    EXPECT_EQ(sim::board.closed_fd, sim::FD);
}

INSTANTIATE_TEST_SUITE_P(Flow, WritingRuns, testing::Values(
    // Timings only: the clock register is never touched.
    writing_case{"TimingsOnly", {"sdramtune", "--trcd", "3", "--cas", "2"}, 3,
                 "RAM timings updated.\n",
                 {sim::store(REG0_AT, 0x1232), sim::store(REG1_AT, 0x8567),
                  sim::load(REG1_AT, 0x8567), sim::load(REG1_AT, 0x8567),
                  sim::load(REG1_AT, 0x0567)}},
    writing_case{"TimingsThenClock", {"sdramtune", "--trcd", "3", "--cpuclk", "200"}, 1,
                 "RAM timings updated.\nCPU clock set to 200\n",
                 {sim::store(REG0_AT, 0x1232), sim::store(REG1_AT, 0x9567),
                  sim::load(REG1_AT, 0x1567), sim::store(CLOCK_AT, 0x4904)}},
    // The clock alone still rewrites the timings as read; the last value wins.
    writing_case{"ClockAloneLastValueWins", {"sdramtune", "--cpuclk", "31", "--cpuclk", "30"}, 1,
                 "RAM timings updated.\nCPU clock set to 30\n",
                 {sim::store(REG0_AT, REG0), sim::store(REG1_AT, 0x9567),
                  sim::load(REG1_AT, 0x1567), sim::store(CLOCK_AT, 0x0404)}}),
    case_name<writing_case>);

TEST_F(Flow, AControllerThatNeverConfirmsIsWarnedAboutAfter100000Reads)
{
    sim::board.clear_on_read = 0;
    const result r = run_tool({"sdramtune", "--cpuclk", "340"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RAM timings updated.\nCPU clock set to 340\n");
    EXPECT_EQ(r.err, WARNING);
    ASSERT_EQ(sim::board.accesses.size(), 2 + 2 + POLL_LIMIT + 1);
    EXPECT_EQ(sim::board.accesses.back(), sim::store(CLOCK_AT, 0x8204));
}

struct failure_case {
    const char *name;
    int open_error;
    int map_error;
    std::string err;
};

class Failures : public Flow,
                 public testing::WithParamInterface<std::tuple<failure_case, std::vector<const char *>>> {};

TEST_P(Failures, EndWithStatus1AndTheirMessageOnly)
{
    const auto &[c, args] = GetParam();
    sim::reset();
    sim::board.open_error = c.open_error;
    sim::board.map_error = c.map_error;
    const result r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(sim::board.accesses.empty());
}

INSTANTIATE_TEST_SUITE_P(Flow, Failures, testing::Combine(
    testing::Values(failure_case{"NoDevice", ENOENT, 0, "open(/dev/mem): No such file or directory\n"},
                    failure_case{"NotAllowed", EACCES, 0, "open(/dev/mem): Permission denied\n"},
                    failure_case{"NotMappable", 0, ENODEV, "mmap(memregs): No such device\n"}),
    testing::Values(std::vector<const char *>{"sdramtune"},
                    std::vector<const char *>{"sdramtune", "--trcd", "3"})),
    [](const testing::TestParamInfo<Failures::ParamType> &param_info) {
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
    });

} // namespace
