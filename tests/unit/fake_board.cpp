// SPDX-License-Identifier: MIT
#include "fake_board.h"

#include <cerrno>
#include <csignal>
#include <iomanip>

namespace fake_board {

// Plays the register window with an array in memory, so that a run needs no device. Mapping,
// locking, loads, stores and unmapping all work on this one state: a test resets it and sets the
// answers beforehand, then reads the access log and counters afterwards. An access made while
// unmapped or without the right lock is counted, not refused, so the run carries on.
board_state state;

void reset()
{
    state = board_state{};
}

std::uint16_t &reg(std::uint32_t offset)
{
    // Offsets are in bytes and registers 16 bits wide: 0x3804 is element 0x1C02. An offset past
    // the window makes at() throw.
    return state.registers.at(offset / 2);
}

std::ostream &operator<<(std::ostream &out, const access &a)
{
    return out << (a.kind == kind::load ? "load" : "store") << std::hex << " 0x" << a.offset
               << " = 0x" << a.value << std::dec;
}

// True while SIGTERM, standing for every signal that ends a run, is blocked.
bool signals_held()
{
    sigset_t mask;
    // With a null set nothing is changed; the call only fetches the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1;
}

} // namespace fake_board

volatile std::uint16_t *memregs = nullptr;

// The window's own messages are window.cpp's, which the end-to-end cases
// check on the real binary; the double says nothing, so that the unit tests
// see only what the flow prints.
int map_memregs()
{
    if (fake_board::state.open_error != 0) {
        errno = fake_board::state.open_error;
        return -1;
    }
    if (fake_board::state.map_error != 0) {
        errno = fake_board::state.map_error;
        return -1;
    }
    fake_board::state.mapped = true;
    return fake_board::FD;
}

lock_result lock_memregs(int fd, lock_kind kind)
{
    if (fake_board::state.lock_answer == lock_result::taken) {
        fake_board::state.locked_fd = fd;
        fake_board::state.lock = kind;
    }
    return fake_board::state.lock_answer;
}

void unmap_memregs(int fd)
{
    // The lock kind is left as it was, so a test can still read it after the run.
    fake_board::state.mapped = false;
    fake_board::state.locked_fd = -1;
    fake_board::state.closed_fd = fd;
}

std::uint16_t memregs_load(std::uint32_t offset)
{
    fake_board::state.unmapped_accesses += fake_board::state.mapped ? 0 : 1;
    fake_board::state.unlocked_accesses += fake_board::state.locked_fd == fake_board::FD ? 0 : 1;
    std::uint16_t &value = fake_board::reg(offset);
    // With clear_on_read 3, two loads show the apply bit set and the third shows it clear. The bit
    // is cleared before the access is logged, so the log holds what the caller got.
    if (offset == TIMING_REG1 && (value & APPLY_BIT) != 0 && fake_board::state.clear_on_read != 0 &&
        ++fake_board::state.reads_since_apply >= fake_board::state.clear_on_read) {
        value = static_cast<std::uint16_t>(value & ~APPLY_BIT);
    }
    fake_board::state.accesses.push_back(fake_board::load(offset, value));
    return value;
}

void memregs_store(std::uint32_t offset, std::uint16_t value)
{
    fake_board::state.unmapped_accesses += fake_board::state.mapped ? 0 : 1;
    const bool exclusive = fake_board::state.locked_fd == fake_board::FD &&
                           fake_board::state.lock == lock_kind::exclusive;
    fake_board::state.unlocked_accesses += exclusive ? 0 : 1;
    fake_board::state.stores_with_signals_free += fake_board::signals_held() ? 0 : 1;
    fake_board::reg(offset) = value;
    if (offset == TIMING_REG1) {
        fake_board::state.reads_since_apply = 0;
    }
    fake_board::state.accesses.push_back(fake_board::store(offset, value));
}
