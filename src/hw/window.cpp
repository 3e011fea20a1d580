// SPDX-License-Identifier: MIT
// The real register window: /dev/mem mapped at the register block.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "hw/memregs.h"

// 0xC0000000 does not fit a signed 32-bit offset; 32-bit targets need the
// 64-bit file offset interface.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");
static_assert(MEMREGS_BASE % 2 == 0 && TIMING_REG0 % 2 == 0 && TIMING_REG1 % 2 == 0 &&
                  CLOCK_REG % 2 == 0,
              "16-bit registers sit at even offsets");

volatile std::uint16_t *memregs = nullptr;

int map_memregs()
{
    int fd = open("/dev/mem", O_RDWR);
    if (fd < 0) {
        std::perror("open(/dev/mem)");
        return -1;
    }
    // A closed standard stream leaves its number free for the open, and the
    // lines for that stream would land in physical memory at offset 0.
    // Moving the descriptor above 2 costs nothing when the streams are open
    // (the usual start) and needs no /dev/null; a closed stream's lines are lost.
    if (fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        const int move_error = errno;
        close(fd); // before any message: fd may be standard error's number
        if (high < 0) {
            errno = move_error;
            std::perror("fcntl(/dev/mem)");
            return -1;
        }
        fd = high;
    }
    void *window = mmap(nullptr, MEMREGS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        static_cast<off_t>(MEMREGS_BASE));
    if (window == MAP_FAILED) {
        std::perror("mmap(memregs)");
        close(fd);
        return -1;
    }
    memregs = static_cast<volatile std::uint16_t *>(window);
    return fd;
}

void unmap_memregs(int fd)
{
    // munmap takes a plain pointer.
    munmap(const_cast<std::uint16_t *>(memregs), MEMREGS_SIZE);
    memregs = nullptr;
    close(fd);
}

std::uint16_t memregs_load(std::uint32_t offset)
{
    return memregs[offset / sizeof(std::uint16_t)];
}

void memregs_store(std::uint32_t offset, std::uint16_t value)
{
    memregs[offset / sizeof(std::uint16_t)] = value;
}
