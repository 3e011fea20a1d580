// SPDX-License-Identifier: MIT
// The check reads how much memory it may take from /proc/meminfo: it takes
// MemAvailable where the kernel has it (3.14 and later), MemFree on older ones.
#pragma once

#include <cstdint>

struct available_memory {
    std::uint64_t kib;   // It is 0 when it could not be told.
    const char *source;  // It names the line read, or is nullptr when none was.
    int error;           // It holds the errno of a failed open or read, or 0.
};

available_memory read_available_memory(const char *path);

// Reads from a meminfo text the value in kB of MemAvailable, or of MemFree
// when it has no MemAvailable line that can be read.
available_memory parse_meminfo(const char *text);
