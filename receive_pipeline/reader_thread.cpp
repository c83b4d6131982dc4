// The reader thread: drains a port's socket into its receive buffer, whole
// doubles as they arrive, at most 256 per receive, and recognises the
// closing and run-count messages on the way in.
#include "receive_pipeline/reader_thread.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host_interface/message_sink.h"
#include "host_interface/trace_events.h"
#include "peer_connections/peer_table.h"
#include "receive_pipeline/receive_buffer.h"
#include "receive_pipeline/stream_end.h"
#include "wire/socket_messages.h"

int32_t NrunMax = 1;

bool runCountFromValue(double value, int32_t* count) {
    if (isnan(value)) return false;
    double rounded = trunc(value + 0.5);
    if (rounded >= 2147483647.0) {
        *count = INT32_MAX;
    } else if (rounded <= -2147483648.0) {
        *count = INT32_MIN;
    } else {
        *count = static_cast<int32_t>(rounded);
    }
    return true;
}

void raiseNrunMax(int32_t count) {
    lockEnter(GlobalLock());
    if (count > NrunMax) NrunMax = count;
    lockLeave(GlobalLock());
}

static int32_t storeHeld(const double* held, int32_t* heldCount, double* out, int32_t stored) {
    for (int32_t i = 0; i < *heldCount; ++i) out[stored++] = held[i];
    *heldCount = 0;
    return stored;
}

int32_t classifyValues(MarkerWindows* w, const double* values, int32_t n, double* out, void (*onRunCount)(int32_t),
                       bool* closingComplete) {
    int32_t stored = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (w->closingHeld == 0 && w->countHeld == 0) {
            // No marker held: the values up to the next marker are data and
            // go to the buffer in one copy.
            int32_t run = i;
            while (run < n && !isMarker(values[run], kRunCountMarker) && !isMarker(values[run], kClosingMarker)) ++run;
            if (run > i) {
                memcpy(&out[stored], &values[i], static_cast<size_t>(run - i) * sizeof(double));
                stored += run - i;
                i = run;
                if (i == n) break;
            }
        }
        double v = values[i];
        if (w->countHeld >= kMarkersPerMessage) {
            // The value after ten run-count markers is the run count itself.
            int32_t count;
            if (runCountFromValue(v, &count)) onRunCount(count);
            w->countHeld = 0;
            continue;
        }
        if (isMarker(v, kRunCountMarker)) {
            stored = storeHeld(w->closing, &w->closingHeld, out, stored);
            w->count[w->countHeld++] = v;
        } else if (isMarker(v, kClosingMarker)) {
            stored = storeHeld(w->count, &w->countHeld, out, stored);
            // Past the room of the window the message is long complete; a
            // longer run of markers is kept as data so that nothing is lost.
            if (w->closingHeld == kWindowRoom) stored = storeHeld(w->closing, &w->closingHeld, out, stored);
            w->closing[w->closingHeld++] = v;
        } else {
            stored = storeHeld(w->closing, &w->closingHeld, out, stored);
            stored = storeHeld(w->count, &w->countHeld, out, stored);
            // Copied as bytes: on 32-bit x86 a double copy may go through the
            // x87 unit, which turns a signalling NaN into a quiet one.
            memcpy(&out[stored++], &values[i], sizeof(double));
        }
        if (w->closingHeld >= kMarkersPerMessage) *closingComplete = true;
    }
    return stored;
}

// Makes room for need values: compact when much has been read, then double.
// False only where the process may not end and no room could be had.
static bool makeRoom(ReceiveBuffer* buffer, int32_t incoming) {
    if ((buffer->data == nullptr || buffer->capacity < 1) && !resizeBuffer(buffer, incoming > 0 ? incoming : 1))
        return false;
    if (static_cast<int64_t>(buffer->writePos) + incoming <= buffer->capacity) return true;
    if (buffer->readPos > 1000) compactBuffer(buffer);
    return growBuffer(buffer, static_cast<int64_t>(buffer->writePos) + incoming);
}

// The host may be asleep in a read of the port waiting for this thread.
static void wakeSleepingHost(ReceiveBuffer* buffer) {
    if (buffer->hostSleeping.load()) signalRaise(&buffer->stored);
}

// Stores one receive's result: whole values are classified and stored, the
// end of the stream or a failure ends the port. Called by whichever thread
// holds the socket. Returns true when no further values will arrive.
static bool takeReceived(SlotIndex slot, ReceiveBuffer* buffer, const double* received, int32_t r) {
    TraceSpan traced = traceReceive(peerRecords[slot].port, r);
    if (r < 0) {
        // The cause is read before the first line goes out: opening the
        // error file sets the thread's last error on Windows, where the
        // socket error and the system error are one value.
        const char* cause = socketErrorText("In KELVA_COM_START_THREAD, Recieving");
        buffer->failed = true;
        writeThreadErrorf(buffer, "** In thread KELVA_COM_START_THREAD, Error returned from receiveFloatArray for id: %d",
                          slot);
        writeThreadError(buffer, cause);
        buffer->closed = true;
        wakeSleepingHost(buffer);
        return true;
    }
    if (r == 0) {
        noteStreamEnded(buffer);
        buffer->closed = true;
        wakeSleepingHost(buffer);
        return true;
    }
    int32_t n = r / 8;
    bool closingComplete = false;
    lockBuffer(buffer);
    if (!makeRoom(buffer, n + buffer->windows->closingHeld + buffer->windows->countHeld)) {
        // The line is in the error file; the host's read then fails the port.
        buffer->failed = true;
        buffer->closed = true;
        unlockBuffer(buffer);
        wakeSleepingHost(buffer);
        return true;
    }
    int32_t stored = classifyValues(buffer->windows, received, n, buffer->data + buffer->writePos, raiseNrunMax,
                                    &closingComplete);
    buffer->writePos += stored;
    if (closingComplete) {
        buffer->streamEnd = kClosingMessageCame;
        buffer->closed = true;
    }
    unlockBuffer(buffer);
    wakeSleepingHost(buffer);
    return closingComplete;
}

