// POSIX sleeping and waking behind the platform contract: signals on a
// condition variable, alarms on a timerfd, and the process's processor
// time. The wait for a readable socket lives with the sockets.
#include "platform/platform.h"
#include "platform/linux/linux_deadline.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

bool signalInit(PlatformSignal* signal) {
    signal->pending = false;
    if (pthread_mutex_init(&signal->mutex, nullptr) != 0) return false;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // A timed wait must not stretch or shrink when the calendar is set.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int r = pthread_cond_init(&signal->raised, &attributes);
    pthread_condattr_destroy(&attributes);
    if (r != 0) {
        pthread_mutex_destroy(&signal->mutex);
        return false;
    }
    return true;
}

void signalDelete(PlatformSignal* signal) {
    pthread_cond_destroy(&signal->raised);
    pthread_mutex_destroy(&signal->mutex);
}

void signalRaise(PlatformSignal* signal) {
    pthread_mutex_lock(&signal->mutex);
    signal->pending = true;
    pthread_cond_signal(&signal->raised);
    pthread_mutex_unlock(&signal->mutex);
}

bool signalWait(PlatformSignal* signal, int32_t timeoutMs) {
    timespec deadline = {0, 0};
    if (timeoutMs >= 0) deadline = deadlineAfterMs(CLOCK_MONOTONIC, timeoutMs);
    pthread_mutex_lock(&signal->mutex);
    while (!signal->pending) {
        if (timeoutMs < 0) {
            pthread_cond_wait(&signal->raised, &signal->mutex);
        } else if (pthread_cond_timedwait(&signal->raised, &signal->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool raised = signal->pending;
    signal->pending = false;
    pthread_mutex_unlock(&signal->mutex);
    return raised;
}

bool alarmInit(PlatformAlarm* alarm) {
    alarm->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    return alarm->timer >= 0;
}

void alarmDelete(PlatformAlarm* alarm) {
    if (alarm->timer >= 0) close(alarm->timer);
    alarm->timer = -1;
}

void alarmSet(PlatformAlarm* alarm, int32_t delayMs) {
    // An all-zero setting would disarm the timer: "at once" is one nanosecond.
    itimerspec setting = {};
    setting.it_value.tv_sec = delayMs > 0 ? delayMs / 1000 : 0;
    setting.it_value.tv_nsec = delayMs > 0 ? static_cast<long>(delayMs % 1000) * 1000000L : 1;
    // Setting a timerfd also clears the expirations nobody has read yet.
    timerfd_settime(alarm->timer, 0, &setting, nullptr);
}

void alarmWait(PlatformAlarm* alarm) {
    uint64_t expirations;
    for (;;) {
        // Blocks until the timer has gone off at least once since it was set.
        ssize_t r = read(alarm->timer, &expirations, sizeof expirations);
        if (r == static_cast<ssize_t>(sizeof expirations)) return;
        if (r < 0 && errno != EINTR) return;
    }
}

double processCpuSeconds(void) {
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int32_t processorsAvailable(void) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    int count = CPU_COUNT(&allowed);
    return count > 0 ? count : 1;
}

int32_t netLookAgainMicroseconds(void) { return 50; }
