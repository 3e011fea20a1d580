// SPDX-License-Identifier: MIT
// The check prints a line for each word that read back wrong (at most
// MAX_ERROR_LINES a run, though it counts them all), progress on a terminal,
// and the summary at the end of the run.
#pragma once

#include <cstdint>

#include "check/memory.h"

inline constexpr std::uint64_t MAX_ERROR_LINES = 100;

// A run starts with no error; offsets count from the buffer's first word.
// Progress goes to standard error only when it is a terminal.
void start_report(buffer memory, bool show_progress_lines);
// Sets the pattern that the next lines and the progress name.
void start_pattern(const char *name);
// Shows how far through the pattern the run is: pass of passes.
void show_progress(unsigned pass, unsigned passes);
// Wipes the progress line off the terminal.
void end_progress();

[[gnu::cold, gnu::noinline]] void report_mismatch(const volatile word *at, word expected,
                                                  word found);
std::uint64_t errors_found();

struct run_summary {
    std::uint64_t kib;
    unsigned loops_started, loops_asked;
    unsigned patterns_run, patterns_asked;
    unsigned seconds_limit; // 0 means none was given.
    bool ended_early;       // It is true when the time limit ended the run before
                            // the last pattern.
    long tenths_of_seconds;
};
void print_summary(const run_summary &summary);
