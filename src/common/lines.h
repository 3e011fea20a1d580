// SPDX-License-Identifier: MIT
// The one way out for the lines that the programs print: it remembers the
// first line that could not be written (a full disk, a closed pipe or
// stream), so that the lost line shows in the exit status.
#pragma once

#include <cstdio>

// printf onto a stream; a failure is remembered.
[[gnu::format(printf, 2, 3)]]
int print_to(std::FILE *stream, const char *format, ...); // NOLINT(cert-dcl50-cpp)

// Forgets the failures noted so far: a run starts with none.
void forget_lost_lines();

// Flushes standard output and returns the errno of the first line lost, or 0
// when every line was written.
int first_lost_line();
