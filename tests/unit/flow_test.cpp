// Whole runs of the tool against the simulated register block.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/flow.h"
#include "hw/memregs.h"
#include "sim_window.h"

namespace {

constexpr std::uint16_t REG0 = 0x1234;
constexpr std::uint16_t REG1 = 0x7567; // reserved bits set, as a board may read them

const std::string USAGE = "no valid args specified.\n"
                          "usage:\n"
                          "sdramtune [--cas X|--trc X|--tras X|--twr X|--tmrd X|--trfc X|--trp X|"
                          "--trcd X|--cpuclk X]\n";
const std::string WARNING = "warning: the memory controller did not confirm the new timings\n";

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

class Flow : public testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        sim::reg(0x3802) = REG0;
        sim::reg(0x3804) = REG1;
    }
    void TearDown() override
    {
        EXPECT_EQ(sim::board.unmapped_accesses, 0);
        EXPECT_FALSE(sim::board.mapped);
    }
    static std::vector<sim::access> reads() // the two loads every mapped run makes
    {
        return {sim::load(0x3804, REG1), sim::load(0x3802, REG0)};
    }
};

TEST_F(Flow, UsagePathsReadBothRegistersAndWriteNothing)
{
    const std::vector<std::vector<const char *>> argvs = {
        {"sdramtune"},
        {"sdramtune", "--help"},
        {"sdramtune", "--cas", "9", "--cpuclk", "1"},
    };
    const std::string rejections = "invalid '--cas' specified: 9\n"
                                   "invalid '--cpuclk' specified: 1\n";
    const std::string errs[] = {USAGE, USAGE, rejections + USAGE};
    for (std::size_t i = 0; i < argvs.size(); ++i) {
        sim::board.accesses.clear();
        const result r = run_tool(argvs[i]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, errs[i]);
        EXPECT_EQ(sim::board.accesses, reads());
        EXPECT_EQ(sim::board.closed_fd, sim::FD);
    }
}

TEST_F(Flow, UsageWithoutAProgramNamePrintsNull)
{
    const result r = run_tool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "no valid args specified.\nusage:\n(null) [--cas X|--trc X|--tras X|"
                     "--twr X|--tmrd X|--trfc X|--trp X|--trcd X|--cpuclk X]\n");
}

TEST_F(Flow, WritingRunsStoreBothTimingsPollThenSetTheClock)
{
    struct writing_case {
        std::vector<const char *> args;
        std::uint32_t clear_on_read;
        std::string out;
        std::vector<sim::access> after_reads; // every access after the first two loads
    };
    const writing_case cases[] = {
        // Timings only: the clock register is never touched.
        {{"sdramtune", "--trcd", "3", "--cas", "2"}, 3, "RAM timings updated.\n",
         {sim::store(0x3802, 0x1232), sim::store(0x3804, 0x8567),
          sim::load(0x3804, 0x8567), sim::load(0x3804, 0x8567),
          sim::load(0x3804, 0x0567)}},
        {{"sdramtune", "--trcd", "3", "--cpuclk", "200"}, 1,
         "RAM timings updated.\nCPU clock set to 200\n",
         {sim::store(0x3802, 0x1232), sim::store(0x3804, 0x9567),
          sim::load(0x3804, 0x1567), sim::store(0x0910, 0x4904)}},
        // The clock alone still rewrites the timings as read; the last value wins.
        {{"sdramtune", "--cpuclk", "31", "--cpuclk", "30"}, 1,
         "RAM timings updated.\nCPU clock set to 30\n",
         {sim::store(0x3802, REG0), sim::store(0x3804, 0x9567),
          sim::load(0x3804, 0x1567), sim::store(0x0910, 0x0404)}},
    };
    for (const writing_case &c : cases) {
        SetUp();
        sim::board.clear_on_read = c.clear_on_read;
        const result r = run_tool(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        std::vector<sim::access> expected = reads();
        expected.insert(expected.end(), c.after_reads.begin(), c.after_reads.end());
        EXPECT_EQ(sim::board.accesses, expected) << c.args[1];
    }
}

TEST_F(Flow, AControllerThatNeverConfirmsIsWarnedAboutAfter100000Reads)
{
    sim::board.clear_on_read = 0;
    const result r = run_tool({"sdramtune", "--cpuclk", "340"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RAM timings updated.\nCPU clock set to 340\n");
    EXPECT_EQ(r.err, WARNING);
    ASSERT_EQ(sim::board.accesses.size(), 2 + 2 + 100000 + 1);
    EXPECT_EQ(sim::board.accesses.back(), sim::store(0x0910, 0x8204));
}

TEST_F(Flow, OpenAndMapFailuresEndWithStatus1AndTheirMessageOnly)
{
    struct failure_case {
        int open_error;
        int map_error;
        std::string err;
    };
    const failure_case cases[] = {
        {ENOENT, 0, "open(/dev/mem): No such file or directory\n"},
        {EACCES, 0, "open(/dev/mem): Permission denied\n"},
        {0, ENODEV, "mmap(memregs): No such device\n"},
    };
    for (const failure_case &c : cases) {
        for (const auto &args : {std::vector<const char *>{"sdramtune"},
                                 std::vector<const char *>{"sdramtune", "--trcd", "3"}}) {
            sim::reset();
            sim::board.open_error = c.open_error;
            sim::board.map_error = c.map_error;
            const result r = run_tool(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(sim::board.accesses.empty());
        }
    }
}

} // namespace
