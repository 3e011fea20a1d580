// SPDX-License-Identifier: MIT
// These functions print every line of the tool through one way out, so that
// a line that could not be written (a full disk, a closed pipe or stream)
// shows in the status. Only the register window's own refusals are printed
// elsewhere, in the device seam (src/hw/window.cpp).
#pragma once

#include <cstdint>

#include "app/options.h"
#include "hw/memregs.h"

// The tool exits with one of these; the docs and the tests give the numbers.
inline constexpr int STATUS_DONE = 0;
// Nothing was written to the registers: /dev/mem could not be opened,
// mapped or locked, or is not the board's memory.
inline constexpr int STATUS_NO_WINDOW = 1;
// A line was lost, and no register was written.
inline constexpr int STATUS_LOST_NOTHING_WRITTEN = 2;
// A line was lost after the registers were written.
inline constexpr int STATUS_LOST_AFTER_WRITING = 3;

// These print on standard output the help text and "sdramtune VERSION".
void print_help();
void print_version();

// Prints one line on standard output: the timing slots as the options and
// values that would set them, then --cpuclk if its slot holds a frequency.
void print_shown(const settings_array &settings);

// These print on standard error the usage, a rejected value as typed, and
// which lock kept the run from the window. A null program name and a missing
// value print as "(null)".
void print_usage(const char *program);
void print_rejected(const char *option, const char *value);
void print_lock_held(lock_result held);

// A writing run reports with these after its last store: the warning goes
// to standard error, the other lines to standard output.
void print_unconfirmed();
void print_updated();
void print_clock_set(std::int32_t mhz);

// Forgets the failures noted so far: a run starts with none.
void start_output();

// Returns the status of a run that got as far as its output. It flushes
// standard output and, if a line was lost, says so on standard error.
int finish_output(bool registers_written);
