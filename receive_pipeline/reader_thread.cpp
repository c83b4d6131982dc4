// The reader thread: drains a port's socket into its receive buffer, whole
// doubles as they arrive, at most 256 per receive, and recognises the
// closing and run-count messages on the way in.
#include "receive_pipeline/reader_thread.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host_interface/message_sink.h"
#include "host_interface/trace_events.h"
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
static void makeRoom(ReceiveBuffer* buffer, int32_t incoming) {
    if (buffer->data == nullptr || buffer->capacity < 1) resizeBuffer(buffer, incoming > 0 ? incoming : 1);
    if (static_cast<int64_t>(buffer->writePos) + incoming <= buffer->capacity) return;
    if (buffer->readPos > 1000) compactBuffer(buffer);
    growBuffer(buffer, static_cast<int64_t>(buffer->writePos) + incoming);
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
        return true;
    }
    if (r == 0) {
        noteStreamEnded(buffer);
        buffer->closed = true;
        return true;
    }
    int32_t n = r / 8;
    bool closingComplete = false;
    lockBuffer(buffer);
    makeRoom(buffer, n + buffer->windows->closingHeld + buffer->windows->countHeld);
    int32_t stored = classifyValues(buffer->windows, received, n, buffer->data + buffer->writePos, raiseNrunMax,
                                    &closingComplete);
    buffer->writePos += stored;
    if (closingComplete) {
        buffer->streamEnd = kClosingMessageCame;
        buffer->closed = true;
    }
    unlockBuffer(buffer);
    return closingComplete;
}

int32_t receiveWhileHostWaits(SlotIndex slot) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    int32_t parked = kReaderParked;
    if (!buffer->receiver.compare_exchange_strong(parked, kHostReceives, std::memory_order_acquire)) return 0;
    int32_t stored = 0;
    if (!buffer->closed) {
        double received[kMaxArrayValues];
        int32_t r = receiveFloatArray(slot, received, kMaxArrayValues, drainingNowMode);
        if (r != kNothingWaiting) {
            takeReceived(slot, buffer, received, r);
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

uint32_t KELVA_COM_START_THREAD(void* slotArgument) {
    SlotIndex slot = static_cast<SlotIndex>(reinterpret_cast<intptr_t>(slotArgument));
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    double received[kMaxArrayValues];
    uint32_t readsSeen = buffer->readsBegun.load();
    for (;;) {
        if (buffer->receiver.load(std::memory_order_acquire) != kReaderReceives) {
            // Parked: a thread woken by every arrival costs a wake-up per
            // array, which in a tight coupled loop is most of a step. The
            // host takes the bytes while it reads; once it has stopped
            // reading this port for a park period, the reader takes the
            // socket back so that nothing waits in it for long.
            sleepMs(kParkMs);
            if (buffer->closed) return 0;
            if (hostKeepsReading(buffer, &readsSeen)) continue;
            int32_t parked = kReaderParked;
            buffer->receiver.compare_exchange_strong(parked, kReaderReceives, std::memory_order_acq_rel);
            continue;
        }
        int32_t r = receiveFloatArray(slot, received, kMaxArrayValues, drainingMode);
        if (takeReceived(slot, buffer, received, r)) return 0;
        if (hostKeepsReading(buffer, &readsSeen)) buffer->receiver.store(kReaderParked, std::memory_order_release);
    }
}
