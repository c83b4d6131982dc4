// The blocking read: starts the port's reader thread at its first call, then
// waits until count values are stored or the port has closed or failed:
// looking again and again for a short while, then sleeping in the kernel
// until the bytes, the reader or the warning's moment wake it.
#include "receive_pipeline/blocking_read.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include <chrono>

#include "host_interface/message_sink.h"
#include "peer_connections/peer_table.h"
#include "receive_pipeline/reader_thread.h"
#include "receive_pipeline/receive_buffer.h"
#include "receive_pipeline/stream_end.h"

int32_t firstReadCapacity(double time, double ownTimeStep, int32_t count) {
    double steps = ownTimeStep > 0.0 ? time / ownTimeStep : 1.0;
    if (!(steps >= 1.0)) steps = 1.0;  // also catches NaN
    double need = (floor(fmin(steps, 1e12)) + 1.0) * static_cast<double>(count);
    double cap = count > kFirstSizingCap ? static_cast<double>(count) : static_cast<double>(kFirstSizingCap);
    return static_cast<int32_t>(fmin(need, cap));
}

static void launchReader(SlotIndex slot, double time, int32_t count) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    buffer->id = slot;
    int32_t need = firstReadCapacity(time, peerRecords[slot].ownTimeStep, count);
    if (need > buffer->capacity) resizeBuffer(buffer, need);
    lockInit(&buffer->lock);
    buffer->lockReady = true;
    // Without them the read sleeps a millisecond at a time and the reader
    // never leaves the socket: slower, never wrong.
    buffer->signalReady = signalInit(&buffer->stored);
    buffer->alarmReady = alarmInit(&buffer->readerAlarm);
    if (!threadStart(&buffer->thread, KELVA_COM_START_THREAD, reinterpret_cast<void*>(static_cast<intptr_t>(slot)))) {
        sinkPrintf("Thread failed to launch for id: %d", slot);
        buffer->readerMissing = true;
    }
    buffer->started = true;
}

static void warnNoData(SlotIndex slot) {
    sinkPrintf("WARNING: Kelva Plus has been unable to communicate with another process on port %d for over 10 seconds. "
               "This may indicate that the other case has crashed. Kelva Plus will keep trying.",
               peerRecords[slot].port);
}

// Whether the read can end now: count values stored, or the port closed.
static bool readCanEnd(ReceiveBuffer* buffer, int32_t count) {
    lockBuffer(buffer);
    bool canEnd = buffer->writePos - buffer->readPos >= count || buffer->closed;
    unlockBuffer(buffer);
    return canEnd;
}

enum { kFirstSleepMs = 10000 };

// Milliseconds until the warning is due: the calendar clock of the read's
// beginning plus 11 whole seconds, the first moment the clock has advanced
// by more than 10. No limit once the warning has been given.
static int32_t msUntilWarning(time_t began, bool warned) {
    if (warned) return -1;
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t due = (static_cast<int64_t>(began) + 11) * 1000 + 1;
    int64_t ms = due - now;
    if (ms < 1) return 1;
    // A read's first sleep asks for the same limit every time, which a
    // receive can keep on its socket without a call to set it.
    return ms > kFirstSleepMs ? kFirstSleepMs : static_cast<int32_t>(ms);
}

// Sleeps in the kernel until something may have changed for this read, or
// at most timeoutMs: while the reader is parked the host itself holds the
// socket, sleeps until bytes, the end of the stream or a failure are there
// and takes them; while the reader holds the socket, until the reader has
// stored, ended the port or parked.
static void sleepForValues(ReceiveBuffer* buffer, SlotIndex slot, int32_t count, int32_t timeoutMs) {
    buffer->hostSleeps.fetch_add(1, std::memory_order_relaxed);
    if (receiveWhileHostWaitsUpTo(slot, timeoutMs) >= 0) return;
    if (!buffer->signalReady) {
        sleepMs(1);
        return;
    }
    // Announced before the last look, so that a store after the look
    // raises the signal.
    buffer->hostSleeping.store(true);
    if (buffer->receiver.load() == kReaderReceives && !readCanEnd(buffer, count)) signalWait(&buffer->stored, timeoutMs);
    buffer->hostSleeping.store(false);
}

