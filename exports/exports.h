// The top of the library: the public header of the exports and the one call
// that only the exports make into the sink (sink/host_callback.h). Included
// by the exports and tests; every other room includes sink/message_sink.h
// instead.
#pragma once

#include "sink/host_callback.h"
#include "sink/message_sink.h"
#include "kelvaplus.h"
