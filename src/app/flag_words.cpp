// SPDX-License-Identifier: MIT
#include "app/flag_words.h"

#include <cstring>

unsigned find_words(int argc, const char *const argv[])
{
    // Every run makes this pass, so it stays cheap: the first three bytes
    // tell most arguments apart before any whole comparison.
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
