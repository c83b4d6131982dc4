// The hand-over of a port's socket between its reader thread and the host's
// read: who owns the socket, every move between owners, the look each side
// makes before it sleeps and the wake-ups. The read and the reader both go
// through here; docs/internals.md has the table and why no wake-up is lost.
#pragma once

#include <stdint.h>

#include <atomic>

#include "state/peer_table.h"
#include "state/receive_buffer.h"

// About how long the host may stay away from the port of a parked reader
// before the reader takes the socket back, so that what the peer sends
// meanwhile never waits in the socket for long. The absence watch
// (absence_watch.h) tells it from the count of reads: the host's path
// reads no clock and makes no system call for it.
enum { kHostAbsenceMs = 20 };

// The longest a read sleeps at a time, in the socket or on the signal: a
// wake-up that went missing all the same costs no more than this.
enum { kReadSleepLimitMs = 100 };

// ------------------------------------------------------------ the store --

// Stores one receive's result: whole values are classified and stored, the
// end of the stream or a failure ends the port, and a sleeping host is
// woken. Called by whichever thread owns the socket. True when no further
// values will arrive.
bool takeReceived(SlotIndex slot, ReceiveBuffer* buffer, const double* received, int32_t r);

// Whether a read of count values can end now: they are stored, or the port
// has closed. Takes the buffer lock.
bool readCanEnd(ReceiveBuffer* buffer, int32_t count);

// ------------------------------------------------------- the host's side --

// Whether a read of count values can end on what is stored: then takes
// them into values (*result count), or the port has closed (*result 0, or
// -1 with its line after a failure). The caller holds the buffer lock, or
// owns the socket (hostLooks).
bool takeStoredValues(SlotIndex slot, ReceiveBuffer* buffer, double* values, int32_t count, int32_t* result);

// Adds one to a counter that only the socket's owner writes.
void countCall(std::atomic<uint32_t>* counter);

// What the host's look while it owns the socket came to.
enum HostLook : int32_t {
    kHostLookEnds,       // the read ends: *result is set
    kHostLookTooLittle,  // too little stored, nothing received
    kHostLookReceived,   // too little stored, though something was received
    kReaderHoldsSocket,  // the reader receives: nothing was looked at
};

// The host's own path: takes the socket from the parked reader, looks at
// the buffer (takeStoredValues) and, when that finds too little, receives
// (receiveMs kNoReceive: not; 0: what is waiting, never blocking; more: up
// to that long for the first bytes) and looks again. With nothing unread
// and no marker held, count values that arrive whole and hold no marker go
// straight into values: no store, no lock.
enum { kNoReceive = -1 };
HostLook hostLooks(SlotIndex slot, double* values, int32_t count, int32_t receiveMs, int32_t* result);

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
// something is waiting on the socket; when count is 0 or more, only after
// a look, made once the socket is the host's, found fewer than count values
// stored and the port open (then 0 at once). -1 when the reader holds the
// socket.
int32_t receiveWhileHostWaitsUpTo(SlotIndex slot, int32_t timeoutMs, int32_t count = -1);

// Sleeps until something may have changed for a read of count values, at
// most kReadSleepLimitMs: in the socket while the reader is parked (through
// hostLooks: true when the read ends, with *result), on the signal while
// the reader holds the socket. Never sleeps when a look made after the
// socket was taken, or after the sleep was announced, finds the read can
// end. Counts a sleep that ran to its limit while the values were stored
// (buffer->lateWakes).
bool sleepForValues(ReceiveBuffer* buffer, SlotIndex slot, double* values, int32_t count, int32_t* result);

// ----------------------------------------------------- the reader's side --

// Makes the parked reader's alarm go off at once: it wakes and takes the
// socket back, or ends when the port has closed. A reader that is not
// parked finds the wake-up when it next parks, and looks again.
void wakeReader(ReceiveBuffer* buffer);

// Whether the host has read the port since the reader last looked, or is
// reading it now: then the host will take the next bytes itself.
bool hostKeepsReading(ReceiveBuffer* buffer, uint32_t* readsSeen);

// Leaves the socket to the reading host and joins the absence watch, which
// wakes the reader once the host stays away. False, and the reader keeps
// the socket, when no watch runs.
bool park(SlotIndex slot, ReceiveBuffer* buffer);

// The alarm of a parked reader went off: unless the host is inside a read
// of the port (the watch then looks again later), take the socket back and
// leave the watch. False when the port has closed and the thread ends.
bool afterAlarm(SlotIndex slot, ReceiveBuffer* buffer, uint32_t* readsSeen);

// ------------------------------------------------------- pause points --

// The places on both paths where the other side's move matters. A test
// build holds a thread there through the pause hook; with no hook set a
// point costs one load.
enum HandoverPoint : int32_t {
    kReadStarts,      // the read begins waiting
    kReadLooked,      // a look at the buffer found too little
    kReadWillSleep,   // the read goes to sleep (looking again and again is over)
    kReadTookSocket,  // the host owns the socket, before its look
    kReadAnnounced,   // the host announced its sleep on the signal, before its look
    kReadEnds,        // the read has its result
    kReaderStarts,    // the reader thread begins
    kReaderStored,    // the reader stored values
    kReaderParks,     // the reader left the socket to the host
    kReaderTookBack,  // the parked reader took the socket back
    kReaderEnds,      // the reader saw the end of the stream
    kReaderFailed,    // the reader's receive failed
    kWatchWakes,      // the absence watch is about to wake a parked reader the host did not read (watch lock held)
    kHandoverPoints
};
typedef void (*HandoverPauseHook)(HandoverPoint point, SlotIndex slot);
void setHandoverPauseHook(HandoverPauseHook hook);
// Inline: a read passes at least two points, and with no hook a point is
// the one load and its branch, not a call.
extern std::atomic<HandoverPauseHook> handoverPauseHook;
inline void handoverPause(HandoverPoint point, SlotIndex slot) {
    HandoverPauseHook hook = handoverPauseHook.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(point, slot);
}
