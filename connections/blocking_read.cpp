// The blocking read: starts the port's reader thread at its first call, then
// waits until count values are stored or the port has closed or failed:
// looking again and again for a short while, then sleeping in the kernel
// (socket_handover.cpp) until the bytes or the reader wake it, at most
// kReadSleepLimitMs at a time.
#include "connections/blocking_read.h"

#include <math.h>
#include <string.h>

#include "sink/message_sink.h"
#include "connections/absence_watch.h"
#include "state/peer_table.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"
#include "connections/socket_handover.h"
#include "connections/stream_end.h"

int32_t firstReadCapacity(double time, double ownTimeStep, int32_t count) {
    double steps = ownTimeStep > 0.0 ? time / ownTimeStep : 1.0;
    if (!(steps >= 1.0)) steps = 1.0;  // also catches NaN
    double need = (floor(fmin(steps, 1e12)) + 1.0) * static_cast<double>(count);
    double cap = count > kFirstSizingCap ? static_cast<double>(count) : static_cast<double>(kFirstSizingCap);
    return static_cast<int32_t>(fmin(need, cap));
}

// Out of line: only a port's first read launches, and inlined it would
// widen every read's frame.
__attribute__((noinline)) static void launchReader(SlotIndex slot, double time, int32_t count) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    buffer->id = slot;
    int32_t need = firstReadCapacity(time, peerRecords[slot].ownTimeStep, count);
    if (need > buffer->capacity) resizeBuffer(buffer, need);
    lockInit(&buffer->lock);
    buffer->lockReady = true;
    // Without them the read sleeps a millisecond at a time and the reader
    // never leaves the socket: slower, never wrong. A reader parks only
    // where the absence watch runs, which wakes it once the host stays away.
    buffer->signalReady = signalInit(&buffer->stored);
    buffer->alarmReady = absenceWatchReady() && alarmInit(&buffer->readerAlarm);
    if (!threadStart(&buffer->thread, KELVA_COM_START_THREAD, reinterpret_cast<void*>(static_cast<intptr_t>(slot)))) {
        sinkPrintf("Thread failed to launch for id: %d", slot);
        buffer->readerMissing = true;
    }
    buffer->started = true;
}

enum { kNoDataWarningSeconds = 10 };

static void warnNoData(SlotIndex slot) {
    sinkPrintf(
        "WARNING: Kelva Plus has been unable to communicate with another process on port %d for over 10 seconds. "
        "This may indicate that the other case has crashed. Kelva Plus will keep trying.",
        peerRecords[slot].port);
}

// How long a read looks again and again, yielding in between, before it
// sleeps: most waits in a coupled loop are a few tens of microseconds, and
// a wake-up from a sleep costs about as much as that where a look is cheap.
// On a single processor looking again cannot help: the bytes come only
// once the read gives the processor to the peer, which sleeping does at
// the least cost.
// Both are set by the process's first read that waits (host thread only),
// out of line: every later read pays one compare for them.
static int64_t spinTicks = -1;
static int64_t warnAfterTicks = 0;

__attribute__((noinline)) static void setReadTimes(void) {
    spinTicks = processorsAvailable() > 1 ? perfFrequency() * netLookAgainMicroseconds() / 1000000 : 0;
    warnAfterTicks = perfFrequency() * kNoDataWarningSeconds;
}

