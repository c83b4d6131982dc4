// The reader thread: drains a port's socket into its receive buffer, whole
// doubles as they arrive, at most 256 per receive, and recognises the
// closing and run-count messages on the way in.
#include "connections/reader_thread.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "sink/message_sink.h"
#include "sink/trace_events.h"
#include "state/peer_table.h"
#include "state/receive_buffer.h"
#include "connections/socket_handover.h"
#include "connections/stream_end.h"
#include "wire/socket_messages.h"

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
            int32_t run = firstMarker(values, i, n);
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

uint32_t KELVA_COM_START_THREAD(void* slotArgument) {
    SlotIndex slot = static_cast<SlotIndex>(reinterpret_cast<intptr_t>(slotArgument));
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    double received[kMaxArrayValues];
    uint32_t readsSeen = buffer->readsBegun.load();
    handoverPause(kReaderStarts, slot);
    for (;;) {
        if (buffer->receiver.load() != kReaderReceives) {
            // Parked: a thread woken by every arrival costs a wake-up per
            // array, which in a tight coupled loop is most of a step. The
            // host takes the bytes while it reads; the thread sleeps until
            // the absence watch finds the host stayed away for a while, the
            // port closed, or the shutdown needs it.
            alarmWait(&buffer->readerAlarm);
            buffer->readerWakes.fetch_add(1, std::memory_order_relaxed);
            if (!afterAlarm(slot, buffer, &readsSeen)) return 0;
            continue;
        }
        int32_t r = receiveFloatArray(slot, received, kMaxArrayValues, kDrainingMode);
        countCall(&buffer->readerReceiveCalls);
        if (takeReceived(slot, buffer, received, r)) {
            handoverPause(r < 0 ? kReaderFailed : kReaderEnds, slot);
            return 0;
        }
        handoverPause(kReaderStored, slot);
        if (buffer->alarmReady && hostKeepsReading(buffer, &readsSeen) && park(slot, buffer))
            handoverPause(kReaderParks, slot);
    }
}
