// SPDX-License-Identifier: MIT
// Fuzzes the argument scan: the input, split at NUL bytes, is the argument
// vector after the program name.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "app/options.h"

namespace {

constexpr std::size_t MAX_ARGS = 64;
// Outside every row's range, so that any change to a slot shows an accepted value.
constexpr std::int32_t UNTOUCHED = -1000;

// The documented ranges as register encodings, slot by slot: a copy of its
// own, not the option table under test.
struct encoding_range {
    std::int32_t min;
    std::int32_t max;
};
constexpr encoding_range RANGES[] = {
    {0, 1},                                                        // --cas 2 to 3
    {0, 15}, {0, 15}, {0, 15}, {0, 15}, {0, 15}, {0, 15}, {0, 15}, // the timings 1 to 16
    {30, 340},                                                     // --cpuclk 30 to 340
};
static_assert(std::size(RANGES) == SLOT_COUNT,
              "RANGES (tests/fuzz/fuzz_args.cpp) needs a documented range for each row of options "
              "(src/app/options.h)");

// A finding's own message: on stdout, as libFuzzer closes stderr, and
// flushed, as abort() drops what the buffer holds.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Each argument and the vector itself are allocations of their exact
    // size, with no terminating null entry: AddressSanitizer stops any read
    // past the last argument or past an argument's end.
    char *args[MAX_ARGS + 1] = {};
    int argc = 1;
    args[0] = static_cast<char *>(std::malloc(sizeof "sdramtune"));
    std::memcpy(args[0], "sdramtune", sizeof "sdramtune");
    std::size_t start = 0;
    while (start <= size && static_cast<std::size_t>(argc) <= MAX_ARGS) {
        const void *nul = std::memchr(data + start, 0, size - start);
        const std::size_t end =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data) : size;
        const std::size_t length = end - start;
        char *arg = static_cast<char *>(std::malloc(length + 1));
        std::memcpy(arg, data + start, length);
        arg[length] = '\0';
        args[argc++] = arg;
        start = end + 1;
    }
    auto **argv = static_cast<char **>(std::malloc(sizeof(char *) * static_cast<std::size_t>(argc)));
    std::memcpy(argv, args, sizeof(char *) * static_cast<std::size_t>(argc));

    settings_array settings{};
    settings.fill(UNTOUCHED);
    bool any_valid = false;
    scan_arguments(argc, argv, settings, any_valid);

    bool changed = false;
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        if (settings[slot] == UNTOUCHED) {
            continue;
        }
        changed = true;
        if (settings[slot] < RANGES[slot].min || settings[slot] > RANGES[slot].max) {
            fail("slot %zu holds %d, outside its range\n", slot, settings[slot]);
        }
    }
    if (changed != any_valid) {
        fail("any_valid is %d but %s slot changed\n", any_valid, changed ? "a" : "no");
    }

    for (int i = 0; i < argc; ++i) {
        std::free(argv[i]);
    }
    std::free(static_cast<void *>(argv));
    return 0;
}
