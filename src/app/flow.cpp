// SPDX-License-Identifier: MIT
#include "app/flow.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "app/flag_words.h"
#include "app/options.h"
#include "hw/memregs.h"
#include "hw/timing_fields.h"

// One slot order for the option table and the field table.
namespace slot_order_check {

// The first timing slot whose option and field disagree on its name, or the
// number of slots that both have.
constexpr std::size_t first_field_out_of_order()
{
    const std::size_t both = std::min(TIMING_SLOTS, SLOT_CPUCLK);
    for (std::size_t slot = 0; slot < both; ++slot) {
        const std::string_view option = options[slot].name;
        if (!option.starts_with("--") || option.substr(2) != TIMING_FIELDS[slot].slot) {
            return slot;
        }
    }
    return both;
}

static_assert(SLOT_CPUCLK <= TIMING_SLOTS,
              "options (src/app/options.h) has a timing row that TIMING_FIELDS "
              "(src/hw/memregs.h) lacks: add the field's row there, at the option's position");
static_assert(SLOT_CPUCLK >= TIMING_SLOTS,
              "TIMING_FIELDS (src/hw/memregs.h) has a row that options (src/app/options.h) "
              "lacks: add the option's row there, at the field's position");
static_assert(first_field_out_of_order() == std::min(TIMING_SLOTS, SLOT_CPUCLK),
              "a row of TIMING_FIELDS (src/hw/memregs.h) is not in the order of the "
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
