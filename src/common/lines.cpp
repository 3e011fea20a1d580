// SPDX-License-Identifier: MIT
#include "common/lines.h"

#include <cerrno>
#include <cstdarg>

namespace {

int first_write_error = 0; // It stays 0 until a line is lost, then holds its errno.

void note(int result)
{
    if (result < 0 && first_write_error == 0) {
        first_write_error = errno != 0 ? errno : EIO;
    }
}

} // namespace

int print_to(std::FILE *stream, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    std::va_list args;
    va_start(args, format);
    errno = 0;
    const int result = std::vfprintf(stream, format, args);
    va_end(args);
    note(result);
    return result;
}

void forget_lost_lines()
{
    first_write_error = 0;
}

int first_lost_line()
{
    errno = 0;
    note(std::fflush(stdout));
    return first_write_error;
}
