// SPDX-License-Identifier: MIT
#include "hw/memregs.h"
#include "hw/timing_fields.h"

// Converts between timing slots and the two timing registers through the TIMING_FIELDS table;
// write_timings also requests the change, and wait_timings_applied then polls for its completion.
void read_timings(std::span<std::int32_t, TIMING_SLOTS> slots)
{
    // One load per register, so all its fields come from the same snapshot.
    const std::uint16_t reg1 = memregs_load(TIMING_REG1);
    const std::uint16_t reg0 = memregs_load(TIMING_REG0);
    for (std::size_t slot = 0; slot < TIMING_SLOTS; ++slot) {
        const timing_field &field = TIMING_FIELDS[slot];
        slots[slot] = field_get(field, field.reg == TIMING_REG0 ? reg0 : reg1);
    }
}

void write_timings(std::span<const std::int32_t, TIMING_SLOTS> slots)
{
    // Whole words from the slots alone: nothing is read back, so the
    // reserved bits go out as 0.
    std::uint16_t reg0 = 0;
    std::uint16_t reg1 = APPLY_BIT;
    for (std::size_t slot = 0; slot < TIMING_SLOTS; ++slot) {
        const timing_field &field = TIMING_FIELDS[slot];
        std::uint16_t &word = field.reg == TIMING_REG0 ? reg0 : reg1;
        word = static_cast<std::uint16_t>(word | field_put(field, slots[slot]));
    }
    // REG0 goes first: the REG1 store carries the apply bit, and the controller may take both
    // words at once.
    memregs_store(TIMING_REG0, reg0);
    memregs_store(TIMING_REG1, reg1);
}

bool wait_timings_applied()
{
    for (std::uint32_t reads = 1;; ++reads) {
        if ((memregs_load(TIMING_REG1) & APPLY_BIT) == 0) {
            return true;
        }
        // Checked after the load, so with a limit of 3 a bit found clear on the third read still
        // counts as applied.
        if (reads == APPLY_POLL_LIMIT) {
            return false;
        }
    }
}
