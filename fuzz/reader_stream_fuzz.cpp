// Fuzz target: the byte stream into a port's reader thread. The input is
// the peer's bytes in chunks (a length byte, then the chunk); each chunk goes
// through a real loopback connection and is taken by the reader before the
// next is sent, so values and markers arrive split wherever the input says.
// At the end the peer half-closes. What the reader stored, the run counts it
// passed on and its end are compared with a small model of the
// classification written here from the rules, not from the library.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "exports/exports.h"
#include "state/peer_table.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"

namespace {

const SlotIndex kSlot = 0;

bool near(double v, double marker) { return fabs(v - marker) < 0.001; }

// A run count as the rules give it: value + 0.5 truncated toward zero; the
// library keeps it in 32 bits (clamped) and skips a NaN.
bool countOf(double v, int32_t* count) {
    if (isnan(v)) return false;
    double t = trunc(v + 0.5);
    *count = t >= 2147483647.0 ? INT32_MAX : t <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(t);
    return true;
}

struct Model {
    std::vector<uint64_t> stored;       // bit patterns stored, in order
    std::vector<size_t> storedAfter;    // stored.size() after value i
    std::vector<int32_t> largestAfter;  // the largest run count after value i
    long closingAt = -1;                // index of the value that completed the closing message
};

Model classify(const std::vector<uint64_t>& bits) {
    Model m;
    std::vector<uint64_t> closing, count;
    int32_t largest = INT32_MIN;
    auto flush = [&](std::vector<uint64_t>& held) {
        m.stored.insert(m.stored.end(), held.begin(), held.end());
        held.clear();
    };
    for (size_t i = 0; i < bits.size(); ++i) {
        double v;
        memcpy(&v, &bits[i], 8);
        if (count.size() == 10) {
            int32_t c;
            if (countOf(v, &c) && c > largest) largest = c;
            count.clear();
        } else if (near(v, -200000.0)) {
            flush(closing);
            count.push_back(bits[i]);
        } else if (near(v, -100000.0)) {
            flush(count);
            closing.push_back(bits[i]);
        } else {
            flush(closing);
            flush(count);
            m.stored.push_back(bits[i]);
        }
        if (closing.size() >= 10 && m.closingAt < 0) m.closingAt = static_cast<long>(i);
        m.storedAfter.push_back(m.stored.size());
        m.largestAfter.push_back(largest);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    forEachChunk(data, size,
                 [&](const uint8_t* chunk, size_t len) { stream.insert(stream.end(), chunk, chunk + len); });
    std::vector<uint64_t> bits(stream.size() / 8);
    if (!bits.empty()) memcpy(bits.data(), stream.data(), bits.size() * 8);
    Model model = classify(bits);

    FuzzPair pair = openFuzzPair();
    peerRecords[kSlot].socket = pair.theirs;
    lockEnter(GlobalLock());
    NrunMax = INT32_MIN;
    lockLeave(GlobalLock());
    // What the first read of a port does: number the buffer, give it its
    // lock, start the reader.
    ReceiveBuffer* buffer = &receiveBuffers[kSlot];
    buffer->id = kSlot;
    lockInit(&buffer->lock);
    buffer->lockReady = true;
    FUZZ_CHECK(
        threadStart(&buffer->thread, KELVA_COM_START_THREAD, reinterpret_cast<void*>(static_cast<intptr_t>(kSlot))),
        "reader thread");
    buffer->started = true;

    forEachChunk(data, size, [&](const uint8_t* chunk, size_t len) {
        sendChunk(pair, chunk, len, 1000, [&] { return !buffer->closed; });
    });
    netShutdownSend(pair.ours);
    FUZZ_CHECK(threadWait(&buffer->thread, 10000), "the reader did not end within 10 s of the end of the stream");

    FUZZ_CHECK(buffer->closed && !buffer->failed, "closed %d failed %d", static_cast<int>(buffer->closed.load()),
               static_cast<int>(buffer->failed.load()));
    size_t n = static_cast<size_t>(buffer->writePos - buffer->readPos);
    FUZZ_CHECK(buffer->readPos == 0 && buffer->writePos <= buffer->capacity, "positions %d %d of %d", buffer->readPos,
               buffer->writePos, buffer->capacity);
    FUZZ_CHECK(n <= model.stored.size(), "stored %zu values, the model %zu", n, model.stored.size());
    FUZZ_CHECK(n == 0 || memcmp(buffer->data, model.stored.data(), n * 8) == 0,
               "the stored values differ from the model");
    lockEnter(GlobalLock());
    int32_t largest = NrunMax;
    lockLeave(GlobalLock());
    // Without a closing message the reader takes every whole value; with
    // one it ends after the receive that completed it, which held at most
    // 256 values, and whatever that receive held after the message was
    // classified too.
    bool matched = false;
    size_t from = model.closingAt < 0 ? bits.size() : static_cast<size_t>(model.closingAt) + 1;
    size_t to = model.closingAt < 0 ? bits.size() : from + 255;
    if (to > bits.size()) to = bits.size();
    if (bits.empty()) {
        matched = n == 0 && largest == INT32_MIN;
    } else {
        for (size_t m = from; m <= to && !matched; ++m) {
            matched = model.storedAfter[m - 1] == n && model.largestAfter[m - 1] == largest;
        }
    }
    FUZZ_CHECK(
        matched,
        "%zu values stored and run count %d fit no end of the reader's last receive (%zu values, closing at %ld)", n,
        largest, bits.size(), model.closingAt);

    closeFuzzPair(&pair);
    peerRecords[kSlot].socket = kNoSocket;
    resetReceiveBuffer(buffer);
    return 0;
}
