// SPDX-License-Identifier: MIT
// The fake board, linked in place of the real window (src/hw/window.cpp):
// it records every access in order and models the controller's apply bit.
// Not the simulated board of simboard/, which runs the real binary on a file.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "hw/memregs.h"

namespace fake_board {

enum class kind { load, store };

struct access {
    fake_board::kind kind;
    std::uint32_t offset;
    std::uint16_t value;
    bool operator==(const access &) const = default;
};

inline access load(std::uint32_t offset, std::uint16_t value) { return {kind::load, offset, value}; }
inline access store(std::uint32_t offset, std::uint16_t value) { return {kind::store, offset, value}; }
std::ostream &operator<<(std::ostream &out, const access &a);

struct board_state {
    std::array<std::uint16_t, MEMREGS_SIZE / 2> registers{};
    std::vector<access> accesses;
    // errno for a failing open or mmap; 0 lets the step succeed.
    int open_error = 0;
    int map_error = 0;
    // After a store with the apply bit set, the n-th read of timing_reg1
    // shows it clear; 0 means the controller never takes the timings.
    std::uint32_t clear_on_read = 1;
    std::uint32_t reads_since_apply = 0;
    // What lock_memregs answers; the lock is the descriptor's until unmap.
    lock_result lock_answer = lock_result::taken;
    int locked_fd = -1;
    lock_kind lock = lock_kind::shared;
    bool mapped = false;
    int unmapped_accesses = 0; // accesses outside map..unmap
    int unlocked_accesses = 0; // loads without a lock, stores without an exclusive one
    int stores_with_signals_free = 0;
    int closed_fd = -1;
};

extern board_state state;

// The descriptor the fake map_memregs hands out: above 2, like the real one's.
inline constexpr int FD = 42;

// True while SIGTERM, standing for every signal that ends a run, is blocked.
bool signals_held();

// Fresh board: registers 0, controller clears on the first read.
void reset();
std::uint16_t &reg(std::uint32_t offset);

} // namespace fake_board
