// SPDX-License-Identifier: MIT
// The argument scan as a table: argv -> slots, any_valid, standard error.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "expected.h"
#include "full_table.h"

namespace {

// Slots as read_timings might leave them: the fields of a running board.
constexpr full_table<settings_array> READ_SETTINGS{1, 5, 6, 7, 1, 2, 3, 4, NOT_GIVEN};

struct scan_case {
    std::vector<const char *> args; // after the program name
    std::map<std::size_t, std::int32_t> changed;
    bool any_valid;
    std::string err;
};

std::ostream &operator<<(std::ostream &out, const scan_case &c)
{
    for (const char *arg : c.args) {
        out << (arg != nullptr ? arg : "<null>") << ' ';
    }
    return out;
}

std::string rejected(const std::string &name, const std::string &value)
{
    return expected("rejected", {{"OPTION", name}, {"VALUE", value}});
}

class Scan : public testing::TestWithParam<scan_case> {};

TEST_P(Scan, StoresAcceptedValuesAndReportsRejections)
{
    const scan_case &c = GetParam();
    // A program name that reads as an option: the scan starts after it.
    std::vector<char *> argv{const_cast<char *>("--trcd")};
    for (const char *arg : c.args) {
        argv.push_back(const_cast<char *>(arg));
    }
    const int argc = static_cast<int>(argv.size());
    // Poison past the end, the last row's name: an overrun after any row's
    // match, or past the last argument, would take it.
    argv.push_back(const_cast<char *>("--cpuclk"));
    argv.push_back(const_cast<char *>("200"));

    settings_array settings = READ_SETTINGS;
    bool any_valid = false;
    testing::internal::CaptureStderr();
    scan_arguments(argc, argv.data(), settings, any_valid);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);

    settings_array expected = READ_SETTINGS;
    for (const auto &[slot, value] : c.changed) {
        expected[slot] = value;
    }
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(any_valid, c.any_valid);
}

// Each option's edges as typed, from the documented table: min-1, min, max, max+1.
INSTANTIATE_TEST_SUITE_P(Ranges, Scan, testing::Values(
    scan_case{{"--cas", "3"}, {{SLOT_CAS, 1}}, true, ""},
    scan_case{{"--cas", "2"}, {{SLOT_CAS, 0}}, true, ""},
    scan_case{{"--cas", "4"}, {}, false, rejected("--cas", "4")},
    scan_case{{"--cas", "1"}, {}, false, rejected("--cas", "1")},
    scan_case{{"--trc", "16"}, {{SLOT_TRC, 15}}, true, ""},
    scan_case{{"--trc", "1"}, {{SLOT_TRC, 0}}, true, ""},
    scan_case{{"--trc", "17"}, {}, false, rejected("--trc", "17")},
    scan_case{{"--trc", "0"}, {}, false, rejected("--trc", "0")},
    scan_case{{"--tras", "0"}, {}, false, rejected("--tras", "0")},
    scan_case{{"--tras", "1"}, {{SLOT_TRAS, 0}}, true, ""},
    scan_case{{"--tras", "16"}, {{SLOT_TRAS, 15}}, true, ""},
    scan_case{{"--tras", "17"}, {}, false, rejected("--tras", "17")},
    scan_case{{"--twr", "0"}, {}, false, rejected("--twr", "0")},
    scan_case{{"--twr", "1"}, {{SLOT_TWR, 0}}, true, ""},
    scan_case{{"--twr", "16"}, {{SLOT_TWR, 15}}, true, ""},
    scan_case{{"--twr", "17"}, {}, false, rejected("--twr", "17")},
    scan_case{{"--tmrd", "0"}, {}, false, rejected("--tmrd", "0")},
    scan_case{{"--tmrd", "1"}, {{SLOT_TMRD, 0}}, true, ""},
    scan_case{{"--tmrd", "16"}, {{SLOT_TMRD, 15}}, true, ""},
    scan_case{{"--tmrd", "17"}, {}, false, rejected("--tmrd", "17")},
    scan_case{{"--trfc", "0"}, {}, false, rejected("--trfc", "0")},
    scan_case{{"--trfc", "1"}, {{SLOT_TRFC, 0}}, true, ""},
    scan_case{{"--trfc", "16"}, {{SLOT_TRFC, 15}}, true, ""},
    scan_case{{"--trfc", "17"}, {}, false, rejected("--trfc", "17")},
    scan_case{{"--trp", "0"}, {}, false, rejected("--trp", "0")},
    scan_case{{"--trp", "1"}, {{SLOT_TRP, 0}}, true, ""},
    scan_case{{"--trp", "16"}, {{SLOT_TRP, 15}}, true, ""},
    scan_case{{"--trp", "17"}, {}, false, rejected("--trp", "17")},
    scan_case{{"--trcd", "0"}, {}, false, rejected("--trcd", "0")},
    scan_case{{"--trcd", "1"}, {{SLOT_TRCD, 0}}, true, ""},
    scan_case{{"--trcd", "16"}, {{SLOT_TRCD, 15}}, true, ""},
    scan_case{{"--trcd", "17"}, {}, false, rejected("--trcd", "17")},
    scan_case{{"--tras", "9", "--twr", "2", "--tmrd", "3", "--trfc", "16", "--trp", "1", "--trcd", "3"},
              {{SLOT_TRAS, 8}, {SLOT_TWR, 1}, {SLOT_TMRD, 2}, {SLOT_TRFC, 15}, {SLOT_TRP, 0}, {SLOT_TRCD, 2}},
              true, ""},
    scan_case{{"--cpuclk", "30"}, {{SLOT_CPUCLK, 30}}, true, ""},
    scan_case{{"--cpuclk", "340"}, {{SLOT_CPUCLK, 340}}, true, ""},
    scan_case{{"--cpuclk", "29"}, {}, false, rejected("--cpuclk", "29")},
    scan_case{{"--cpuclk", "341"}, {}, false, rejected("--cpuclk", "341")}));

