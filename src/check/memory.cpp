// SPDX-License-Identifier: MIT
// This is the idle wait for the real memory; the unit tests link their own.
#include "check/memory.h"

#include <poll.h>
#include <sys/times.h>

#include "common/ticks.h"

void idle_for(unsigned milliseconds)
{
    // A signal that interrupts the wait does not shorten it.
    struct tms unused {};
    const clock_t start = times(&unused);
    const long wait = static_cast<long>(milliseconds) * TICKS_PER_SECOND / 1000;
    for (long left = wait; left > 0; left = wait - (times(&unused) - start)) {
        if (poll(nullptr, 0, static_cast<int>(left * 1000 / TICKS_PER_SECOND)) == 0) {
            break;
        }
    }
}
