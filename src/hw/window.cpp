// SPDX-License-Identifier: MIT
// The real register window: /dev/mem mapped at the register block.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/times.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/ticks.h"
#include "hw/memregs.h"

// 0xC0000000 does not fit a signed 32-bit offset; 32-bit targets need the
// 64-bit file offset interface.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");
static_assert(MEMREGS_BASE % 2 == 0 && TIMING_REG0 % 2 == 0 && TIMING_REG1 % 2 == 0 &&
                  CLOCK_REG % 2 == 0,
              "16-bit registers sit at even offsets");

volatile std::uint16_t *memregs = nullptr;

namespace {

// Between two tries for a lock that another run holds.
constexpr int LOCK_RETRY_MS = 10;

#ifdef SDRAMTUNE_BOARD
// The board's memory device.
constexpr unsigned MEM_MAJOR = 1;
constexpr unsigned MEM_MINOR = 1;
#endif

int stat_descriptor(int fd, struct stat *node)
{
#ifdef SDRAMTUNE_BOARD
    // musl's fstat() tries statx (Linux 4.11) first on 32-bit ARM. fstat64,
    // as old as the oldest kernel the board runs, fills the head of musl's
    // struct stat alike under both ABIs: the mode and the device numbers,
    // which is all that is read of it.
    return static_cast<int>(syscall(SYS_fstat64, fd, node));
#else
    return fstat(fd, node);
#endif
}

// True when the descriptor is one the window may be mapped from: the board's
// memory device, or a plain file holding the whole window (the simulated
// board). A build for any other processor never maps a device: on a PC,
// 0xC0000000 is the PC's own device space.
bool is_board_memory(int fd)
{
    struct stat node {};
    if (stat_descriptor(fd, &node) != 0) {
        std::perror("fstat(/dev/mem)");
        return false;
    }
    if (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode)) {
        const char *kind = S_ISCHR(node.st_mode) ? "character" : "block";
#ifdef SDRAMTUNE_BOARD
        if (S_ISCHR(node.st_mode) && major(node.st_rdev) == MEM_MAJOR &&
            minor(node.st_rdev) == MEM_MINOR) {
            return true;
        }
        std::fprintf(stderr, "/dev/mem is %s device %u, %u, not the memory device %u, %u\n", kind,
                     major(node.st_rdev), minor(node.st_rdev), MEM_MAJOR, MEM_MINOR);
#else
        std::fprintf(stderr, "/dev/mem is a %s device: this build runs only on the simulated board\n",
                     kind);
#endif
        return false;
    }
    // Touching a page past a file's end would end the run with SIGBUS.
    if (S_ISREG(node.st_mode) &&
        lseek(fd, 0, SEEK_END) < static_cast<off_t>(MEMREGS_BASE + MEMREGS_SIZE)) {
        std::fprintf(stderr, "/dev/mem ends before the register window 0x%x-0x%x\n",
                     static_cast<unsigned>(MEMREGS_BASE),
                     static_cast<unsigned>(MEMREGS_BASE + MEMREGS_SIZE - 1));
        return false;
    }
    return true;
}

} // namespace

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
    if (!is_board_memory(fd)) {
        close(fd);
        return -1;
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

lock_result lock_memregs(int fd, lock_kind kind)
{
    const int operation = kind == lock_kind::exclusive ? LOCK_EX : LOCK_SH;
    if (flock(fd, operation | LOCK_NB) == 0) {
        return lock_result::taken;
    }
    // Tried again and again rather than blocking, so that the wait ends
    // without a timer signal; timed by the clock's ticks, not by the naps,
    // which run long on a busy board.
    struct tms unused {};
    const auto start = static_cast<unsigned long>(times(&unused));
    const auto limit = static_cast<unsigned long>(LOCK_WAIT_SECONDS * TICKS_PER_SECOND);
    while (errno == EWOULDBLOCK) {
        if (static_cast<unsigned long>(times(&unused)) - start >= limit) {
            // Only shared locks let a shared one in; closing the descriptor drops it.
            if (kind == lock_kind::exclusive && flock(fd, LOCK_SH | LOCK_NB) == 0) {
                return lock_result::held_by_readers;
            }
            return lock_result::held_by_writer;
        }
        poll(nullptr, 0, LOCK_RETRY_MS);
        if (flock(fd, operation | LOCK_NB) == 0) {
            return lock_result::taken;
        }
    }
    std::perror("flock(/dev/mem)");
    return lock_result::failed;
}

void unmap_memregs(int fd)
{
    // munmap takes a plain pointer.
    munmap(const_cast<std::uint16_t *>(memregs), MEMREGS_SIZE);
    memregs = nullptr;
    close(fd); // also releases the lock
}

std::uint16_t memregs_load(std::uint32_t offset)
{
    return memregs[offset / sizeof(std::uint16_t)];
}

void memregs_store(std::uint32_t offset, std::uint16_t value)
{
    memregs[offset / sizeof(std::uint16_t)] = value;
}
