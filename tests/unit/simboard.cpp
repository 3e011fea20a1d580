// SPDX-License-Identifier: MIT
#include "simboard.h"

#include <cerrno>
#include <cstdio>
#include <iomanip>

namespace simboard {

board_state state;

void reset()
{
    // Replaces the whole board, so the access log, counters and set errors go as well.
    state = board_state{};
}

std::uint16_t &reg(std::uint32_t offset)
{
    // The byte offset is halved to index 16-bit registers. Going through here directly leaves no
    // trace in the log.
    return state.registers.at(offset / 2);
}

std::ostream &operator<<(std::ostream &out, const access &a)
{
    return out << (a.kind == kind::load ? "load" : "store") << std::hex << " 0x" << a.offset
               << " = 0x" << a.value << std::dec;
}

} // namespace simboard

volatile std::uint16_t *memregs = nullptr;

int map_memregs()
{
    // Tested before map_error, so with both set only the open failure is reported.
    if (simboard::state.open_error != 0) {
        errno = simboard::state.open_error;
        std::perror("open(/dev/mem)");
        return -1;
    }
    if (simboard::state.map_error != 0) {
        errno = simboard::state.map_error;
        std::perror("mmap(memregs)");
        return -1;
    }
    simboard::state.mapped = true;
    return simboard::FD;
}

void unmap_memregs(int fd)
{
    simboard::state.mapped = false;
    simboard::state.closed_fd = fd;
}

std::uint16_t memregs_load(std::uint32_t offset)
{
    // An access while unmapped is counted but still carried out.
    simboard::state.unmapped_accesses += simboard::state.mapped ? 0 : 1;
    std::uint16_t &value = simboard::reg(offset);
    // The count goes up only while bit 15 is set and clear_on_read is not 0. With clear_on_read 2,
    // the first load still shows the bit and the second returns it cleared; with 0 it stays set.
    if (offset == 0x3804 && (value & 0x8000) != 0 && simboard::state.clear_on_read != 0 &&
        ++simboard::state.reads_since_apply >= simboard::state.clear_on_read) {
        value = static_cast<std::uint16_t>(value & ~0x8000);
    }
    simboard::state.accesses.push_back(simboard::load(offset, value));
    return value;
}

void memregs_store(std::uint32_t offset, std::uint16_t value)
{
    simboard::state.unmapped_accesses += simboard::state.mapped ? 0 : 1;
    simboard::reg(offset) = value;
    // Each store here starts a new wait from zero reads.
    if (offset == 0x3804) {
        simboard::state.reads_since_apply = 0;
    }
    simboard::state.accesses.push_back(simboard::store(offset, value));
}
