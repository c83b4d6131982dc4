// The fault seam shared by both platform implementations: tests install a hook
// that decides, call by call, whether a socket call or an allocation fails.
#include "platform/platform.h"

#include <stdlib.h>

static FaultHook installedHook = nullptr;  // read on every thread, set by tests only

void platformSetFaultHook(FaultHook hook) { installedHook = hook; }

int32_t platformFault(PlatformCall call) {
    FaultHook hook = installedHook;
    return hook ? hook(call) : 0;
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
