// SPDX-License-Identifier: MIT
// The programs print their lines through here, so that it can remember the
// first line that could not be written (a full disk, a closed pipe or
// stream) and the lost line shows in the exit status.
#pragma once

#include <cstdio>

// Prints onto a stream as fprintf does, and remembers a failure.
[[gnu::format(printf, 2, 3)]]
int print_to(std::FILE *stream, const char *format, ...); // NOLINT(cert-dcl50-cpp)

// Forgets the failures noted so far: a run starts with none.
void forget_lost_lines();

// Flushes standard output and returns the errno of the first line lost, or 0
// when every line was written.
int first_lost_line();