INSTANTIATE_TEST_SUITE_P(Conversion, Scan, testing::Values(
    scan_case{{"--cas", "-3"}, {}, false, rejected("--cas", "-3")},
    scan_case{{"--cas", "3x"}, {{SLOT_CAS, 1}}, true, ""},
    scan_case{{"--cas", "+3"}, {{SLOT_CAS, 1}}, true, ""},
    scan_case{{"--cas", " \t3"}, {{SLOT_CAS, 1}}, true, ""},
    scan_case{{"--cas", " -3"}, {}, false, rejected("--cas", " -3")},
    scan_case{{"--trc", " -0"}, {}, false, rejected("--trc", " -0")},
    scan_case{{"--cas", "abc"}, {}, false, rejected("--cas", "abc")},
    scan_case{{"--cas", ""}, {}, false, rejected("--cas", "")},
    scan_case{{"--cas", "0x3"}, {}, false, rejected("--cas", "0x3")},
    scan_case{{"--trc", "010"}, {{SLOT_TRC, 9}}, true, ""},
    // Beyond 32 bits: held at the limit, never wrapped into range.
    scan_case{{"--trc", "4294967297"}, {}, false, rejected("--trc", "4294967297")},
    scan_case{{"--cpuclk", "4294967496"}, {}, false, rejected("--cpuclk", "4294967496")},
    scan_case{{"--cpuclk", "99999999999999999999999"}, {}, false,
              rejected("--cpuclk", "99999999999999999999999")},
    scan_case{{"--cas", " -99999999999999999999999"}, {}, false,
              rejected("--cas", " -99999999999999999999999")}));

INSTANTIATE_TEST_SUITE_P(Cursor, Scan, testing::Values(
    scan_case{{"--cas"}, {}, false, rejected("--cas", "(null)")},
    scan_case{{"--trc", "5", "--cpuclk"}, {{SLOT_TRC, 4}}, true, rejected("--cpuclk", "(null)")},
    scan_case{{"--cas", "--trc", "5"}, {{SLOT_TRC, 4}}, true, rejected("--cas", "--trc")},
    scan_case{{"--trc", "--cas", "3"}, {}, false, rejected("--trc", "--cas")},
    scan_case{{"--cpuclk", "--cas", "3"}, {}, false, rejected("--cpuclk", "--cas")},
    scan_case{{"--CAS", "3"}, {}, false, ""},
    scan_case{{"--cas=3"}, {}, false, ""},
    scan_case{{"--help"}, {}, false, ""},
    scan_case{{"3", "--cas"}, {}, false, rejected("--cas", "(null)")},
    scan_case{{"junk", "--trcd", "3", "more"}, {{SLOT_TRCD, 2}}, true, ""},
    scan_case{{"--trp", "5", "--trp", "99"}, {{SLOT_TRP, 4}}, true, rejected("--trp", "99")},
    scan_case{{"--trp", "5", "--trp", "7"}, {{SLOT_TRP, 6}}, true, ""},
    scan_case{{"--trp", "99", "--trp", "5"}, {{SLOT_TRP, 4}}, true, rejected("--trp", "99")},
    // Rows after a match see the argument after the value in the same pass.
    scan_case{{"--trcd", "3", "--cas", "3"}, {{SLOT_TRCD, 2}, {SLOT_CAS, 1}}, true, ""},
    scan_case{{"--cas", "2", "--cpuclk", "200", "--trc", "9"},
              {{SLOT_CAS, 0}, {SLOT_CPUCLK, 200}, {SLOT_TRC, 8}}, true, ""}));

} // namespace
