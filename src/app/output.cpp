// SPDX-License-Identifier: MIT
#include "app/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int first_write_error = 0; // errno of the first line lost, 0 while none is

void note(int result)
{
    if (result < 0 && first_write_error == 0) {
        first_write_error = errno != 0 ? errno : EIO;
    }
}

} // namespace

// printf-style on purpose: the compiler checks each format against its arguments.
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

void start_output()
{
    first_write_error = 0;
}

int finish_output(bool registers_written)
{
    errno = 0;
    note(std::fflush(stdout));
    if (first_write_error == 0) {
        return STATUS_DONE;
    }
    std::fprintf(stderr, "sdramtune: write error: %s\n", std::strerror(first_write_error));
    return registers_written ? STATUS_LOST_AFTER_WRITING : STATUS_LOST_NOTHING_WRITTEN;
}
