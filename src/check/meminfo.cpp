// SPDX-License-Identifier: MIT
#include "check/meminfo.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// /proc/meminfo is about 1.5 KB, and the lines read come first, so this is ample.
constexpr std::size_t MEMINFO_BYTES = 8192;

// Reads the kB value of the line that starts with name and a colon; returns
// false when there is no such line or it holds no number in kB.
bool value_of_line(const char *text, const char *name, std::uint64_t &kib)
{
    const std::size_t length = std::strlen(name);
    for (const char *line = text; *line != '\0';) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            const char *p = line + length + 1;
            while (*p == ' ' || *p == '\t') {
                ++p;
            }
            if (*p < '0' || *p > '9') {
                return false;
            }
            kib = 0;
            for (; *p >= '0' && *p <= '9'; ++p) {
                kib = kib * 10 + static_cast<std::uint64_t>(*p - '0');
            }
            return std::strncmp(p, " kB", 3) == 0;
        }
        const char *end = std::strchr(line, '\n');
        if (end == nullptr) {
            break;
        }
        line = end + 1;
    }
    return false;
}

} // namespace

available_memory parse_meminfo(const char *text)
{
    std::uint64_t kib = 0;
    if (value_of_line(text, "MemAvailable", kib)) {
        return {kib, "MemAvailable", 0};
    }
    if (value_of_line(text, "MemFree", kib)) {
        return {kib, "MemFree", 0};
    }
    return {0, nullptr, 0};
}

available_memory read_available_memory(const char *path)
{
    std::array<char, MEMINFO_BYTES> text{};
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return {0, nullptr, errno};
    }
    std::size_t got = 0;
    while (got < text.size() - 1) {
        const ssize_t n = read(fd, text.data() + got, text.size() - 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            close(fd);
            return {0, nullptr, error};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    return parse_meminfo(text.data());
}
