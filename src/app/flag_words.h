// SPDX-License-Identifier: MIT
// The three words that take no value: --help, --version and --show
// (app/output.h prints what they ask for). They are looked for on their own,
// so that to the argument scan each is a word that matches no option.
#pragma once

// Each word as a bit of the set that find_words returns.
enum word_bit : unsigned {
    WORD_HELP = 1U << 0,    // "--help"
    WORD_VERSION = 1U << 1, // "--version"
    WORD_SHOW = 1U << 2,    // "--show"
};

// The words that stand, exactly, among the arguments after the program name.
unsigned find_words(int argc, const char *const argv[]);
