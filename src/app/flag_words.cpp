// SPDX-License-Identifier: MIT
#include "app/flag_words.h"

#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "app/output.h"

namespace {

// Where the accepted range starts in the help text.
constexpr int NAME_COLUMN = 14;

// The number typed for a register encoding or a range bound.
int typed(std::size_t row, int encoding)
{
    return encoding - options[row].bias;
}

} // namespace

unsigned find_words(int argc, const char *const argv[])
{
    // One pass on every run: most arguments are told apart by their first
    // three bytes, before any whole comparison.
    unsigned found = 0;
    for (int arg = 1; arg < argc; ++arg) {
        const char *text = argv[arg];
        if (text[0] != '-' || text[1] != '-') {
            continue;
        }
        if (text[2] == 'h' && std::strcmp(text, "--help") == 0) {
            found |= WORD_HELP;
        } else if (text[2] == 'v' && std::strcmp(text, "--version") == 0) {
            found |= WORD_VERSION;
        } else if (text[2] == 's' && std::strcmp(text, "--show") == 0) {
            found |= WORD_SHOW;
        }
    }
    return found;
}

void print_help()
{
    // A fixed name rather than argv[0], so that the text keeps to 80 columns.
    print_to(stdout, "%s", "usage: sdramtune OPTION X [OPTION X]...  set the timings, then the clock\n"
               "       sdramtune --show [OPTION X]...    print the timings as options\n"
               "       sdramtune --help | --version\n"
               "\n"
               "Replaces the named fields of both SDRAM timing registers, writes them back and\n"
               "waits for the memory controller to take them. Run as root. See sdramtune(8).\n"
               "\n"
              "  option X    accepted    sets (timings in memory clock cycles)\n");
    for (std::size_t row = 0; row < options.size(); ++row) {
        const int width = print_to(stdout, "  %s X", options[row].name);
        print_to(stdout, "%*s%3d to %-4d %s\n", NAME_COLUMN - width, "", typed(row, options[row].min),
                    typed(row, options[row].max), options[row].sets);
    }
    print_to(stdout, "%s", "\n"
               "  --show      write nothing; print the timings, with the options given\n"
               "              applied, as options (the clock cannot be read back)\n"
               "  --help      print this help\n"
               "  --version   print the version\n");
}

void print_version()
{
    print_to(stdout, "sdramtune %s\n", SDRAMTUNE_VERSION);
}

void print_shown(const settings_array &settings)
{
    // The timing slots always hold what was read; the clock slot only a value given.
    for (std::size_t row = 0; row < options.size(); ++row) {
        if (settings[row] != NOT_GIVEN) {
            print_to(stdout, "%s%s %d", row == 0 ? "" : " ", options[row].name,
                        typed(row, settings[row]));
        }
    }
    print_to(stdout, "\n");
}
