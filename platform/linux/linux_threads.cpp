// POSIX threads, locks, sleeping and the tick count behind the platform
// contract.
#include "platform/platform.h"
#include "platform/linux/linux_deadline.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

void lockInit(PlatformLock* lock) {
    // Adaptive: a short spin before sleeping, as a critical section with a
    // spin count does. The buffer lock is held for a few microseconds at a
    // time by two threads, and a sleep and wake-up would cost more than the
    // wait. No lock of the library is ever entered twice by one thread.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void lockDelete(PlatformLock* lock) { pthread_mutex_destroy(&lock->mutex); }
void lockEnter(PlatformLock* lock) { pthread_mutex_lock(&lock->mutex); }
void lockLeave(PlatformLock* lock) { pthread_mutex_unlock(&lock->mutex); }

static void* runThread(void* start) {
    PlatformThread* thread = static_cast<PlatformThread*>(start);
    thread->routine(thread->argument);
    return nullptr;
}

bool threadStart(PlatformThread* thread, ThreadRoutine routine, void* argument) {
    thread->routine = routine;
    thread->argument = argument;
    thread->started = pthread_create(&thread->id, nullptr, runThread, thread) == 0;
    return thread->started;
}

bool threadWait(PlatformThread* thread, int32_t timeoutMs) {
    if (!thread->started) return true;
    if (timeoutMs < 0) {
        pthread_join(thread->id, nullptr);
    } else {
        // pthread_timedjoin_np measures its deadline on the calendar clock.
        timespec deadline = deadlineAfterMs(CLOCK_REALTIME, timeoutMs);
        if (pthread_timedjoin_np(thread->id, nullptr, &deadline) != 0) return false;
    }
    // A joined thread is gone; nothing is left to release.
    thread->started = false;
    return true;
}

void threadRelease(PlatformThread* thread) {
    if (thread->started) pthread_detach(thread->id);
    thread->started = false;
}

void threadEndCalling(void) { pthread_exit(nullptr); }

void sleepMs(int32_t ms) {
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

uint32_t tickCountMs(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u);
}
