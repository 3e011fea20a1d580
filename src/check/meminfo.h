// SPDX-License-Identifier: MIT
// How much memory the check may take: read from /proc/meminfo, MemAvailable
// where the kernel has it (3.14 and later), MemFree on older kernels.
#pragma once

#include <cstdint>

struct available_memory {
    std::uint64_t kib;   // 0 when it could not be told
    const char *source;  // "MemAvailable" or "MemFree"
    int error;           // errno of a failed open or read, 0 otherwise
};

available_memory read_available_memory(const char *path);

// What a meminfo text says: the value in kB of MemAvailable, or of MemFree
// when it has no MemAvailable line.
available_memory parse_meminfo(const char *text);
