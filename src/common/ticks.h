// SPDX-License-Identifier: MIT
// The unit in which times() counts, for both programs.
#pragma once

// Linux's USER_HZ is 100 on ARM and on PCs alike. sysconf(_SC_CLK_TCK) would
// say the same, but on musl it brings in 2 KB of tables.
inline constexpr long TICKS_PER_SECOND = 100;
