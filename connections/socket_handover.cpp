// The hand-over of a port's socket between the reader thread and the host's
// read: the owner moves, the store with its wake-up, and every sleep of the
// read, each begun only after a look that no store can slip past.
#include "connections/socket_handover.h"

#include <string.h>

#include <atomic>

#include "sink/message_sink.h"
#include "sink/trace_events.h"
#include "connections/absence_watch.h"
#include "connections/reader_thread.h"
#include "connections/stream_end.h"
#include "wire/socket_messages.h"

std::atomic<HandoverPauseHook> handoverPauseHook{nullptr};

void setHandoverPauseHook(HandoverPauseHook hook) { handoverPauseHook.store(hook); }

// Whether what the buffer holds ends a read of count values: that many are
// stored, or the port has closed. Under the buffer lock, or by the host
// while it owns the socket.
static bool storedEndsRead(const ReceiveBuffer* buffer, int32_t count) {
    return buffer->writePos - buffer->readPos >= count || buffer->closed;
}

bool readCanEnd(ReceiveBuffer* buffer, int32_t count) {
    lockBuffer(buffer);
    bool canEnd = storedEndsRead(buffer, count);
    unlockBuffer(buffer);
    return canEnd;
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

// The host may be asleep on the signal waiting for this thread. Comes after
// the store or the owner's move it tells of; the host announces its sleep
// before its last look, so one of the two always sees the other.
static void wakeSleepingHost(ReceiveBuffer* buffer) {
    if (buffer->hostSleeping.load()) signalRaise(&buffer->stored);
}

// locked: whether to take the buffer lock. The reader always does; the host
// on its own path (hostLooks) does not: it owns the socket, the parked
// reader touches nothing of the buffer until its swap takes the socket
// back, which the host's release of the socket orders after this store,
// and every other user of the buffer (the read, the run-count agreement,
// the shutdown) runs on the host's own thread.
static bool storeReceived(SlotIndex slot, ReceiveBuffer* buffer, const double* received, int32_t r, bool locked) {
    if (r < 0) {
        // The cause is read before the first line goes out: opening the
        // error file sets the thread's last error on Windows, where the
        // socket error and the system error are one value.
        const char* cause = socketErrorText("In KELVA_COM_START_THREAD, Recieving");
        buffer->failed = true;
        writeThreadErrorf(
            buffer, "** In thread KELVA_COM_START_THREAD, Error returned from receiveFloatArray for id: %d", slot);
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
    if (locked) lockBuffer(buffer);
    if (!makeRoom(buffer, n + buffer->windows->closingHeld + buffer->windows->countHeld)) {
        // The line is in the error file; the host's read then fails the port.
        buffer->failed = true;
        buffer->closed = true;
        if (locked) unlockBuffer(buffer);
        wakeSleepingHost(buffer);
        return true;
    }
    int32_t stored =
        classifyValues(buffer->windows, received, n, buffer->data + buffer->writePos, raiseNrunMax, &closingComplete);
    buffer->writePos += stored;
    if (stored > 0) countCall(&buffer->valueCopies);
    if (closingComplete) {
        buffer->streamEnd = kClosingMessageCame;
        buffer->closed = true;
    }
    if (locked) unlockBuffer(buffer);
    wakeSleepingHost(buffer);
    return closingComplete;
}

bool takeReceived(SlotIndex slot, ReceiveBuffer* buffer, const double* received, int32_t r) {
    TraceSpan traced = traceReceive(peerRecords[slot].port, r);
    return storeReceived(slot, buffer, received, r, true);
}

// Out of line: the look that ends a read is made every step, this line
// once in a run.
__attribute__((noinline)) static void readAfterShutdownLine(SlotIndex slot) {
    sinkPrintf(
        "Attempting a read on port %d after the socket has shut down. Make sure the runs have the same end "
        "time!",
        peerRecords[slot].port);
}

bool takeStoredValues(SlotIndex slot, ReceiveBuffer* buffer, double* values, int32_t count, int32_t* result) {
    if (buffer->writePos - buffer->readPos >= count) {
        // A count of 0 may come with no array at all: copy nothing then.
        if (count > 0) {
            memcpy(values, buffer->data + buffer->readPos, static_cast<size_t>(count) * sizeof(double));
            countCall(&buffer->valueCopies);
        }
        buffer->readPos += count;
        if (buffer->readPos == buffer->writePos) {
            buffer->readPos = 0;
            buffer->writePos = 0;
        }
        *result = count;
        return true;
    }
    if (!buffer->closed) return false;
    *result = 0;
    if (buffer->failed) {
        readAfterShutdownLine(slot);
        *result = -1;
    }
    return true;
}

// Only the socket's owner counts these: a plain add, no locked round.
void countCall(std::atomic<uint32_t>* counter) {
    counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Whether any of the n values is a marker: the direct read asks it of
// every value it hands on.
static bool holdsMarker(const double* values, int32_t n) { return firstMarker(values, 0, n) < n; }

HostLook hostLooks(SlotIndex slot, double* values, int32_t count, int32_t receiveMs, int32_t* result) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    int32_t parked = kReaderParked;
    if (!buffer->receiver.compare_exchange_strong(parked, kHostReceives, std::memory_order_acquire))
        return kReaderHoldsSocket;
    handoverPause(kReadTookSocket, slot);
    // No lock from here to the release: only the thread that owns the
    // socket stores, and the reader stored all it ever will before it
    // parked (its release of the socket orders those stores before this
    // take). It cannot take the socket back while the host holds it, and
    // the host's own thread is the only one that takes values out. So the
    // host is alone with the buffer, and this look sees every store.
    HostLook look = kHostLookTooLittle;
    // Mostly nothing is stored: then the two compares alone, no call.
    if (storedEndsRead(buffer, count) && takeStoredValues(slot, buffer, values, count, result)) {
        look = kHostLookEnds;
    } else if (receiveMs != kNoReceive) {
        bool nothingUnread =
            buffer->writePos == buffer->readPos && buffer->windows->closingHeld == 0 && buffer->windows->countHeld == 0;
        double received[kMaxArrayValues];
        int32_t r = receiveWaitingValuesWithin(slot, received, receiveMs);
        countCall(&buffer->hostReceiveCalls);
        if (r == kNothingWaiting && receiveMs > 0 && takeStoredValues(slot, buffer, values, count, result)) {
            // Nobody stores while the host holds the socket: this cannot
            // happen, and is counted if it does.
            buffer->lateWakes.fetch_add(1, std::memory_order_relaxed);
            look = kHostLookEnds;
        } else if (r != kNothingWaiting) {
            TraceSpan traced = traceReceive(peerRecords[slot].port, r);
            // The first count values are the read's when nothing came
            // before them and none is a marker: the values past them, and
            // everything of a receive that cannot be handed on so, go
            // through the store and its classification.
            int32_t handed =
                nothingUnread && r >= static_cast<int64_t>(count) * 8 && !holdsMarker(received, count) ? count : 0;
            int32_t rest = handed > 0 ? r - handed * 8 : r;
            if (handed > 0) memcpy(values, received, static_cast<size_t>(handed) * sizeof(double));
            // The parked reader ends once the port has: wake it to see that.
            if ((handed == 0 || rest > 0) && storeReceived(slot, buffer, received + handed, rest, false) &&
                buffer->alarmReady)
                wakeReader(buffer);
            if (handed > 0) {
                countCall(&buffer->directReads);
                countCall(&buffer->valueCopies);
                *result = count;
                look = kHostLookEnds;
            } else {
                // A failure ends the read at its next start, with the
                // lines of a failed read and no other.
                look = !buffer->failed && takeStoredValues(slot, buffer, values, count, result) ? kHostLookEnds
                                                                                                : kHostLookReceived;
            }
        }
    }
    buffer->receiver.store(kReaderParked, std::memory_order_release);
    return look;
}

void wakeReader(ReceiveBuffer* buffer) { alarmSet(&buffer->readerAlarm, 0); }

void wakeParkedReader(SlotIndex slot) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    if (buffer->alarmReady) wakeReader(buffer);
}

int32_t receiveWhileHostWaits(SlotIndex slot) {
    int32_t stored = receiveWhileHostWaitsUpTo(slot, 0);
    return stored > 0 ? stored : 0;
}

int32_t receiveWhileHostWaitsUpTo(SlotIndex slot, int32_t timeoutMs, int32_t count) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    int32_t parked = kReaderParked;
    if (!buffer->receiver.compare_exchange_strong(parked, kHostReceives, std::memory_order_acquire)) return -1;
    handoverPause(kReadTookSocket, slot);
    int32_t stored = 0;
    // Nobody else takes bytes off the socket while the host holds it: the
    // reader stays parked while the host is inside a read. A parked reader
    // stores nothing, so this look sees every store before the sleep: the
    // reader may have stored and parked after the read's last look.
    bool mayWait = timeoutMs != 0 && count >= 0;
    if (!buffer->closed && !(mayWait && readCanEnd(buffer, count))) {
        double received[kMaxArrayValues];
        int32_t r = receiveWaitingValuesWithin(slot, received, timeoutMs);
        countCall(&buffer->hostReceiveCalls);
        if (r != kNothingWaiting) {
            // The parked reader ends once the port has: wake it to see that.
            if (takeReceived(slot, buffer, received, r) && buffer->alarmReady) wakeReader(buffer);
            stored = r > 0 ? r / 8 : 0;
        } else if (mayWait && readCanEnd(buffer, count)) {
            buffer->lateWakes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    buffer->receiver.store(kReaderParked, std::memory_order_release);
    return stored;
}

bool sleepForValues(ReceiveBuffer* buffer, SlotIndex slot, double* values, int32_t count, int32_t* result) {
    handoverPause(kReadWillSleep, slot);
    buffer->hostSleeps.fetch_add(1, std::memory_order_relaxed);
    HostLook look = hostLooks(slot, values, count, kReadSleepLimitMs, result);
    if (look != kReaderHoldsSocket) return look == kHostLookEnds;
    if (!buffer->signalReady) {
        sleepMs(1);
        return false;
    }
    // Announced before the last look, so that a store or a park after the
    // look raises the signal (kept until this wait when raised before it).
    buffer->hostSleeping.store(true);
    handoverPause(kReadAnnounced, slot);
    if (buffer->receiver.load() == kReaderReceives && !readCanEnd(buffer, count)) {
        if (!signalWait(&buffer->stored, kReadSleepLimitMs) && readCanEnd(buffer, count))
            buffer->lateWakes.fetch_add(1, std::memory_order_relaxed);
    }
    buffer->hostSleeping.store(false);
    return false;
}

bool hostKeepsReading(ReceiveBuffer* buffer, uint32_t* readsSeen) {
    uint32_t reads = buffer->readsBegun.load();
    bool reading = buffer->hostWaiting.load() || reads != *readsSeen;
    *readsSeen = reads;
    return reading;
}

bool park(SlotIndex slot, ReceiveBuffer* buffer) {
    // No timer of its own: the watch wakes it once the host stays away. A
    // wake-up that comes before the move below is kept by the alarm, and
    // the reader, looking again, takes the socket back.
    if (!watchParkedReader(slot)) return false;
    buffer->receiver.store(kReaderParked);
    // A host asleep on the signal must take the socket now.
    wakeSleepingHost(buffer);
    return true;
}

bool afterAlarm(SlotIndex slot, ReceiveBuffer* buffer, uint32_t* readsSeen) {
    for (;;) {
        if (buffer->closed) {
            // Out of the watch before the thread ends: the buffer may be
            // reset once it has. The shutdown's drain waits without a limit.
            unwatchReader(slot);
            netEndReceiveLimit(peerRecords[slot].socket);
            return false;
        }
        if (buffer->hostWaiting.load()) return true;
        int32_t parked = kReaderParked;
        if (buffer->receiver.compare_exchange_strong(parked, kReaderReceives)) {
            // The reader's own receive waits without a limit. Reads before
            // now are no sign that the host is still reading.
            unwatchReader(slot);
            netEndReceiveLimit(peerRecords[slot].socket);
            *readsSeen = buffer->readsBegun.load();
            handoverPause(kReaderTookBack, slot);
            return true;
        }
        // The host is in one receive (a catch-up's no-wait one, or a read's
        // bounded one); it is over in a moment.
        sleepMs(0);
    }
}
