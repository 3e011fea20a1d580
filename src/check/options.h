// SPDX-License-Identifier: MIT
// The check takes --size, --loops and --seconds, each with its value in the
// next word or after '=', and --help and --version.
#pragma once

#include <cstdint>

struct check_options {
    std::uint64_t size = 0; // It counts bytes, as given, and is 0 when not given.
    const char *size_word = nullptr;
    unsigned loops = 1;
    unsigned seconds = 0; // 0 means no time limit.
};

enum class scan_outcome { run, help, version, refused };

// Fills options from the arguments. A refusal has been reported on
// standard error.
scan_outcome scan_check_arguments(int argc, char *const argv[], check_options &options);

// Both print on standard output.
void print_check_help();
void print_check_version();
