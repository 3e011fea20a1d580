/* The floor for a run of `sdramtune --trcd 3 --cpuclk 200`: the same system
 * calls, register accesses and output lines, with no argument handling. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

int main(void)
{
    int fd = open("/dev/mem", O_RDWR);
    if (fd < 0) {
        perror("open(/dev/mem)");
        return 1;
    }
    void *window = mmap(NULL, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0xC0000000);
    if (window == MAP_FAILED) {
        perror("mmap(memregs)");
        return 1;
    }
    volatile uint16_t *regs = window;
    uint16_t reg1 = regs[0x3804 / 2];
    uint16_t reg0 = regs[0x3802 / 2];
    regs[0x3802 / 2] = (uint16_t)((reg0 & 0xFFF0) | 2);
    regs[0x3804 / 2] = (uint16_t)(0x8000 | (reg1 & 0x1FFF));
    int reads = 0;
    uint16_t apply;
    do
        apply = regs[0x3804 / 2] & 0x8000;
    while (apply != 0 && ++reads < 100000);
    if (apply != 0)
        fputs("warning: the memory controller did not confirm the new timings\n", stderr);
    fputs("RAM timings updated.\n", stdout);
    regs[0x0910 / 2] = 0x4904;
    printf("CPU clock set to %d\n", 200);
    munmap(window, 0x10000);
    close(fd);
    return 0;
}
