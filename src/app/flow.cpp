// SPDX-License-Identifier: MIT
#include "app/flow.h"

#include <algorithm>
#include <csignal>
#include <span>
#include <string_view>

#include "app/flag_words.h"
#include "app/options.h"
#include "app/output.h"
#include "hw/memregs.h"
#include "hw/timing_fields.h"

// These checks hold the option table and the field table to one slot order.
namespace slot_order_check {

// Returns the first timing slot whose option and field disagree on its
// name, or the number of slots that both tables have.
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
              "options (src/app/options.h) has a timing row that the fields of "
              "src/hw/registers.json lack: add the field's row there, at the option's position");
static_assert(SLOT_CPUCLK >= TIMING_SLOTS,
              "the fields of src/hw/registers.json have a row that options (src/app/options.h) "
              "lacks: add the option's row there, at the field's position");
static_assert(first_field_out_of_order() == std::min(TIMING_SLOTS, SLOT_CPUCLK),
              "a row of the fields of src/hw/registers.json is not in the order of the "
              "option table (src/app/options.h)");

// Returns the first timing slot whose accepted encodings (the range after
// the bias) do not fit its field, or the number of slots both tables have.
constexpr std::size_t first_range_wider_than_its_field()
{
    const std::size_t both = std::min(TIMING_SLOTS, SLOT_CPUCLK);
    for (std::size_t slot = 0; slot < both; ++slot) {
        if (options[slot].min < 0 || options[slot].max >= (1 << TIMING_FIELDS[slot].width)) {
            return slot;
        }
    }
    return both;
}

static_assert(first_range_wider_than_its_field() == std::min(TIMING_SLOTS, SLOT_CPUCLK),
              "the row of options (src/app/options.h) whose slot the comparison names first "
              "accepts values, after its bias, that its row of the fields of "
              "src/hw/registers.json cannot hold: narrow the range or widen the field");

} // namespace slot_order_check

namespace {

// Blocks every signal that could end or stop the run, so that a store
// sequence once begun always runs to its end. A signal sent meanwhile takes
// effect when the old mask is back. The fault signals stay open, because the
// kernel ends a process that faults with them blocked all the same.
sigset_t hold_signals()
{
    sigset_t held;
    sigfillset(&held);
    for (const int fault : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
        sigdelset(&held, fault);
    }
    sigset_t before;
    sigprocmask(SIG_BLOCK, &held, &before);
    return before;
}

// Blocks SIGPIPE, so that a write to a closed pipe fails with EPIPE, which
// the status tells, instead of ending the run wherever that write happens.
// It stays blocked to the end: a SIGPIPE left pending dies with the process.
void turn_sigpipe_into_errors()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, nullptr);
}

} // namespace

int run(int argc, char *const argv[])
{
    start_output();
    turn_sigpipe_into_errors();
    // These words are looked for before the device is opened, so that any
    // user gets them.
    const unsigned words = find_words(argc, argv);
    if ((words & WORD_HELP) != 0) {
        print_help();
        return finish_output(false);
    }
    if ((words & WORD_VERSION) != 0) {
        print_version();
        return finish_output(false);
    }
    const bool show = (words & WORD_SHOW) != 0;

    const int fd = map_memregs();
    if (fd < 0) {
        return STATUS_NO_WINDOW;
    }
    // The lock lets one run at a time write, so that --show never reads a
    // pair of registers that another run is halfway through writing.
    const lock_result lock = lock_memregs(fd, show ? lock_kind::shared : lock_kind::exclusive);
    if (lock != lock_result::taken) {
        print_lock_held(lock);
        unmap_memregs(fd);
        return STATUS_NO_WINDOW;
    }

    settings_array settings{};
    settings.fill(NOT_GIVEN);
    read_timings(std::span(settings).first<TIMING_SLOTS>());

    const char *program = argc > 0 ? argv[0] : nullptr;
    bool any_valid = false;
    if (argc > 1) {
        scan_arguments(argc, argv, settings, any_valid);
    }

    const bool writes = !show && any_valid;
    if (show) {
        print_shown(settings);
    } else if (!any_valid) {
        print_usage(program);
    } else {
        // The report waits for the last store, so that no line, and so no
        // dead stream, comes between the stores.
        const std::int32_t cpuclk = settings[SLOT_CPUCLK];
        const sigset_t before = hold_signals();
        write_timings(std::span<const std::int32_t>(settings).first<TIMING_SLOTS>());
        const bool applied = wait_timings_applied();
        if (cpuclk != NOT_GIVEN) {
            set_cpu_clock(cpuclk);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (!applied) {
            print_unconfirmed();
        }
        print_updated();
        if (cpuclk != NOT_GIVEN) {
            print_clock_set(cpuclk);
        }
    }

    unmap_memregs(fd);
    return finish_output(writes);
}
