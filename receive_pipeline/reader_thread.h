// The reader thread of a port and the marker classification that keeps the
// closing and run-count messages out of the stored values.
#pragma once

#include <stdint.h>

#include "peer_connections/peer_table.h"
#include "receive_pipeline/receive_buffer.h"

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

// How long the host may stay away from the port of a parked reader before
// the reader takes the socket back, so that what the peer sends meanwhile
// never waits in the socket for long. Each read that ends pushes this moment
// away (at most one system call per half period, and no wake-up at all).
enum { kHostAbsenceMs = 20 };

// Sets the parked reader's alarm to go off after ms (0: at once).
void setReaderAlarm(ReceiveBuffer* buffer, int32_t ms);

// Called when a read of the port ends: pushes the parked reader's alarm
// away while the host keeps reading, or ends the reader of a closed port.
void hostLeftRead(ReceiveBuffer* buffer);

// Wakes the port's parked reader at once: it takes the socket back (or
// ends, when the port has closed). For the shutdown, which needs the reader
// to receive until the peer's closing message.
void wakeParkedReader(SlotIndex slot);

// Called by the host while it waits for values: when the port's reader is
// parked, takes what is waiting on the socket (never blocking) and stores it
// as the reader would. Returns the number of values received, 0 when
// nothing was waiting or the reader holds the socket.
int32_t receiveWhileHostWaits(SlotIndex slot);

// The same, but first sleeps up to timeoutMs (negative: no limit) until
// something is waiting on the socket. -1 when the reader holds the socket.
int32_t receiveWhileHostWaitsUpTo(SlotIndex slot, int32_t timeoutMs);

// The reader thread routine; its argument is the slot index.
uint32_t KELVA_COM_START_THREAD(void* slotArgument);