void setReaderAlarm(ReceiveBuffer* buffer, int32_t ms) {
    buffer->alarmSetAt.store(perfCounter(), std::memory_order_relaxed);
    alarmSet(&buffer->readerAlarm, ms);
}

void wakeParkedReader(SlotIndex slot) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    if (buffer->alarmReady) setReaderAlarm(buffer, 0);
}

void hostLeftRead(ReceiveBuffer* buffer) {
    if (!buffer->alarmReady || buffer->receiver.load() == kReaderReceives) return;
    if (buffer->closed) return;  // the receive that closed it has woken the reader
    static const int64_t halfAbsence = perfFrequency() * kHostAbsenceMs / 2000;
    if (perfCounter() - buffer->alarmSetAt.load(std::memory_order_relaxed) >= halfAbsence)
        setReaderAlarm(buffer, kHostAbsenceMs);
}

int32_t receiveWhileHostWaits(SlotIndex slot) {
    int32_t stored = receiveWhileHostWaitsUpTo(slot, 0);
    return stored > 0 ? stored : 0;
}

int32_t receiveWhileHostWaitsUpTo(SlotIndex slot, int32_t timeoutMs) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    int32_t parked = kReaderParked;
    if (!buffer->receiver.compare_exchange_strong(parked, kHostReceives, std::memory_order_acquire)) return -1;
    int32_t stored = 0;
    // Nobody else takes bytes off the socket while the host holds it: the
    // reader stays parked while the host is inside a read.
    if (!buffer->closed) {
        double received[kMaxArrayValues];
        int32_t r = receiveWaitingValuesWithin(slot, received, timeoutMs);
        if (r != kNothingWaiting) {
            // The parked reader ends once the port has: wake it to see that.
            if (takeReceived(slot, buffer, received, r) && buffer->alarmReady) setReaderAlarm(buffer, 0);
            stored = r > 0 ? r / 8 : 0;
        }
    }
    buffer->receiver.store(kReaderParked, std::memory_order_release);
    return stored;
}

// Whether the host has read the port since the reader last looked, or is
// reading it now: then the host will take the next bytes itself.
static bool hostKeepsReading(ReceiveBuffer* buffer, uint32_t* readsSeen) {
    uint32_t reads = buffer->readsBegun.load();
    bool reading = buffer->hostWaiting.load() || reads != *readsSeen;
    *readsSeen = reads;
    return reading;
}

// Leaves the socket to the reading host and sleeps until the alarm.
static void park(ReceiveBuffer* buffer) {
    buffer->receiver.store(kReaderParked);
    setReaderAlarm(buffer, kHostAbsenceMs);
    wakeSleepingHost(buffer);
}

// The alarm of a parked reader went off: unless the host is inside a read
// of the port (its leaving sets the alarm again), take the socket back.
// False when the port has closed and the thread ends.
static bool afterAlarm(SlotIndex slot, ReceiveBuffer* buffer, uint32_t* readsSeen) {
    for (;;) {
        if (buffer->closed) {
            // The shutdown's drain waits without a limit.
            netEndReceiveLimit(peerRecords[slot].socket);
            return false;
        }
        if (buffer->hostWaiting.load()) return true;
        int32_t parked = kReaderParked;
        if (buffer->receiver.compare_exchange_strong(parked, kReaderReceives)) {
            // The reader's own receive waits without a limit. Reads before
            // now are no sign that the host is still reading.
            netEndReceiveLimit(peerRecords[slot].socket);
            *readsSeen = buffer->readsBegun.load();
            return true;
        }
        // The host is in one no-wait receive outside a read (the run-count
        // catch-up); it is over in a moment.
        sleepMs(0);
    }
}

uint32_t KELVA_COM_START_THREAD(void* slotArgument) {
    SlotIndex slot = static_cast<SlotIndex>(reinterpret_cast<intptr_t>(slotArgument));
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    double received[kMaxArrayValues];
    uint32_t readsSeen = buffer->readsBegun.load();
    for (;;) {
        if (buffer->receiver.load() != kReaderReceives) {
            // Parked: a thread woken by every arrival costs a wake-up per
            // array, which in a tight coupled loop is most of a step. The
            // host takes the bytes while it reads; the thread sleeps until
            // the host has stayed away for a while, or the shutdown needs it.
            alarmWait(&buffer->readerAlarm);
            buffer->readerWakes.fetch_add(1, std::memory_order_relaxed);
            if (!afterAlarm(slot, buffer, &readsSeen)) return 0;
            continue;
        }
        int32_t r = receiveFloatArray(slot, received, kMaxArrayValues, kDrainingMode);
        if (takeReceived(slot, buffer, received, r)) return 0;
        if (buffer->alarmReady && hostKeepsReading(buffer, &readsSeen)) park(buffer);
    }
}
