// SPDX-License-Identifier: MIT
#include "app/output.h"

#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "common/lines.h"
#include "hw/memregs.h"

namespace {

// The help text starts each accepted range at this column.
constexpr int RANGE_COLUMN = 14;

// Turns a register encoding or a range bound back into the number typed.
int typed(std::size_t row, int encoding)
{
    // Undoes the bias that take_value adds: a --cas encoding of 1 with bias -2 gives 1 - (-2) = 3.
    // The bias of --cpuclk is 0, so MHz pass through unchanged.
    return encoding - options[row].bias;
}

// run passes a null program name when argc is 0, and the scan passes a null value when an option
// ends the command line; a null for %s would be undefined.
const char *printable(const char *text)
{
    return text != nullptr ? text : "(null)";
}

} // namespace

void print_help()
{
    // The help uses a fixed name, not argv[0], so the text keeps to 80 columns.
    print_to(stdout, "%s",
             "usage: sdramtune OPTION X [OPTION X]...  set the timings, then the clock\n"
             "       sdramtune --show [OPTION X]...    print the timings as options\n"
             "       sdramtune --help | --version\n"
             "\n"
             "Replaces the named fields of both SDRAM timing registers, writes them back and\n"
             "waits for the memory controller to take them. Run as root. See sdramtune(8).\n"
             "\n"
             "  option X    accepted    sets (timings in memory clock cycles)\n");
    for (std::size_t row = 0; row < options.size(); ++row) {
        // The width of the first part sets the padding: "  --cas X" takes 9 columns, so 5 blanks
        // follow. A name longer than ten characters would push its range out of line.
        const int width = print_to(stdout, "  %s X", options[row].name);
        print_to(stdout, "%*s%3d to %-4d %s\n", RANGE_COLUMN - width, "",
                 typed(row, options[row].min), typed(row, options[row].max), options[row].sets);
    }
    print_to(stdout, "%s",
             "\n"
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
    // The timing slots always hold what was read; the clock slot holds a value
    // only when one was given.
    for (std::size_t row = 0; row < options.size(); ++row) {
        // No accepted range goes below 0, so an accepted value can't be mistaken for NOT_GIVEN,
        // which is -1.
        if (settings[row] != NOT_GIVEN) {
            // Leaving out the space only at row 0 works because that slot is a timing and so is
            // always printed.
            print_to(stdout, "%s%s %d", row == 0 ? "" : " ", options[row].name,
                     typed(row, settings[row]));
        }
    }
    print_to(stdout, "\n");
}

void print_usage(const char *program)
{
    print_to(stderr, "no valid args specified.\nusage:\n%s [", printable(program));
    for (std::size_t row = 0; row < options.size(); ++row) {
        print_to(stderr, "%s%s X", row == 0 ? "" : "|", options[row].name);
    }
    print_to(stderr, "]\n");
}

// Covers a missing value, one that starts with '-', and one out of range: --trcd 17 encodes to 16,
// above its maximum of 15.
void print_rejected(const char *option, const char *value)
{
    print_to(stderr, "invalid '%s' specified: %s\n", option, printable(value));
}

void print_lock_held(lock_result held)
{
    // A failed flock has printed its own message (src/hw/window.cpp).
    if (held == lock_result::held_by_writer || held == lock_result::held_by_readers) {
        // The two-way choice below relies on the enclosing test; another lock_result would need
        // its own wording.
        print_to(stderr, "flock(/dev/mem): still locked after %d s by %s\n", LOCK_WAIT_SECONDS,
                 held == lock_result::held_by_writer
                     ? "a run that writes the registers (exclusive lock)"
                     : "runs that read the registers (shared lock)");
    }
}

// This doesn't change the exit status, and run still prints the lines that follow.
void print_unconfirmed()
{
    print_to(stderr, "warning: the memory controller did not confirm the new timings\n");
}

void print_updated()
{
    print_to(stdout, "RAM timings updated.\n");
}

// Reports the frequency requested, not one measured.
void print_clock_set(std::int32_t mhz)
{
    print_to(stdout, "CPU clock set to %d\n", mhz);
}

// Must come before the first print, or it would erase a loss already noted.
void start_output()
{
    forget_lost_lines();
}

int finish_output(bool registers_written)
{
    // Ask only after the last print, since a line lost later would not reach the status.
    const int lost = first_lost_line();
    if (lost == 0) {
        return STATUS_DONE;
    }
    // Goes straight to stderr because the status is already settled by the first loss.
    std::fprintf(stderr, "sdramtune: write error: %s\n", std::strerror(lost));
    return registers_written ? STATUS_LOST_AFTER_WRITING : STATUS_LOST_NOTHING_WRITTEN;
}
