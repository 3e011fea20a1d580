// SPDX-License-Identifier: MIT
// The three words beside the options. They are looked for on their own, so
// that to the argument scan each is a word that matches no option.
#pragma once

#include "app/settings.h"

inline constexpr const char *HELP_WORD = "--help";
inline constexpr const char *VERSION_WORD = "--version";
inline constexpr const char *SHOW_WORD = "--show";

// True when an argument after the program name is exactly `word`.
bool has_word(int argc, char *const argv[], const char *word);

// On standard output: the help text, and "sdramtune VERSION".
void print_help();
void print_version();

// On standard output, one line: slots 0 to 7 as the options and values that
// would set them, then --cpuclk if slot 8 holds a frequency.
void print_shown(const settings_array &settings);
