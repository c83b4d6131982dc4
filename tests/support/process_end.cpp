// The watch of a call that ends the process (process_end.h).
#include "support/process_end.h"

#include <atomic>

#include "platform/platform.h"

namespace {

// Runs a call on a thread of its own and reports how it ended, through two atomics written on that
// thread and read by the watcher after its wait. They are shared by every watch, so two watches
// must not overlap.
std::atomic<int32_t> endStatus{-1};
std::atomic<bool> wentOn{false};

uint32_t runCall(void* argument) {
    reinterpret_cast<void (*)(void)>(argument)();
    // Reached only when the call returns.
    wentOn = true;
    return 0;
}

}  // namespace

WatchedEnd watchProcessEnd(void (*call)(void)) {
    endStatus = -1;
    wentOn = false;
    platformSetEndProcessHook([](int32_t status) { endStatus = status; });
    WatchedEnd seen{false, -1, false, 0};
    uint32_t began = tickCountMs();
    PlatformThread thread;
    if (threadStart(&thread, runCall, reinterpret_cast<void*>(call))) {
        seen.threadEnded = threadWait(&thread, 20000);
        seen.elapsedMs = tickCountMs() - began;
        threadRelease(&thread);
    }
    platformSetEndProcessHook(nullptr);
    seen.status = endStatus.load();
    seen.wentOn = wentOn.load();
    return seen;
}
