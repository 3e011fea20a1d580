// SPDX-License-Identifier: MIT
// sdramtune-check tests the memory of the boards that sdramtune tunes.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/times.h>
#include <unistd.h>

#include "check/meminfo.h"
#include "check/options.h"
#include "check/patterns.h"
#include "check/report.h"
#include "common/lines.h"
#include "common/ticks.h"

namespace {

// The check exits with one of these; the docs and the tests give the numbers.
constexpr int STATUS_PASSED = 0;
constexpr int STATUS_ERRORS = 1;
constexpr int STATUS_CANNOT_RUN = 2;
constexpr int STATUS_LOST_LINE = 3;


// A run takes at most 7/8 of the memory available, and half by default,
// so that no run brings in the OOM killer.
constexpr std::uint64_t MOST_EIGHTHS = 7;
constexpr std::uint64_t DEFAULT_EIGHTHS = 4;

long ticks_since(clock_t start)
{
    struct tms unused {};
    return static_cast<long>(times(&unused) - start);
}

// Returns the bytes to test, or 0 when it refuses the size and has said why.
std::uint64_t size_to_test(const check_options &options)
{
    const available_memory available = read_available_memory("/proc/meminfo");
    if (available.source == nullptr) {
        if (available.error != 0) {
            print_to(stderr, "sdramtune-check: cannot read /proc/meminfo: %s\n",
                     std::strerror(available.error));
        } else {
            print_to(stderr, "sdramtune-check: /proc/meminfo has neither MemAvailable nor "
                             "MemFree: the memory available is unknown\n");
        }
        return 0;
    }
    const std::uint64_t most = available.kib * MOST_EIGHTHS / 8 * 1024 / SIZE_STEP * SIZE_STEP;
    // The default, half of the memory, stays within that bound, and never
    // takes more than this process can address.
    const std::uint64_t half = std::min<std::uint64_t>(available.kib * DEFAULT_EIGHTHS / 8 * 1024,
                                                       SIZE_MAX / 2);
    const std::uint64_t asked = options.size_word != nullptr ? options.size : half;
    const std::uint64_t size = asked / SIZE_STEP * SIZE_STEP;
    if (size > most || size > SIZE_MAX / 2) {
        print_to(stderr,
                 "sdramtune-check: --size %s is more than the %lluK that may be tested here: 7/8 "
                 "of the memory available (%s %llu kB)\n",
                 options.size_word, static_cast<unsigned long long>(most / 1024),
                 available.source, static_cast<unsigned long long>(available.kib));
        return 0;
    }
    if (size < MIN_SIZE) {
        if (options.size_word != nullptr) {
            print_to(stderr, "sdramtune-check: --size %s is less than %zuK, the least it tests\n",
                     options.size_word, MIN_SIZE / 1024);
        } else {
            print_to(stderr,
                     "sdramtune-check: half of the memory available (%s %llu kB) is less than "
                     "%zuK, the least it tests\n",
                     available.source, static_cast<unsigned long long>(available.kib),
                     MIN_SIZE / 1024);
        }
        return 0;
    }
    return size;
}

// Maps and locks the memory to test. words is nullptr when the mapping
// fails; a failed lock only warns.
buffer take_memory(std::size_t size)
{
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        print_to(stderr, "sdramtune-check: mmap of %zuK: %s\n", size / 1024, std::strerror(errno));
        return {nullptr, 0};
    }
    // The lock keeps the pages in RAM, so that the chips are tested, not swap.
    if (mlock(memory, size) != 0) {
        print_to(stderr,
                 "sdramtune-check: mlock: %s: the memory may be swapped out, and swap tested "
                 "instead of RAM\n",
                 std::strerror(errno));
    }
    return {static_cast<volatile word *>(memory), size / sizeof(word)};
}

// Returns the status of a run that tested; errors found win over a lost line.
int finish(bool errors)
{
    const int lost = first_lost_line();
    if (lost != 0) {
        std::fprintf(stderr, "sdramtune-check: write error: %s\n", std::strerror(lost));
    }
    if (errors) {
        return STATUS_ERRORS;
    }
    return lost != 0 ? STATUS_LOST_LINE : STATUS_PASSED;
}

// Returns the status of --help or --version. Nothing was tested, so a lost
// line means that the run did not do what it was asked.
int finish_text()
{
    const int lost = first_lost_line();
    if (lost == 0) {
        return STATUS_PASSED;
    }
    std::fprintf(stderr, "sdramtune-check: write error: %s\n", std::strerror(lost));
    return STATUS_CANNOT_RUN;
}

int run_check(const check_options &options)
{
    const std::uint64_t size = size_to_test(options);
    if (size == 0) {
        return STATUS_CANNOT_RUN;
    }
    const buffer memory = take_memory(static_cast<std::size_t>(size));
    if (memory.words == nullptr) {
        return STATUS_CANNOT_RUN;
    }
    start_report(memory, isatty(STDERR_FILENO) == 1);
    struct tms unused {};
    const clock_t start = times(&unused);
    const long limit = static_cast<long>(options.seconds) * TICKS_PER_SECOND;
    run_summary summary{size / 1024, 0, options.loops, 0,
                        options.loops * static_cast<unsigned>(PATTERN_COUNT),
                        options.seconds, false, 0};
    for (unsigned loop = 0; loop < options.loops && !summary.ended_early; ++loop) {
        for (const pattern &each : patterns) {
            if (options.seconds != 0 && ticks_since(start) >= limit) {
                summary.ended_early = true;
                break;
            }
            if (&each == patterns.data()) {
                ++summary.loops_started;
            }
            start_pattern(each.name);
            each.run(memory, loop);
            ++summary.patterns_run;
        }
    }
    // A limit reached in the last pattern ends nothing early: every pattern ran.
    summary.ended_early = summary.patterns_run < summary.patterns_asked;
    summary.tenths_of_seconds = ticks_since(start) * 10 / TICKS_PER_SECOND;
    print_summary(summary);
    return finish(errors_found() != 0);
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocking SIGPIPE makes a closed pipe a lost line, which the status
    // reports, and not a death. Ignoring it would need sigaction, which brings
    // in musl's return from a handler, and that calls the kernel from ARM state.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
    check_options options;
    switch (scan_check_arguments(argc, argv, options)) {
    case scan_outcome::help:
        print_check_help();
        return finish_text();
    case scan_outcome::version:
        print_check_version();
        return finish_text();
    case scan_outcome::refused:
        return STATUS_CANNOT_RUN;
    case scan_outcome::run:
        break;
    }
    return run_check(options);
}
