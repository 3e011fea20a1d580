// SPDX-License-Identifier: MIT
// The floor for a run of `sdramtune --trcd 3 --cpuclk 200`: the same system
// calls (the lock and the held signals among them), register accesses and
// output lines, with no argument handling.
// C in all but the register constants, the field table and --trcd's row,
// which it takes from the tool, and it writes what the tool writes: bench/run
// compares the windows that the two leave.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/options.h"
#include "hw/memregs.h"
#include "hw/timing_fields.h"

constexpr size_t TRCD = slot_of("--trcd");
static_assert(TIMING_FIELDS[TRCD].reg == TIMING_REG0, "the floor changes tRCD in timing_reg0");
// What the tool keeps of each register: its fields; the reserved bits go out as 0.
constexpr uint16_t REG0_KEPT = timing_fields_of(TIMING_REG0) & ~field_mask(TIMING_FIELDS[TRCD]);
constexpr uint16_t REG1_KEPT = timing_fields_of(TIMING_REG1);
constexpr uint16_t TRCD_3 = field_put(TIMING_FIELDS[TRCD], 3 + options[TRCD].bias); // --trcd 3
// --cpuclk 200: the clock formula of src/hw/clock.cpp on the board's constants.
constexpr uint16_t CLOCK_200 = static_cast<uint16_t>(
    ((200U * CLOCK_NUMERATOR_PER_MHZ / CLOCK_REF_HZ - CLOCK_DIVIDER_BIAS) << CLOCK_DIVIDER_SHIFT) |
    CLOCK_LOW_BITS);

int main()
{
    // What every run pays for: a closed pipe is an error, not a signal.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, NULL);
    int fd = open("/dev/mem", O_RDWR);
    if (fd < 0) {
        perror("open(/dev/mem)");
        return 1;
    }
    // The node's kind and length, as the tool looks at them (and by the same call).
    struct stat node;
#ifdef SDRAMTUNE_BOARD
    if (syscall(SYS_fstat64, fd, &node) != 0 || !S_ISREG(node.st_mode) ||
#else
    if (fstat(fd, &node) != 0 || !S_ISREG(node.st_mode) ||
#endif
        lseek(fd, 0, SEEK_END) < (off_t)(MEMREGS_BASE + MEMREGS_SIZE)) {
        fputs("not the board file\n", stderr);
        return 1;
    }
    void *window = mmap(NULL, MEMREGS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, MEMREGS_BASE);
    if (window == MAP_FAILED) {
        perror("mmap(memregs)");
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        perror("flock(/dev/mem)");
        return 1;
    }
    volatile uint16_t *regs = static_cast<volatile uint16_t *>(window);
    uint16_t reg1 = regs[TIMING_REG1 / 2];
    uint16_t reg0 = regs[TIMING_REG0 / 2];
    sigset_t held, before;
    sigfillset(&held);
    sigprocmask(SIG_BLOCK, &held, &before);
    regs[TIMING_REG0 / 2] = (uint16_t)((reg0 & REG0_KEPT) | TRCD_3);
    regs[TIMING_REG1 / 2] = (uint16_t)(APPLY_BIT | (reg1 & REG1_KEPT));
    uint32_t reads = 0;
    uint16_t apply;
    do
        apply = regs[TIMING_REG1 / 2] & APPLY_BIT;
    while (apply != 0 && ++reads < APPLY_POLL_LIMIT);
    regs[CLOCK_REG / 2] = CLOCK_200;
    sigprocmask(SIG_SETMASK, &before, NULL);
    if (apply != 0)
        fputs("warning: the memory controller did not confirm the new timings\n", stderr);
    fputs("RAM timings updated.\n", stdout);
    printf("CPU clock set to %d\n", 200);
    munmap(window, MEMREGS_SIZE);
    close(fd);
    return fflush(stdout) != 0 || ferror(stdout) || ferror(stderr) ? 3 : 0;
}
