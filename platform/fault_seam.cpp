// The fault seam shared by both platform implementations: tests install a hook
// that decides, call by call, whether a socket call or an allocation fails.
#include "platform/platform.h"

#include <stdlib.h>

#include <atomic>

// Set by tests on their own thread while library threads ask on theirs.
static std::atomic<FaultHook> installedHook{nullptr};
static std::atomic<int32_t> sendLimit{0};  // most bytes per send call; 0 no cap

void platformSetFaultHook(FaultHook hook) { installedHook.store(hook); }

bool platformFaultHookInstalled(void) { return installedHook.load() != nullptr; }

int32_t platformFault(PlatformCall call) {
    FaultHook hook = installedHook.load();
    return hook ? hook(call) : 0;
}

void platformSetSendLimit(int32_t maxBytes) { sendLimit.store(maxBytes > 0 ? maxBytes : 0); }

int32_t platformSendLength(int32_t len) {
    int32_t limit = sendLimit.load();
    return limit > 0 && len > limit ? limit : len;
}

void* heapAlloc(size_t bytes) {
    if (platformFault(kCallAlloc) != 0) return nullptr;
    return malloc(bytes);
}

void* heapRealloc(void* old, size_t bytes) {
    if (platformFault(kCallAlloc) != 0) return nullptr;
    return realloc(old, bytes);
}

void heapFree(void* p) { free(p); }
