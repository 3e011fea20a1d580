// SPDX-License-Identifier: MIT
#include "check/options.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "common/lines.h"

namespace {

// --loops and --seconds take a number from 1 to this.
constexpr std::uint64_t MOST_REPEATS = 1000000;
// Larger values are refused, in digits and in bytes, so that neither the
// digits nor a K, M or G suffix can overflow 64 bits.
constexpr std::uint64_t MOST_DIGITS_VALUE = std::uint64_t{1} << 50U;

// Reads the number that text spells into value, or returns false. It takes
// decimal digits only, then, when suffix_allowed, one K, M or G (1024-based)
// in either case.
bool parse_number(const char *text, bool suffix_allowed, std::uint64_t &value)
{
    value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > MOST_DIGITS_VALUE) {
            return false;
        }
    }
    if (p == text) {
        return false;
    }
    if (suffix_allowed && *p != '\0' && p[1] == '\0') {
        unsigned shift = 0;
        switch (*p) {
        case 'K':
        case 'k':
            shift = 10U;
            break;
        case 'M':
        case 'm':
            shift = 20U;
            break;
        case 'G':
        case 'g':
            shift = 30U;
            break;
        default:
            return false;
        }
        // The bound holds for the bytes too, so that the shift cannot wrap.
        if (value > (MOST_DIGITS_VALUE >> shift)) {
            return false;
        }
        value <<= shift;
        return true;
    }
    return *p == '\0';
}

bool parse_repeats(const char *option, const char *text, unsigned &value)
{
    std::uint64_t number = 0;
    if (!parse_number(text, false, number) || number < 1 || number > MOST_REPEATS) {
        print_to(stderr, "sdramtune-check: %s '%s' is no number from 1 to %llu\n", option, text,
                 static_cast<unsigned long long>(MOST_REPEATS));
        return false;
    }
    value = static_cast<unsigned>(number);
    return true;
}

// One table holds the options that take a value, so that one scan reads them.
enum class valued { size, loops, seconds };
struct valued_option {
    const char *name;
    valued kind;
};
constexpr std::array<valued_option, 3> VALUED_OPTIONS = {{
    {"--size", valued::size},
    {"--loops", valued::loops},
    {"--seconds", valued::seconds},
}};

// Returns the row of the option that argv[index] names, as "--name=value" or
// as "--name value", and sets value (nullptr when none follows); it returns
// nullptr when the word names no option.
const valued_option *option_at(int argc, const char *const argv[], int &index, const char *&value)
{
    for (const valued_option &row : VALUED_OPTIONS) {
        const std::size_t length = std::strlen(row.name);
        const char *word = argv[index];
        if (std::strncmp(word, row.name, length) != 0) {
            continue;
        }
        if (word[length] == '=') {
            value = word + length + 1;
            return &row;
        }
        if (word[length] == '\0') {
            value = index + 1 < argc ? argv[++index] : nullptr;
            return &row;
        }
    }
    return nullptr;
}

bool take_value(const valued_option &row, const char *value, check_options &options)
{
    switch (row.kind) {
    case valued::size:
        if (!parse_number(value, true, options.size)) {
            print_to(stderr,
                     "sdramtune-check: --size '%s' is no size: bytes, or a number with K, M or "
                     "G\n",
                     value);
            return false;
        }
        options.size_word = value;
        return true;
    case valued::loops:
        return parse_repeats(row.name, value, options.loops);
    case valued::seconds:
        return parse_repeats(row.name, value, options.seconds);
    }
    return false;
}

} // namespace

scan_outcome scan_check_arguments(int argc, char *const argv[], check_options &options)
{
    // --help and --version count wherever they stand, and --help wins.
    for (const char *name : {"--help", "--version"}) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], name) == 0) {
                return name[2] == 'h' ? scan_outcome::help : scan_outcome::version;
            }
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        const char *value = nullptr;
        const valued_option *row = option_at(argc, argv, i, value);
        if (row == nullptr) {
            print_to(stderr, "sdramtune-check: '%s' is no option; see sdramtune-check --help\n",
                     word);
            return scan_outcome::refused;
        }
        if (value == nullptr) {
            print_to(stderr, "sdramtune-check: %s needs a value; see sdramtune-check --help\n",
                     word);
            return scan_outcome::refused;
        }
        if (!take_value(*row, value, options)) {
            return scan_outcome::refused;
        }
    }
    return scan_outcome::run;
}

void print_check_help()
{
    print_to(stdout, "%s",
             "usage: sdramtune-check [--size SIZE] [--loops N] [--seconds S]\n"
             "       sdramtune-check --help | --version\n"
             "\n"
             "Tests the memory for the faults that SDRAM timings too tight, or a clock too\n"
             "fast, cause. Exit status: 0 no error found, 1 errors found, 2 it could not run,\n"
             "3 no error found but a line could not be written. See sdramtune-check(8).\n"
             "\n"
             "  --size SIZE   bytes to test, or a number with K, M or G (KiB, MiB, GiB);\n"
             "                default: half of the available memory\n"
             "  --loops N     runs of the whole set of patterns, 1 to 1000000; default 1\n"
             "  --seconds S   end at the first pattern after S seconds, 1 to 1000000\n"
             "  --help        print this help\n"
             "  --version     print the version\n");
}

void print_check_version()
{
    print_to(stdout, "sdramtune-check %s\n", SDRAMTUNE_VERSION);
}
