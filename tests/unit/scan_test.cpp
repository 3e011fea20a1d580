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

// One command line and all it should cause. A slot missing from changed must keep its
// READ_SETTINGS value.
struct scan_case {
    std::vector<const char *> args; // after the program name
    // Slot -> value, slots by their documented numbers: 0 cas, 1 trc, 2 tras,
    // 3 twr, 4 tmrd, 5 trfc, 6 trp, 7 trcd, 8 cpuclk.
    std::map<std::size_t, std::int32_t> changed;
    // True as soon as one value is accepted, even if another is rejected: "--trp 5 --trp 99"
    // expects true along with a message.
    bool any_valid;
    std::string err;
};

// googletest prints a failing parameter through this. A null pointer gets a text of its own
// because streaming a null char pointer is undefined.
std::ostream &operator<<(std::ostream &out, const scan_case &c)
{
    for (const char *arg : c.args) {
        out << (arg != nullptr ? arg : "<null>") << ' ';
    }
    return out;
}

// The value is quoted as typed, blanks included; an option with nothing after it is expected to
// report "(null)".
std::string rejected(const std::string &name, const std::string &value)
{
    return expected("rejected", {{"OPTION", name}, {"VALUE", value}});
}

class Scan : public testing::TestWithParam<scan_case> {};

// For {"--trc", "5"} argv becomes --trcd --trc 5 --cpuclk 200 with argc 3. The scan must then set
// slot 1 to 4, set any_valid and print nothing.
TEST_P(Scan, StoresAcceptedValuesAndReportsRejections)
{
    const scan_case &c = GetParam();
    // A program name that reads as an option: the scan starts after it.
    std::vector<char *> argv{const_cast<char *>("--trcd")};
    // The cast only fits the char ** that the scan takes; the literals behind it must not be
    // written to.
    for (const char *arg : c.args) {
        argv.push_back(const_cast<char *>(arg));
    }
    // Taken before the poison is added, so the scan is told of the real arguments only: {"--cas"}
    // gives 2 while argv ends up with four entries.
    const int argc = static_cast<int>(argv.size());
    // Poison past the end, the last row's name: an overrun after any row's
    // match, or past the last argument, would take it.
    argv.push_back(const_cast<char *>("--cpuclk"));
    argv.push_back(const_cast<char *>("200"));

    // Starts from a board's values instead of zeros, so a slot that is wrongly cleared shows up.
    settings_array settings = READ_SETTINGS;
    bool any_valid = false;
    testing::internal::CaptureStderr();
    scan_arguments(argc, argv.data(), settings, any_valid);
    // Fetching the text also ends the capture, so it has to follow the scan. The whole text is
    // compared: cases with an empty err fail on any output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);

    // Hides the function expected() for the rest of this body; the messages were already built
    // with the cases.
    settings_array expected = READ_SETTINGS;
    for (const auto &[slot, value] : c.changed) {
        expected[slot] = value;
    }
    // Compares all slots, so a value stored in the wrong one fails twice over: there and where it
    // was due.
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(any_valid, c.any_valid);
}

// Each option's edges as typed, from the documented table: min-1, min, max, max+1.
INSTANTIATE_TEST_SUITE_P(Ranges, Scan, testing::Values(
    scan_case{{"--cas", "3"}, {{0, 1}}, true, ""},
    scan_case{{"--cas", "2"}, {{0, 0}}, true, ""},
    scan_case{{"--cas", "4"}, {}, false, rejected("--cas", "4")},
    scan_case{{"--cas", "1"}, {}, false, rejected("--cas", "1")},
    scan_case{{"--trc", "16"}, {{1, 15}}, true, ""},
    scan_case{{"--trc", "1"}, {{1, 0}}, true, ""},
    scan_case{{"--trc", "17"}, {}, false, rejected("--trc", "17")},
    scan_case{{"--trc", "0"}, {}, false, rejected("--trc", "0")},
    scan_case{{"--tras", "0"}, {}, false, rejected("--tras", "0")},
    scan_case{{"--tras", "1"}, {{2, 0}}, true, ""},
    scan_case{{"--tras", "16"}, {{2, 15}}, true, ""},
    scan_case{{"--tras", "17"}, {}, false, rejected("--tras", "17")},
    scan_case{{"--twr", "0"}, {}, false, rejected("--twr", "0")},
    scan_case{{"--twr", "1"}, {{3, 0}}, true, ""},
    scan_case{{"--twr", "16"}, {{3, 15}}, true, ""},
    scan_case{{"--twr", "17"}, {}, false, rejected("--twr", "17")},
    scan_case{{"--tmrd", "0"}, {}, false, rejected("--tmrd", "0")},
    scan_case{{"--tmrd", "1"}, {{4, 0}}, true, ""},
    scan_case{{"--tmrd", "16"}, {{4, 15}}, true, ""},
    scan_case{{"--tmrd", "17"}, {}, false, rejected("--tmrd", "17")},
    scan_case{{"--trfc", "0"}, {}, false, rejected("--trfc", "0")},
    scan_case{{"--trfc", "1"}, {{5, 0}}, true, ""},
    scan_case{{"--trfc", "16"}, {{5, 15}}, true, ""},
    scan_case{{"--trfc", "17"}, {}, false, rejected("--trfc", "17")},
    scan_case{{"--trp", "0"}, {}, false, rejected("--trp", "0")},
    scan_case{{"--trp", "1"}, {{6, 0}}, true, ""},
    scan_case{{"--trp", "16"}, {{6, 15}}, true, ""},
    scan_case{{"--trp", "17"}, {}, false, rejected("--trp", "17")},
    scan_case{{"--trcd", "0"}, {}, false, rejected("--trcd", "0")},
    scan_case{{"--trcd", "1"}, {{7, 0}}, true, ""},
    scan_case{{"--trcd", "16"}, {{7, 15}}, true, ""},
    scan_case{{"--trcd", "17"}, {}, false, rejected("--trcd", "17")},
    scan_case{{"--tras", "9", "--twr", "2", "--tmrd", "3", "--trfc", "16", "--trp", "1", "--trcd", "3"},
              {{2, 8}, {3, 1}, {4, 2}, {5, 15}, {6, 0}, {7, 2}},
              true, ""},
    scan_case{{"--cpuclk", "30"}, {{8, 30}}, true, ""},
    scan_case{{"--cpuclk", "340"}, {{8, 340}}, true, ""},
    scan_case{{"--cpuclk", "29"}, {}, false, rejected("--cpuclk", "29")},
    scan_case{{"--cpuclk", "341"}, {}, false, rejected("--cpuclk", "341")}));

