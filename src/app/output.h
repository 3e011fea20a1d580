// SPDX-License-Identifier: MIT
// Every line the tool prints, and the one way out for all of them, so that a
// line that could not be written (a full disk, a closed pipe or stream)
// shows in the status. Only the register window's own refusals, in the
// device seam (src/hw/window.cpp), are printed elsewhere.
#pragma once

#include <cstdint>

#include "app/options.h"
#include "hw/memregs.h"

// The exit statuses.
inline constexpr int STATUS_DONE = 0;
// Nothing was written to the registers: /dev/mem could not be opened,
// mapped or locked, or is not the board's memory.
inline constexpr int STATUS_NO_WINDOW = 1;
// A line was lost, and no register was written.
inline constexpr int STATUS_LOST_NOTHING_WRITTEN = 2;
// A line was lost after the registers were written.
inline constexpr int STATUS_LOST_AFTER_WRITING = 3;

// On standard output: the help text, and "sdramtune VERSION".
void print_help();
void print_version();

// On standard output, one line: the timing slots as the options and values
// that would set them, then --cpuclk if its slot holds a frequency.
void print_shown(const settings_array &settings);

// On standard error: the usage (a null program name prints as "(null)"), a
// rejected value as typed (a missing one as "(null)"), and which lock kept
// the run from the window.
void print_usage(const char *program);
void print_rejected(const char *option, const char *value);
void print_lock_held(lock_result held);

// The report of a writing run, after its last store: the warning on
// standard error, the lines on standard output.
void print_unconfirmed();
void print_updated();
void print_clock_set(std::int32_t mhz);

// Forgets the failures noted so far: a run starts with none.
void start_output();

// The status of a run that got as far as its output: flushes standard output
// and, if a line was lost, says so on standard error.
int finish_output(bool registers_written);
