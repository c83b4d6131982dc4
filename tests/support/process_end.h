// A call that ends the process, watched without ending it: the call runs on
// a thread of its own with the platform's end hook installed, which ends only
// that thread, and the test reads the status the end was asked for.
#pragma once

#include <stdint.h>

struct WatchedEnd {
    bool threadEnded;    // the thread ended within the bound
    int32_t status;      // the status the end was asked for; -1 when none was
    bool wentOn;         // the call returned to the code after it
    uint32_t elapsedMs;  // from the thread's start to its end
};

// Runs call on its own thread and waits (bounded) for it to end.
WatchedEnd watchProcessEnd(void (*call)(void));
