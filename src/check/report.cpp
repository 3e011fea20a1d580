// SPDX-License-Identifier: MIT
#include "check/report.h"

#include <cstdio>

#include "common/lines.h"

namespace {

// Holds the state of one run's report and prints its lines. start_report comes first, as it zeroes
// the count and sets the buffer that offsets are measured from; start_pattern then sets the name
// that progress and mismatch lines carry. The patterns call show_progress and report_mismatch
// while they run, and print_summary closes with the total. Results go to standard output and
// progress to standard error, so both result printers wipe the progress line first.
buffer tested{nullptr, 0};
const char *pattern_name = "";
std::uint64_t errors = 0;
bool progress_wanted = false;
bool progress_shown = false;

// An address and a word print with all their hex digits, so the lines align.
constexpr int ADDRESS_DIGITS = static_cast<int>(2 * sizeof(void *));
constexpr int WORD_DIGITS = static_cast<int>(2 * sizeof(word));

} // namespace

void start_report(buffer memory, bool show_progress_lines)
{
    tested = memory;
    errors = 0;
    progress_wanted = show_progress_lines;
    progress_shown = false;
}

void start_pattern(const char *name)
{
    pattern_name = name;
}

void show_progress(unsigned pass, unsigned passes)
{
    if (!progress_wanted) {
        return;
    }
    // pass counts the passes already done, so pass 1 of 4 shows 25%.
    print_to(stderr, "\r%-16s %3u%%", pattern_name, pass * 100 / passes);
    std::fflush(stderr);
    progress_shown = true;
}

void end_progress()
{
    if (progress_shown) {
        // The 21 blanks cover 16 columns of name, a space, three digits and the percent sign; a
        // longer name would leave its tail behind.
        print_to(stderr, "\r%21s\r", "");
        std::fflush(stderr);
        progress_shown = false;
    }
}

void report_mismatch(const volatile word *at, word expected, word found)
{
    ++errors;
    // The count has already gone up, so the 100th mismatch still prints and the 101st is only
    // counted.
    if (errors > MAX_ERROR_LINES) {
        return;
    }
    end_progress();
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    // The offset is in bytes: the word at index 3 is at 12 with 32-bit words.
    const auto offset = address - reinterpret_cast<std::uintptr_t>(tested.words);
    print_to(stdout,
             "%s: offset 0x%0*jx, address 0x%0*jx: expected 0x%0*jx, found 0x%0*jx, "
             "bits 0x%0*jx\n",
             pattern_name, ADDRESS_DIGITS, static_cast<std::uintmax_t>(offset), ADDRESS_DIGITS,
             static_cast<std::uintmax_t>(address), WORD_DIGITS,
             static_cast<std::uintmax_t>(expected), WORD_DIGITS,
             static_cast<std::uintmax_t>(found), WORD_DIGITS,
             static_cast<std::uintmax_t>(expected ^ found));
}

std::uint64_t errors_found()
{
    return errors;
}

void print_summary(const run_summary &summary)
{
    end_progress();
    const auto count = static_cast<unsigned long long>(errors);
    print_to(stdout, "%s: %llu KiB, ", errors == 0 ? "passed" : "failed",
             static_cast<unsigned long long>(summary.kib));
    if (summary.ended_early) {
        print_to(stdout, "%u of %u patterns, %u of %u loops, ended at --seconds %u, ",
                 summary.patterns_run, summary.patterns_asked, summary.loops_started,
                 summary.loops_asked, summary.seconds_limit);
    } else {
        print_to(stdout, "%u loop%s, %u patterns, ", summary.loops_asked,
                 summary.loops_asked == 1 ? "" : "s", summary.patterns_run);
    }
    // 125 tenths print as 12.5.
    print_to(stdout, "%ld.%ld s, %llu error%s\n", summary.tenths_of_seconds / 10,
             summary.tenths_of_seconds % 10, count, count == 1 ? "" : "s");
}