// Numbers are read in decimal up to the first character that does not fit: "3x" is 3, "010" is 10
// and is stored as 9, and "0x3" is 0, which is out of range. The large values are picked to look
// valid if cut to 32 bits: 4294967297 would become 1 and 4294967496 would become 200.
INSTANTIATE_TEST_SUITE_P(Conversion, Scan, testing::Values(
    scan_case{{"--cas", "-3"}, {}, false, rejected("--cas", "-3")},
    scan_case{{"--cas", "3x"}, {{0, 1}}, true, ""},
    scan_case{{"--cas", "+3"}, {{0, 1}}, true, ""},
    scan_case{{"--cas", " \t3"}, {{0, 1}}, true, ""},
    scan_case{{"--cas", " -3"}, {}, false, rejected("--cas", " -3")},
    scan_case{{"--trc", " -0"}, {}, false, rejected("--trc", " -0")},
    scan_case{{"--cas", "abc"}, {}, false, rejected("--cas", "abc")},
    scan_case{{"--cas", ""}, {}, false, rejected("--cas", "")},
    scan_case{{"--cas", "0x3"}, {}, false, rejected("--cas", "0x3")},
    scan_case{{"--trc", "010"}, {{1, 9}}, true, ""},
    // Beyond 32 bits: held at the limit, never wrapped into range.
    scan_case{{"--trc", "4294967297"}, {}, false, rejected("--trc", "4294967297")},
    scan_case{{"--cpuclk", "4294967496"}, {}, false, rejected("--cpuclk", "4294967496")},
    scan_case{{"--cpuclk", "99999999999999999999999"}, {}, false,
              rejected("--cpuclk", "99999999999999999999999")},
    scan_case{{"--cas", " -99999999999999999999999"}, {}, false,
              rejected("--cas", " -99999999999999999999999")}));

// How the scan moves along the arguments. The word after an option is its value even when it is an
// option itself. If that word's slot comes later it is still read as an option, so "--cas --trc 5"
// sets trc; if it comes earlier it is used up, so "--trc --cas 3" sets nothing. Words that match
// no option exactly, such as "--CAS" or "--cas=3", are passed over without a message. When an
// option is repeated the last accepted value stays, and a rejected one does not undo it.
INSTANTIATE_TEST_SUITE_P(Cursor, Scan, testing::Values(
    scan_case{{"--cas"}, {}, false, rejected("--cas", "(null)")},
    scan_case{{"--trc", "5", "--cpuclk"}, {{1, 4}}, true, rejected("--cpuclk", "(null)")},
    scan_case{{"--cas", "--trc", "5"}, {{1, 4}}, true, rejected("--cas", "--trc")},
    scan_case{{"--trc", "--cas", "3"}, {}, false, rejected("--trc", "--cas")},
    scan_case{{"--cpuclk", "--cas", "3"}, {}, false, rejected("--cpuclk", "--cas")},
    scan_case{{"--CAS", "3"}, {}, false, ""},
    scan_case{{"--cas=3"}, {}, false, ""},
    scan_case{{"--help"}, {}, false, ""},
    scan_case{{"3", "--cas"}, {}, false, rejected("--cas", "(null)")},
    scan_case{{"junk", "--trcd", "3", "more"}, {{7, 2}}, true, ""},
    scan_case{{"--trp", "5", "--trp", "99"}, {{6, 4}}, true, rejected("--trp", "99")},
    scan_case{{"--trp", "5", "--trp", "7"}, {{6, 6}}, true, ""},
    scan_case{{"--trp", "99", "--trp", "5"}, {{6, 4}}, true, rejected("--trp", "99")},
    // Rows after a match see the argument after the value in the same pass.
    scan_case{{"--trcd", "3", "--cas", "3"}, {{7, 2}, {0, 1}}, true, ""},
    scan_case{{"--cas", "2", "--cpuclk", "200", "--trc", "9"},
              {{0, 0}, {8, 200}, {1, 8}}, true, ""}));

} // namespace
