// SPDX-License-Identifier: MIT
#include "app/flow.h"

#include <cstdio>
#include <span>

#include "app/options.h"
#include "app/settings.h"
#include "app/words.h"
#include "hw/memregs.h"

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
