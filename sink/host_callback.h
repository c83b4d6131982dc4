// The registration of the host's message callback, kept by the sink. Only
// the exports register one (through exports/exports.h), so that no room can
// replace the host's callback.
#pragma once

#include <stdint.h>

// The shape of the public header's HostMessageCallback: the public header
// stands at the top, so the sink names the same type itself; the exports'
// call of registerHostCallback does not compile if the two ever differ.
typedef void (*HostLineCallback)(int32_t kind, int32_t length, const char* text, int32_t length2);

// Replaces the registered callback; null unregisters it.
void registerHostCallback(HostLineCallback callback);
