// Concrete lock and thread types for POSIX, embedded by value in the tables.
#pragma once

#include <stdint.h>

#include <pthread.h>

struct PlatformLock {
    pthread_mutex_t mutex;  // adaptive: spins briefly before it sleeps
};

struct PlatformThread {
    pthread_t id;                // valid while started is set
    uint32_t (*routine)(void*);  // what the thread runs, kept here so no start block is allocated
    void* argument;              // its argument
    bool started;                // a thread was created and not yet released
};

struct PlatformSignal {
    pthread_mutex_t mutex;
    pthread_cond_t raised;  // on the monotonic clock
    bool pending;           // raised and not yet waited for (mutex)
};

struct PlatformAlarm {
    int timer;  // a timerfd: readable once the alarm has gone off
};
