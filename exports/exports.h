// The top of the library: the public header of the exports and the one call
// that only the exports make into the sink. Included by the exports, the
// sink's own file and tests; every other room includes
// sink/message_sink.h instead.
#pragma once

#include "sink/message_sink.h"
#include "kelvaplus.h"

// Replaces the registered callback; null unregisters it.
void registerHostCallback(HostMessageCallback callback);
