// SPDX-License-Identifier: MIT
// The floor for a run of `sdramtune --trcd 3 --cpuclk 200`: the same system
// calls, register accesses and output lines, with no argument handling.
// C in all but the register constants, which it takes from the tool.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "hw/memregs.h"

int main()
{
    int fd = open("/dev/mem", O_RDWR);
    if (fd < 0) {
        perror("open(/dev/mem)");
        return 1;
    }
    void *window = mmap(NULL, MEMREGS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, MEMREGS_BASE);
    if (window == MAP_FAILED) {
        perror("mmap(memregs)");
        return 1;
    }
    volatile uint16_t *regs = static_cast<volatile uint16_t *>(window);
    uint16_t reg1 = regs[TIMING_REG1 / 2];
    uint16_t reg0 = regs[TIMING_REG0 / 2];
    regs[TIMING_REG0 / 2] = (uint16_t)((reg0 & 0xFFF0) | 2);
    regs[TIMING_REG1 / 2] = (uint16_t)(APPLY_BIT | (reg1 & 0x1FFF));
    uint32_t reads = 0;
    uint16_t apply;
    do
        apply = regs[TIMING_REG1 / 2] & APPLY_BIT;
    while (apply != 0 && ++reads < APPLY_POLL_LIMIT);
    if (apply != 0)
        fputs("warning: the memory controller did not confirm the new timings\n", stderr);
    fputs("RAM timings updated.\n", stdout);
    regs[CLOCK_REG / 2] = 0x4904;
    printf("CPU clock set to %d\n", 200);
    munmap(window, MEMREGS_SIZE);
    close(fd);
    return 0;
}
