// SPDX-License-Identifier: MIT
// The check's command line, and what it reads of /proc/meminfo.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "check/meminfo.h"
#include "check/options.h"

namespace {

// Checks how the check's command line is scanned and how available memory is read from meminfo
// text. Each row of the table becomes a test of its own: its arguments are built into an argv and
// scanned while standard error is captured, then the message and outcome are compared, and the
// options too if the outcome is a run. The meminfo tests give the parser literal texts, then have
// the file reader open the real /proc/meminfo and a path that does not exist, so they need a
// mounted proc file system.
struct scan_case {
    const char *name;
    std::vector<const char *> args; // after the program's name
    scan_outcome outcome;
    // With 0 the row also expects size_word to stay null, which is how a run without --size is
    // told apart.
    unsigned long long size; // bytes, as given
    unsigned loops, seconds;
    // The whole of standard error, newline included; empty means that the scan must print nothing
    // there.
    const char *err;
};

// The names become test names, so each must be unique and made of letters and digits. The largest
// size taken is 1048576G, 2^20 times 2^30 = 2^50 bytes; one GiB more is refused. 17592186044417M
// is 2^44 + 1 MiB, or 2^64 + 2^20 bytes, which 64 bits would wrap to a harmless-looking 1 MiB, so
// a bound checked only after multiplying would let it through.
const scan_case SCAN_CASES[] = {
    {"Nothing", {}, scan_outcome::run, 0, 1, 0, ""},
    {"SizeInBytes", {"--size", "65536"}, scan_outcome::run, 65536, 1, 0, ""},
    {"SizeInKiB", {"--size", "12345K"}, scan_outcome::run, 12345ULL * 1024, 1, 0, ""},
    {"SizeInMiBLowerCase", {"--size=64m"}, scan_outcome::run, 64ULL << 20U, 1, 0, ""},
    {"SizeInGiB", {"--size", "2G"}, scan_outcome::run, 2ULL << 30U, 1, 0, ""},
    {"AllThree", {"--loops", "3", "--seconds=30", "--size", "1M"}, scan_outcome::run, 1 << 20U,
     3, 30, ""},
    {"Bounds", {"--loops", "1000000", "--seconds", "1"}, scan_outcome::run, 0, 1000000, 1, ""},
    {"HelpWinsWherever", {"--size", "--help", "bad"}, scan_outcome::help, 0, 1, 0, ""},
    {"HelpBeforeVersion", {"--version", "--help"}, scan_outcome::help, 0, 1, 0, ""},
    {"Version", {"--loops", "0", "--version"}, scan_outcome::version, 0, 1, 0, ""},
    {"SizeWithTrailingText", {"--size", "1Mx"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --size '1Mx' is no size: bytes, or a number with K, M or G\n"},
    {"SizeNegative", {"--size", "-1"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --size '-1' is no size: bytes, or a number with K, M or G\n"},
    {"SizeBeyondAnyMemory", {"--size", "99999999999999999999"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --size '99999999999999999999' is no size: bytes, or a number with K, M "
     "or G\n"},
    {"SizeAtTheBoundInGiB", {"--size", "1048576G"}, scan_outcome::run, 1ULL << 50U, 1, 0, ""},
    {"SizeBeyondTheBoundInGiB", {"--size", "1048577G"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --size '1048577G' is no size: bytes, or a number with K, M or G\n"},
    {"SizeThatWouldWrapInMiB", {"--size", "17592186044417M"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --size '17592186044417M' is no size: bytes, or a number with K, M or "
     "G\n"},
    {"SizeMissing", {"--size"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --size needs a value; see sdramtune-check --help\n"},
    {"LoopsZero", {"--loops", "0"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --loops '0' is no number from 1 to 1000000\n"},
    {"LoopsTooMany", {"--loops=1000001"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --loops '1000001' is no number from 1 to 1000000\n"},
    {"SecondsWithSuffix", {"--seconds", "5K"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --seconds '5K' is no number from 1 to 1000000\n"},
    {"SecondsEmpty", {"--seconds="}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: --seconds '' is no number from 1 to 1000000\n"},
    {"UnknownWord", {"64M"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: '64M' is no option; see sdramtune-check --help\n"},
    {"OptionWithMoreLetters", {"--sizes", "1M"}, scan_outcome::refused, 0, 1, 0,
     "sdramtune-check: '--sizes' is no option; see sdramtune-check --help\n"},
};

// A failure names the case.
void PrintTo(const scan_case &c, std::ostream *out)
{
    *out << c.name;
}

class CheckScan : public testing::TestWithParam<scan_case> {};

TEST_P(CheckScan, ReadsTheArguments)
{
    const scan_case &c = GetParam();
    std::vector<char *> argv{const_cast<char *>("sdramtune-check")};
    for (const char *arg : c.args) {
        argv.push_back(const_cast<char *>(arg));
    }
    // Ends the array with a null pointer as main's argv does; the count passed below leaves it
    // out, so a row without arguments gives argc 1.
    argv.push_back(nullptr);
    check_options options;
    testing::internal::CaptureStderr();
    const scan_outcome outcome =
        scan_check_arguments(static_cast<int>(argv.size() - 1), argv.data(), options);
    // Fetching the text also ends the capture, so it comes before the other checks.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(outcome, c.outcome);
    // The numbers in rows for help, version and refused are fillers: the options are compared only
    // when the check would go on to run.
    if (c.outcome == scan_outcome::run) {
        EXPECT_EQ(options.size, c.size);
        EXPECT_EQ(options.size_word != nullptr, c.size != 0);
        EXPECT_EQ(options.loops, c.loops);
        EXPECT_EQ(options.seconds, c.seconds);
    }
}

INSTANTIATE_TEST_SUITE_P(Check, CheckScan, testing::ValuesIn(SCAN_CASES),
                         [](const auto &test) { return std::string(test.param.name); });

struct meminfo_case {
    const char *text;
    unsigned long long kib;
    const char *source;
};

TEST(CheckMeminfo, TakesMemAvailableWhereTheKernelHasItAndMemFreeOnOldKernels)
{
    // The first text has MemFree ahead of MemAvailable, so a parser that took whichever came first
    // would give 1175224 and fail.
    const meminfo_case cases[] = {
        {"MemTotal:       24575040 kB\n"
         "MemFree:         1175224 kB\n"
         "MemAvailable:   21896180 kB\n"
         "Buffers:          437428 kB\n",
         21896180, "MemAvailable"},
        // As Linux 2.6.16 writes it.
        {"MemTotal:        62144 kB\n"
         "MemFree:         41508 kB\n"
         "Buffers:          1460 kB\n"
         "Cached:           9012 kB\n",
         41508, "MemFree"},
    };
    for (const meminfo_case &c : cases) {
        const available_memory got = parse_meminfo(c.text);
        EXPECT_EQ(got.kib, c.kib) << c.text;
        EXPECT_STREQ(got.source, c.source) << c.text;
    }
}

TEST(CheckMeminfo, KnowsNothingFromOtherTexts)
{
    // In turn: no text, neither field, no number, a longer field name that starts with MemFree,
    // and a unit other than kB. A null source marks that nothing was found.
    for (const char *text : {"", "MemTotal: 62144 kB\n", "MemFree: lots\n", "MemFreeX: 12 kB\n",
                             "MemFree: 12 MB\n"}) {
        EXPECT_EQ(parse_meminfo(text).source, nullptr) << text;
    }
}

TEST(CheckMeminfo, ReadsTheFile)
{
    EXPECT_NE(read_available_memory("/proc/meminfo").kib, 0U);
    const available_memory missing = read_available_memory("/nonexistent/meminfo");
    EXPECT_EQ(missing.source, nullptr);
    // The reason for a failed open travels in the result, not only in errno.
    EXPECT_EQ(missing.error, ENOENT);
}

} // namespace
