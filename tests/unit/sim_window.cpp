/*
 * Simulates the register window in memory, on one global board. Loads and stores act on its
 * registers, are logged in order, and are counted when made while unmapped. A store to 0x3804
 * restarts the read count, and loads clear bit 15 once clear_on_read of them have seen it set. The
 * error fields make mapping fail. Call sim::reset between tests, or state carries over.
 */
#include "sim_window.h"

#include <cerrno>
#include <cstdio>
#include <iomanip>

namespace sim {

board_state board;

void reset()
{
    board = board_state{};
}

std::uint16_t &reg(std::uint32_t offset)
{
    // Offsets count bytes, registers are 16 bits wide: 0x3804 is element 0x1C02.
    return board.registers.at(offset / 2);
}

std::ostream &operator<<(std::ostream &out, const access &a)
{
    return out << (a.kind == kind::load ? "load" : "store") << std::hex << " 0x" << a.offset
               << " = 0x" << a.value << std::dec;
}

} // namespace sim

volatile std::uint16_t *memregs = nullptr;

int map_memregs()
{
    if (sim::board.open_error != 0) {
        errno = sim::board.open_error;
        std::perror("open(/dev/mem)");
        return -1;
    }
    if (sim::board.map_error != 0) {
        errno = sim::board.map_error;
        std::perror("mmap(memregs)");
        return -1;
    }
    sim::board.mapped = true;
    return sim::FD;
}

void unmap_memregs(int fd)
{
    sim::board.mapped = false;
    sim::board.closed_fd = fd;
}

std::uint16_t memregs_load(std::uint32_t offset)
{
    sim::board.unmapped_accesses += sim::board.mapped ? 0 : 1;
    std::uint16_t &value = sim::reg(offset);
    if (offset == 0x3804 && (value & 0x8000) != 0 && sim::board.clear_on_read != 0 &&
        ++sim::board.reads_since_apply >= sim::board.clear_on_read) {
        value = static_cast<std::uint16_t>(value & ~0x8000);
    }
    // Logged after the clearing, so the log matches what the caller gets.
    sim::board.accesses.push_back(sim::load(offset, value));
    return value;
}

void memregs_store(std::uint32_t offset, std::uint16_t value)
{
    sim::board.unmapped_accesses += sim::board.mapped ? 0 : 1;
    sim::reg(offset) = value;
    if (offset == 0x3804) {
        sim::board.reads_since_apply = 0;
    }
    sim::board.accesses.push_back(sim::store(offset, value));
}
