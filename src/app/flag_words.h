// SPDX-License-Identifier: MIT
// Finds the three words that take no value: --help, --version and --show.
// They are looked for apart from the option table, so the argument scan
// passes over them as words that match no option. app/output.h prints what
// they ask for.
#pragma once

// find_words returns a set of these bits, one for each word found.
enum word_bit : unsigned {
    WORD_HELP = 1U << 0,    // "--help"
    WORD_VERSION = 1U << 1, // "--version"
    WORD_SHOW = 1U << 2,    // "--show"
};

// Returns the words that stand, exactly, among the arguments after argv[0].
unsigned find_words(int argc, const char *const argv[]);
