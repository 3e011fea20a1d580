// SPDX-License-Identifier: MIT
#include "app/options.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/output.h"

namespace {

// Reads the number as strtol does but clamps it to the 32-bit range, so that
// a huge number stays out of range on 64-bit hosts instead of wrapping into it.
std::int64_t convert_clamped(const char *value)
{
    const long number = std::strtol(value, nullptr, 10);
    if (number > INT32_MAX) {
        return INT32_MAX;
    }
    if (number < INT32_MIN) {
        return INT32_MIN;
    }
    return number;
}

// Checks the value after option row `row`; a missing value is a null pointer.
void take_value(std::size_t row, const char *value, settings_array &settings, bool &any_valid)
{
    const option_row &option = options[row];
    if (value != nullptr && value[0] != '-') {
        const std::int64_t encoded = convert_clamped(value) + option.bias;
        if (encoded >= option.min && encoded <= option.max) {
            settings[row] = static_cast<std::int32_t>(encoded);
            any_valid = true;
            return;
        }
    }
    print_rejected(option.name, value);
}

} // namespace

void scan_arguments(int argc, char *const argv[], settings_array &settings, bool &any_valid)
{
    int cursor = 1;
    while (cursor < argc) {
        // A matched option moves the cursor onto its value, which the rows
        // after it see next. So one pass of the table can take several options.
        for (std::size_t row = 0; row < options.size() && cursor < argc; ++row) {
            if (std::strcmp(argv[cursor], options[row].name) != 0) {
                continue;
            }
            ++cursor;
            take_value(row, cursor < argc ? argv[cursor] : nullptr, settings, any_valid);
        }
        ++cursor;
    }
}
