// SPDX-License-Identifier: MIT
#include "app/flow.h"

#include <cstdio>
#include <span>
#include <string_view>

#include "app/flag_words.h"
#include "app/options.h"
#include "app/settings.h"
#include "hw/memregs.h"
#include "hw/timing_fields.h"

// One slot order for settings.h, the option table and the field table.
namespace slot_order_check {

// The first timing slot whose option and field disagree on its name, or TIMING_SLOTS.
constexpr std::size_t first_field_out_of_order()
{
    for (std::size_t slot = 0; slot < TIMING_SLOTS; ++slot) {
        const std::string_view option = options[slot].name;
        if (!option.starts_with("--") || option.substr(2) != TIMING_FIELDS[slot].slot) {
            return slot;
        }
    }
    return TIMING_SLOTS;
}

static_assert(SLOT_CPUCLK == TIMING_SLOTS && SLOT_COUNT == TIMING_SLOTS + 1,
              "settings_slot (src/app/settings.h) holds the timing slots first, then the "
              "clock: one timing slot for each row of TIMING_FIELDS (src/hw/timing_fields.h), "
              "counted in TIMING_SLOTS (src/hw/memregs.h)");
static_assert(first_field_out_of_order() == TIMING_SLOTS,
              "a row of TIMING_FIELDS (src/hw/timing_fields.h) is not in the order of the "
              "option table (src/app/options.h)");

} // namespace slot_order_check

int run(int argc, char *const argv[])
{
    // Checked before the device is opened, so that any user gets them.
    const unsigned words = find_words(argc, argv);
    if ((words & WORD_HELP) != 0) {
        print_help();
        return 0;
    }
    if ((words & WORD_VERSION) != 0) {
        print_version();
        return 0;
    }
    const bool show = (words & WORD_SHOW) != 0;

    const int fd = map_memregs();
    if (fd < 0) {
        return 1;
    }

    settings_array settings{};
    settings.fill(NOT_GIVEN);
    read_timings(std::span(settings).first<TIMING_SLOTS>());

    const char *program = argc > 0 ? argv[0] : nullptr;
    bool any_valid = false;
    if (argc > 1) {
        scan_arguments(argc, argv, settings, any_valid);
    }

    if (show) {
        print_shown(settings);
    } else if (!any_valid) {
        print_usage(program);
    } else {
        write_timings(std::span<const std::int32_t>(settings).first<TIMING_SLOTS>());
        if (!wait_timings_applied()) {
            std::fputs("warning: the memory controller did not confirm the new timings\n", stderr);
        }
        std::fputs("RAM timings updated.\n", stdout);
        if (settings[SLOT_CPUCLK] != NOT_GIVEN) {
            cpu_clock_step(settings[SLOT_CPUCLK]);
        }
    }

    unmap_memregs(fd);
    return 0;
}