// How long a read looks again and again, yielding in between, before it
// sleeps: most waits in a coupled loop are a few tens of microseconds, and
// a wake-up from a sleep costs about as much as that where a look is cheap.
// On a single processor looking again cannot help: the bytes come only
// once the read gives the processor to the peer, which sleeping does at
// the least cost.
static int64_t spinTicks(void) {
    static const int64_t ticks =
        processorsAvailable() > 1 ? perfFrequency() * netLookAgainMicroseconds() / 1000000 : 0;
    return ticks;
}

static int32_t waitForValues(SlotIndex slot, double* values, int32_t count) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    time_t began = time(nullptr);
    bool warned = false;
    int64_t spinUntil = perfCounter() + spinTicks();
    for (;;) {
        if (buffer->failed) return -1;
        if (!warned && time(nullptr) - began > 10) {
            warned = true;
            warnNoData(slot);
        }
        bool done = false;
        int32_t result = 0;
        lockBuffer(buffer);
        if (buffer->writePos - buffer->readPos >= count) {
            // A count of 0 may come with no array at all: copy nothing then.
            if (count > 0) memcpy(values, buffer->data + buffer->readPos, static_cast<size_t>(count) * sizeof(double));
            buffer->readPos += count;
            if (buffer->readPos == buffer->writePos) {
                buffer->readPos = 0;
                buffer->writePos = 0;
            }
            result = count;
            done = true;
        } else if (buffer->closed) {
            if (buffer->failed) {
                sinkPrintf("Attempting a read on port %d after the socket has shut down. Make sure the runs have the "
                           "same end time!",
                           peerRecords[slot].port);
                result = -1;
            }
            done = true;
        }
        unlockBuffer(buffer);
        if (done) {
            if (warned) MessageSink("Connection restored.");
            hostLeftRead(buffer);
            return result;
        }
        if (perfCounter() < spinUntil) {
            // With the reader parked, what has arrived is taken here, at
            // once, and looked at again.
            if (receiveWhileHostWaits(slot) <= 0) sleepMs(0);
            continue;
        }
        sleepForValues(buffer, slot, count, msUntilWarning(began, warned));
    }
}

int32_t readPort(int32_t port, double* values, int32_t count, double time, double endTime) {
    // No coupling, or no connection on the port: no reader thread to start
    // and no peer that failed.
    if (!couplingStartedFor("kelva_com_read_c", port)) return -1;
    if (count < 0) {
        sinkPrintf("kelva_com_read_c: refused a count of %d on port %d; nothing was read.", count, port);
        return -1;
    }
    if (count > kMaxBufferValues) {
        sinkPrintf("kelva_com_read_c: a count of %d on port %d needs more memory than this process can address (at "
                   "most %d values); nothing was read.",
                   count, port, kMaxBufferValues);
        return -1;
    }
    SlotIndex slot = slotForPort(port);
    if (slot == -1) {
        sinkPrintf("kelva_com_read_c: port %d has no coupling record (ports run from 1 to 99999, at most 1024 in use); "
                   "nothing was read.",
                   port);
        return -1;
    }
    if (!recordConnectedFor("kelva_com_read_c", slot)) return -1;
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    if (!buffer->started) launchReader(slot, time, count);
    if (time > 0.0 && endTime - time <= 1e-6) {
        for (int32_t i = 0; i < count; ++i) values[i] = 0.0;
        return 1;
    }
    if (buffer->readerMissing) {
        // No thread will ever store values or close this port: waiting would never end.
        sinkPrintf("kelva_com_read_c: port %d has no reader thread (it could not be started); nothing was read.", port);
        return -1;
    }
    buffer->readsBegun.fetch_add(1);
    buffer->hostWaiting = true;
    int32_t result = waitForValues(slot, values, count);
    buffer->hostWaiting = false;
    if (result == 0) reportStreamEnd(slot);
    if (result < 0)
        sinkPrintf("An error occurred while reading from port %d (Thread ID %d)! This may be caused by a case crashing, or "
                   "cases having mis-matched run durations. Please check the thread error file for more information.",
                   port, slot);
    return result;
}
