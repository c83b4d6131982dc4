// Concrete lock and thread types for Win32, embedded by value in the tables.
#pragma once

#include <stdint.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

struct PlatformLock {
    CRITICAL_SECTION section;
};

struct PlatformThread {
    HANDLE handle;               // null until created
    uint32_t (*routine)(void*);  // what the thread runs, kept here so no start block is allocated
    void* argument;              // its argument
    bool started;                // a thread was created and not yet released
};

struct PlatformSignal {
    HANDLE event;  // auto-reset: a wait that sees it raised clears it
};

struct PlatformAlarm {
    HANDLE timer;  // an auto-reset waitable timer
};