static int32_t waitForValues(SlotIndex slot, double* values, int32_t count) {
    if (spinTicks < 0) setReadTimes();
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    // The monotonic clock, read first when a look has found too little: a
    // change of the calendar neither hastens nor holds back the warning.
    int64_t began = 0, spinUntil = 0;
    bool clockStarted = false;
    bool warned = false;
    // On a single processor, or where no looking again is wanted, the read
    // looks once, then sleeps: a receive that finds nothing only delays the
    // peer, and the sleep receives what wakes it.
    int32_t receiveMs = spinTicks > 0 ? 0 : kNoReceive;
    handoverPause(kReadStarts, slot);
    for (;;) {
        if (buffer->failed) {
            handoverPause(kReadEnds, slot);
            return -1;
        }
        int32_t result = 0;
        // With the reader parked the host looks, and takes what has arrived,
        // alone with the buffer; else the lock meets the reader's store.
        HostLook look = hostLooks(slot, values, count, receiveMs, &result);
        if (look == kReaderHoldsSocket) {
            lockBuffer(buffer);
            if (takeStoredValues(slot, buffer, values, count, &result)) look = kHostLookEnds;
            unlockBuffer(buffer);
        }
        bool ends = look == kHostLookEnds;
        if (!ends) {
            handoverPause(kReadLooked, slot);
            int64_t now = perfCounter();
            if (!clockStarted) {
                clockStarted = true;
                began = now;
                spinUntil = began + spinTicks;
            }
            // Only a look of the spell of looking again and again receives
            // without sleeping.
            receiveMs = now < spinUntil ? 0 : kNoReceive;
            if (receiveMs == 0) {
                // Looked at again at once when something came, else after a yield.
                if (look != kHostLookReceived) sleepMs(0);
                continue;
            }
            // The warning's clock is the one read before each sleep; each
            // sleep is short enough that the warning comes at its moment.
            if (!warned && now - began > warnAfterTicks) {
                warned = true;
                warnNoData(slot);
            }
            ends = sleepForValues(buffer, slot, values, count, &result);
        }
        if (ends) {
            if (warned) MessageSink("Connection restored.");
            handoverPause(kReadEnds, slot);
            return result;
        }
    }
}

// The end-of-run read: zeros and 1.
static int32_t endOfRunZeros(double* values, int32_t count) {
    for (int32_t i = 0; i < count; ++i) values[i] = 0.0;
    return 1;
}

// The lines of a refused count, out of line: the read that goes on makes
// only the compares.
__attribute__((noinline)) static int32_t refuseCount(int32_t port, int32_t count) {
    if (count < 0) {
        sinkPrintf("kelva_com_read_c: refused a count of %d on port %d; nothing was read.", count, port);
    } else {
        sinkPrintf(
            "kelva_com_read_c: a count of %d on port %d needs more memory than this process can address (at "
            "most %d values); nothing was read.",
            count, port, kMaxBufferValues);
    }
    return -1;
}

__attribute__((noinline)) static int32_t readFailedLine(int32_t port, SlotIndex slot, int32_t result) {
    sinkPrintf(
        "An error occurred while reading from port %d (Thread ID %d)! This may be caused by a case crashing, or "
        "cases having mis-matched run durations. Please check the thread error file for more information.",
        port, slot);
    return result;
}

int32_t readPort(int32_t port, double* values, int32_t count, double time, double endTime) {
    // No coupling, or no connection on the port: no reader thread to start
    // and no peer that failed.
    if (!couplingStartedFor("kelva_com_read_c", port)) return -1;
    if (count < 0 || count > kMaxBufferValues) return refuseCount(port, count);
    SlotIndex slot = recordedSlotFor("kelva_com_read_c", port, "read");
    if (slot == -1) return -1;
    // The end of the run gives zeros whether or not the port has a
    // connection: the run is over either way.
    bool endOfRun = time > 0.0 && endTime - time <= 1e-6;
    if (endOfRun && peerRecords[slot].socket == kNoSocket) return endOfRunZeros(values, count);
    if (!recordConnectedFor("kelva_com_read_c", slot)) return -1;
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    if (!buffer->started) launchReader(slot, time, count);
    if (endOfRun) return endOfRunZeros(values, count);
    if (buffer->readerMissing) {
        // No thread will ever store values or close this port: waiting would never end.
        sinkPrintf("kelva_com_read_c: port %d has no reader thread (it could not be started); nothing was read.", port);
        return -1;
    }
    // Only the host's thread writes these two: a plain add and plain
    // stores, no locked round and no fence. They are hints for the reader
    // and the absence watch (whether the host still reads the port, so the
    // parked reader stays parked), never what decides who receives: that is
    // the swap on receiver alone (hostLooks, afterAlarm). A look of the
    // reader or the watch that sees them late costs at most a reader that
    // keeps the socket or takes it back during a read; the read's later
    // looks then meet it under the buffer lock, as whenever it receives.
    buffer->readsBegun.store(buffer->readsBegun.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    buffer->hostWaiting.store(true, std::memory_order_release);
    int32_t result = waitForValues(slot, values, count);
    buffer->hostWaiting.store(false, std::memory_order_release);
    if (result > 0) return result;
    if (result == 0) reportStreamEnd(slot);
    if (result < 0) return readFailedLine(port, slot, result);
    return result;
}
