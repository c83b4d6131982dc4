// The moment a POSIX timed wait gives up, for the waits of the thread and
// signal files: the clock's time now plus a number of milliseconds, as the
// timespec that pthread's timed calls take.
#pragma once

#include <stdint.h>
#include <time.h>

inline timespec deadlineAfterMs(clockid_t clock, int32_t ms) {
    timespec deadline;
    clock_gettime(clock, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}
