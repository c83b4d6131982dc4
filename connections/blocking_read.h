// The blocking read: the host's per-step read of a port's values.
#pragma once

#include <stdint.h>

// count values taken; 1 end of the run (zeros); 0 the port has closed with
// fewer than count values left; -1 the port's receive failed, or the port
// cannot be read at all (reported).
int32_t readPort(int32_t port, double* values, int32_t count, double time, double endTime);

// The first read's buffer size: r + 1 arrays of count values, r the time
// steps already elapsed (at least 1), capped because the reader grows the
// buffer on demand anyway.
int32_t firstReadCapacity(double time, double ownTimeStep, int32_t count);

enum { kFirstSizingCap = 1 << 20 };  // doubles: 8 MiB
