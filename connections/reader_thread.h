// The reader thread of a port and the marker classification that keeps the
// closing and run-count messages out of the stored values.
#pragma once

#include <stdint.h>

#include "state/peer_table.h"
#include "state/receive_buffer.h"
// The hand-over of the socket, which callers of the reader use too.
#include "connections/socket_handover.h"

// The largest run count seen in this process; 1 at load, never lowered.
// Every access holds the GlobalLock.
extern int32_t NrunMax;

// Classifies n received values in order. Values to store are written to out
// (room for n plus the held markers) and their number returned; every run
// count is handed to onRunCount; *closingComplete is set when the closing
// message completed within these values.
int32_t classifyValues(MarkerWindows* windows, const double* values, int32_t n, double* out,
                       void (*onRunCount)(int32_t), bool* closingComplete);

// A received run count as an integer: value + 0.5 truncated toward zero,
// clamped to the 32-bit range; false for NaN, which carries no count.
bool runCountFromValue(double value, int32_t* count);

// Raises NrunMax to count under the GlobalLock.
void raiseNrunMax(int32_t count);

// The reader thread routine; its argument is the slot index.
uint32_t KELVA_COM_START_THREAD(void* slotArgument);
