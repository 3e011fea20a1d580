// SPDX-License-Identifier: MIT
// Every line the tool prints goes out through here, so that a line that could
// not be written (a full disk, a closed pipe or stream) shows in the status.
#pragma once

#include <cstdio>

// The exit statuses.
inline constexpr int STATUS_DONE = 0;
// Nothing was written to the registers: /dev/mem could not be opened,
// mapped or locked, or is not the board's memory.
inline constexpr int STATUS_NO_WINDOW = 1;
// A line was lost, and no register was written.
inline constexpr int STATUS_LOST_NOTHING_WRITTEN = 2;
// A line was lost after the registers were written.
inline constexpr int STATUS_LOST_AFTER_WRITING = 3;

// printf to standard output or standard error; a failed write is noted.
[[gnu::format(printf, 2, 3)]] int print_to(std::FILE *stream, const char *format, ...);

// Forgets the failures noted so far: a run starts with none.
void start_output();

// The status of a run that got as far as its output: flushes standard output
// and, if a line was lost, says so on standard error.
int finish_output(bool registers_written);
