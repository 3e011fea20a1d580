// SPDX-License-Identifier: MIT
// Register access for the processor's register block at MEMREGS_BASE: the
// window through /dev/mem, the two SDRAM timing registers and the clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The values come from the board's description, src/hw/registers.json,
// which cmake/registers.cmake makes into hw/registers.h in the build folder.
#include "hw/registers.h"

// The window.
inline constexpr std::uint32_t MEMREGS_BASE = BOARD_MEMREGS_BASE;
inline constexpr std::size_t MEMREGS_SIZE = BOARD_MEMREGS_SIZE;

// Register offsets from the start of the window; every register is 16 bits.
// The two timing registers hold the fields of TIMING_FIELDS, below.
inline constexpr std::uint32_t TIMING_REG0 = BOARD_TIMING_REG0;
inline constexpr std::uint32_t TIMING_REG1 = BOARD_TIMING_REG1; // also the apply bit
inline constexpr std::uint32_t CLOCK_REG = BOARD_CLOCK_REG;

// Set with every write of the timings; reads as 1 until the controller has taken them.
inline constexpr std::uint16_t APPLY_BIT = BOARD_APPLY_BIT;
inline constexpr std::uint32_t APPLY_POLL_LIMIT = BOARD_APPLY_POLL_LIMIT;

// clock_reg: (q - CLOCK_DIVIDER_BIAS) << CLOCK_DIVIDER_SHIFT | CLOCK_LOW_BITS,
// where the divider count q = MHz * CLOCK_NUMERATOR_PER_MHZ / CLOCK_REF_HZ.
inline constexpr std::uint32_t CLOCK_REF_HZ = BOARD_CLOCK_REF_HZ;
inline constexpr std::uint32_t CLOCK_NUMERATOR_PER_MHZ = BOARD_CLOCK_NUMERATOR_PER_MHZ;
inline constexpr std::uint32_t CLOCK_DIVIDER_BIAS = BOARD_CLOCK_DIVIDER_BIAS;
inline constexpr unsigned CLOCK_DIVIDER_SHIFT = BOARD_CLOCK_DIVIDER_SHIFT;
inline constexpr std::uint32_t CLOCK_LOW_BITS = BOARD_CLOCK_LOW_BITS;

struct timing_field {
    const char *slot;  // the slot it fills, named as its option without "--"
    std::uint32_t reg; // register offset
    unsigned shift;    // lowest bit of the field
    unsigned width;    // bits in the field
};

// Where each timing slot lives, a row per slot in the settings' order.
// Reading and writing both work from this table, so a field is described
// only in the rows of registers.json; timing_fields.h checks that the rows,
// the apply bit and the reserved bits tile both registers.
inline constexpr auto TIMING_FIELDS = std::to_array<timing_field>({BOARD_TIMING_FIELDS});

// The bits of each timing register that hold neither a field nor the apply
// bit: always written as 0 and ignored when read.
inline constexpr std::uint16_t TIMING_REG0_RESERVED = BOARD_TIMING_REG0_RESERVED;
inline constexpr std::uint16_t TIMING_REG1_RESERVED = BOARD_TIMING_REG1_RESERVED;

// The timing slots, which come first in the settings.
inline constexpr std::size_t TIMING_SLOTS = TIMING_FIELDS.size();

// First byte of the mapped window, typed for the 16-bit accesses it serves.
// Valid from a successful map_memregs() until unmap_memregs().
extern volatile std::uint16_t *memregs;

// How long a run waits for another run's lock on the window before it gives
// up: a run holds it for well under a second.
inline constexpr int LOCK_WAIT_SECONDS = 5;

enum class lock_kind { shared, exclusive }; // --show's, and every other run's

enum class lock_result {
    taken,
    held_by_writer,  // an exclusive lock: a run that writes the registers
    held_by_readers, // shared locks only: runs that read them (--show)
    failed,          // flock() failed otherwise; its message is printed
};

// The platform seam: the only code that touches the device. Tests link a
// simulated board in its place.
// The open descriptor (above 2), or -1 after its message: /dev/mem could not
// be opened or mapped, or is not the board's memory.
int map_memregs();
void unmap_memregs(int fd);
// Waits up to LOCK_WAIT_SECONDS for the lock on the window's descriptor; it
// is released when the descriptor is closed.
lock_result lock_memregs(int fd, lock_kind kind);
std::uint16_t memregs_load(std::uint32_t offset);               // one 16-bit load
void memregs_store(std::uint32_t offset, std::uint16_t value);  // one 16-bit store

// SDRAM timing registers.
void read_timings(std::span<std::int32_t, TIMING_SLOTS> slots);
void write_timings(std::span<const std::int32_t, TIMING_SLOTS> slots);
// True once the controller has cleared the apply bit; false if it still read
// as set after APPLY_POLL_LIMIT reads.
bool wait_timings_applied();

// CPU clock register.
std::uint16_t cpu_clock_value(std::int32_t mhz);
void set_cpu_clock(std::int32_t mhz);
