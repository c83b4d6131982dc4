// The receive buffers: their table, initial state, growth, compaction and
// reset.
#include "state/receive_buffer.h"

#include <string.h>

#include "sink/message_sink.h"

void initialiseReceiveBuffer(ReceiveBuffer* buffer) {
    buffer->started = false;
    buffer->closed = false;
    buffer->failed = false;
    buffer->streamEnd = kStreamOpen;
    buffer->endReported = false;
    buffer->drainMatched = 0;
    buffer->id = -1;
    buffer->thread.started = false;
    buffer->lockReady = false;
    buffer->readerMissing = false;
    buffer->writePos = 0;
    buffer->readPos = 0;
    buffer->partialBytes = 0;
    buffer->windows = &markerWindows[buffer - receiveBuffers];
    // Written only when not already clear, so that the load leaves the
    // windows of unused ports untouched.
    if (buffer->windows->closingHeld != 0) buffer->windows->closingHeld = 0;
    if (buffer->windows->countHeld != 0) buffer->windows->countHeld = 0;
    buffer->receiver = kReaderReceives;
    buffer->hostWaiting = false;
    buffer->readsBegun = 0;
    buffer->signalReady = false;
    buffer->alarmReady = false;
    buffer->hostSleeping = false;
    buffer->hostSleeps = 0;
    buffer->readerWakes = 0;
    buffer->lateWakes = 0;
    buffer->hostReceiveCalls = 0;
    buffer->readerReceiveCalls = 0;
    buffer->directReads = 0;
    buffer->lockRounds = 0;
    buffer->valueCopies = 0;
    buffer->errorFile = nullptr;
    lockInit(&buffer->errorFileLock);
    buffer->data = static_cast<double*>(heapAlloc(sizeof(double)));
    if (buffer->data == nullptr) {
        // The first read or the reader thread gives the buffer storage later.
        buffer->capacity = 0;
        MessageSink("**********  ERROR - malloc in ReadThread  returned NULL!");
        return;
    }
    buffer->capacity = 1;
}

// Every buffer is in its initial state from the moment the library is loaded.
static bool initialiseAllBuffers(void) {
    for (int32_t s = 0; s < kMaxPeers; ++s) initialiseReceiveBuffer(&receiveBuffers[s]);
    return true;
}
static const bool buffersInitialised = initialiseAllBuffers();

int32_t valuesThatFit(uint64_t sizeLimit) {
    uint64_t values = sizeLimit / sizeof(double);
    return values < static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(values) : INT32_MAX;
}

const int32_t kMaxBufferValues = valuesThatFit(SIZE_MAX);

int32_t doubledCapacity(int32_t capacity, int64_t need, int32_t most) {
    if (need > most) return -1;
    int64_t grown = capacity > 0 ? capacity : 1;
    while (grown < need) grown *= 2;
    return grown > most ? most : static_cast<int32_t>(grown);
}

static bool cannotGrow(ReceiveBuffer* buffer) {
    writeThreadError(buffer, "**********  ERROR - realloc in resizeBuffer returned NULL!");
    endProcessAfterFailure();
    return false;
}

bool resizeBuffer(ReceiveBuffer* buffer, int32_t n) {
    // A byte size that does not fit would wrap to a small block while the
    // capacity said otherwise: such a size is one no allocation can give.
    if (n < 1 || n > kMaxBufferValues) return cannotGrow(buffer);
    double* grown = static_cast<double*>(heapRealloc(buffer->data, static_cast<size_t>(n) * sizeof(double)));
    if (grown == nullptr) return cannotGrow(buffer);
    buffer->data = grown;
    buffer->capacity = n;
    return true;
}

bool growBuffer(ReceiveBuffer* buffer, int64_t need) {
    if (need <= buffer->capacity) return true;
    int32_t n = doubledCapacity(buffer->capacity, need, kMaxBufferValues);
    if (n < 0) return cannotGrow(buffer);
    return resizeBuffer(buffer, n);
}

void compactBuffer(ReceiveBuffer* buffer) {
    // Only the unread stretch matters; what lies past writePos is free room.
    int32_t unread = buffer->writePos - buffer->readPos;
    if (unread > 0) memmove(buffer->data, buffer->data + buffer->readPos, static_cast<size_t>(unread) * sizeof(double));
    buffer->writePos = unread;
    buffer->readPos = 0;
}

void resetReceiveBuffer(ReceiveBuffer* buffer) {
    lockEnter(&buffer->errorFileLock);
    if (buffer->errorFile != nullptr) {
        fileFlush(buffer->errorFile);
        fileClose(buffer->errorFile);
        buffer->errorFile = nullptr;
    }
    lockLeave(&buffer->errorFileLock);
    heapFree(buffer->data);
    buffer->data = nullptr;
    if (buffer->lockReady) lockDelete(&buffer->lock);
    if (buffer->signalReady) signalDelete(&buffer->stored);
    if (buffer->alarmReady) alarmDelete(&buffer->readerAlarm);
    lockDelete(&buffer->errorFileLock);
    threadRelease(&buffer->thread);
    initialiseReceiveBuffer(buffer);
}

void lockBuffer(ReceiveBuffer* buffer) {
    lockEnter(&buffer->lock);
    // Under the lock: a plain add of the owner's, no further bus round.
    buffer->lockRounds.store(buffer->lockRounds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
void unlockBuffer(ReceiveBuffer* buffer) { lockLeave(&buffer->lock); }
