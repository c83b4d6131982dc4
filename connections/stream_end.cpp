// How a port's stream ended, and the one line for a stream that ended
// without the peer's closing message: the reader notes the end, the host's
// own calls (a read that returns 0, a fetch, the shutdown) report it.
#include "connections/stream_end.h"

#include "connection_map/connection_map.h"
#include "sink/message_sink.h"

void noteStreamEnded(ReceiveBuffer* buffer) {
    // One exchange decides, against the host's mark of its own shutdown,
    // which came first.
    int32_t open = kStreamOpen;
    if (buffer->streamEnd.compare_exchange_strong(open, kEndedUnannounced)) return;
    int32_t begun = kShutdownBegun;
    buffer->streamEnd.compare_exchange_strong(begun, kEndedDuringShutdown);
}

// The remote computer of the port as the map names it.
static const char* remoteNameOf(int32_t port) {
    for (int32_t i = 0; i < connectionMap.numips; ++i) {
        if (connectionMap.ports[i] == port) return connectionMap.names[i];
    }
    return "the other computer";
}

void reportStreamEnd(SlotIndex slot) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    if (buffer->endReported || buffer->streamEnd.load() != kEndedUnannounced) return;
    buffer->endReported = true;
    int32_t port = peerRecords[slot].port;
    sinkPrintf(
        "The connection on port %d ended without the closing message of the case on %s: that case may have "
        "stopped abnormally.",
        port, remoteNameOf(port));
}

void beginPortShutdown(SlotIndex slot) {
    int32_t open = kStreamOpen;
    receiveBuffers[slot].streamEnd.compare_exchange_strong(open, kShutdownBegun);
    reportStreamEnd(slot);
}

void noteFetchReceive(SlotIndex slot, const double* values, int32_t r, int32_t count) {
    if (r < 0 || count <= 0 || static_cast<int64_t>(r) >= static_cast<int64_t>(count) * 8) return;
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    // Only whole values were kept: the closing message needs 80 bytes of them.
    if (matchClosingMessage(0, values, (r / 8) * 8) == kClosingMessageBytes) {
        buffer->streamEnd = kClosingMessageCame;
        return;
    }
    noteStreamEnded(buffer);
    reportStreamEnd(slot);
}

void noteDrainReceive(SlotIndex slot, const void* bytes, int32_t r) {
    ReceiveBuffer* buffer = &receiveBuffers[slot];
    // A reader thread has told how the stream ended; without one the drain
    // is the first to see the port's bytes and its end, and when that came
    // cannot be told: the bytes decide.
    if (!buffer->started || buffer->readerMissing) {
        int32_t known = buffer->streamEnd.load();
        if (known == kStreamOpen || known == kShutdownBegun) {
            if (r > 0) {
                buffer->drainMatched = matchClosingMessage(buffer->drainMatched, bytes, r);
                if (buffer->drainMatched == kClosingMessageBytes) buffer->streamEnd = kClosingMessageCame;
            } else {
                buffer->streamEnd = kEndedUnannounced;
            }
        }
    }
    if (r <= 0) reportStreamEnd(slot);
}

// The closing message on the wire: ten times the bytes of -100000.0, least
// significant first. A search by bytes finds it whatever came before, a
// text of any length included.
static unsigned char closingByte(int32_t i) {
    static const unsigned char marker[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x6A, 0xF8, 0xC0};
    return marker[i % 8];
}

// For each prefix of the message, the longest proper prefix that is also its
// suffix: where a search goes on after a byte that does not match.
struct ClosingFallback {
    int32_t to[kClosingMessageBytes];
    ClosingFallback() {
        to[0] = 0;
        int32_t k = 0;
        for (int32_t i = 1; i < kClosingMessageBytes; ++i) {
            while (k > 0 && closingByte(i) != closingByte(k)) k = to[k - 1];
            if (closingByte(i) == closingByte(k)) ++k;
            to[i] = k;
        }
    }
};
static const ClosingFallback closingFallback;

int32_t matchClosingMessage(int32_t matched, const void* bytes, int32_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (int32_t i = 0; i < n && matched < kClosingMessageBytes; ++i) {
        while (matched > 0 && p[i] != closingByte(matched)) matched = closingFallback.to[matched - 1];
        if (p[i] == closingByte(matched)) ++matched;
    }
    return matched;
}
