// POSIX performance counter (the raw monotonic clock in nanoseconds) and the
// system's random source (/dev/urandom) behind the platform contract.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// The raw monotonic clock, not CLOCK_MONOTONIC: Wine's performance counter
// counts CLOCK_MONOTONIC_RAW, and the two drift apart as time
// synchronisation slews CLOCK_MONOTONIC (by about a quarter of a second
// after an hour on a virtual machine), so traces of a native case and a
// case under Wine on one computer line up only on the raw clock.
int64_t perfCounter(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int64_t perfFrequency(void) { return 1000000000LL; }

static int randomSource = -1;  // open /dev/urandom between randomOpen and randomClose

uint32_t randomOpen(void) {
    randomSource = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (randomSource < 0) return static_cast<uint32_t>(errno != 0 ? errno : EIO);
    return 0;
}

bool randomBytes(void* bytes, int32_t count) {
    if (randomSource < 0) return false;
    char* p = static_cast<char*>(bytes);
    int32_t got = 0;
    while (got < count) {
        ssize_t r = read(randomSource, p + got, static_cast<size_t>(count - got));
        if (r > 0) {
            got += static_cast<int32_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void randomClose(void) {
    if (randomSource >= 0) close(randomSource);
    randomSource = -1;
}
