// The send and receive primitives and the wire layout of values, arrays and
// texts.
#include "wire/socket_messages.h"

#include <math.h>
#include <string.h>

#include "sink/message_sink.h"
#include "state/receive_buffer.h"

// The rest of a send whose first call (result r) did not take all len
// bytes: its failure, or further calls until every byte went. Out of line:
// the one call that takes everything is the common case.
__attribute__((noinline)) static int32_t sendRest(SocketHandle s, const char* p, int32_t len, int32_t r) {
    int32_t sent = 0;
    for (;;) {
        if (r < 0) return -1;
        if (r == 0 && len > 0) {
            netSetLastError(kWsaENOBUFS);
            return -1;
        }
        sent += r;
        if (sent >= len) return sent;
        r = netSend(s, p + sent, len - sent);
    }
}

// Hands over all len bytes. Normally one send call; a system that takes fewer
// bytes than asked gets the rest in further calls, because a dropped tail
// would shift every later value on the connection. Returns len or -1.
static int32_t sendAll(SocketHandle s, const void* bytes, int32_t len) {
    const char* p = static_cast<const char*>(bytes);
    int32_t r = netSend(s, p, len);
    if (r == len) return len;
    return sendRest(s, p, len, r);
}

int32_t sendFloatMessage(SocketHandle s, double value) {
    return sendAll(s, &value, static_cast<int32_t>(sizeof value)) < 0 ? 0 : 1;
}

int32_t sendInt(SocketHandle s, int32_t value) {
    return sendAll(s, &value, static_cast<int32_t>(sizeof value)) < 0 ? 0 : 1;
}

int32_t sendCharMessage(SocketHandle s, const char* text, int32_t length) {
    if (sendInt(s, length) == 0) return 0;
    return sendAll(s, text, length) < 0 ? 0 : 1;
}

int32_t sendFloatArray(SlotIndex slot, const double* values, int32_t n) {
    if (slot < 0 || slot >= kMaxPeers || n < 0 || n > INT32_MAX / 8) {
        netSetLastError(slot < 0 || slot >= kMaxPeers ? kWsaENOTSOCK : kWsaEINVAL);
        return -1;
    }
    return sendAll(peerRecords[slot].socket, values, n * 8);
}

int32_t sendClosingMessage(SlotIndex slot) {
    double message[kMarkersPerMessage];
    for (double& v : message) v = kClosingMarker;
    return sendFloatArray(slot, message, kMarkersPerMessage);
}

int32_t sendRunCountMessage(SlotIndex slot, int32_t runCount) {
    double message[kMarkersPerMessage + 1];
    for (int32_t i = 0; i < kMarkersPerMessage; ++i) message[i] = kRunCountMarker;
    // The count goes out as a double of the same value, never as an integer
    // in a double's place.
    message[kMarkersPerMessage] = static_cast<double>(runCount);
    return sendFloatArray(slot, message, kMarkersPerMessage + 1);
}

static void reportReceiveFailure(const char* label) { sinkPrintf("Error : %s", socketErrorText(label)); }

static void reportPeerClosed(const char* companionFormat) {
    // A close is no socket error; say so rather than repeat an older code.
    netSetLastError(kWsaNoError);
    MessageSink("Connection closed by peer.");
    sinkPrintf(companionFormat, socketErrorText("ClosedMessage"));
}

// Receives exactly len bytes, call by call, as a value may arrive in pieces.
// Returns len, 0 when the peer closed first, -1 on failure.
static int32_t receiveWhole(SocketHandle s, void* bytes, int32_t len) {
    char* p = static_cast<char*>(bytes);
    int32_t got = 0;
    while (got < len) {
        int32_t r = netRecv(s, p + got, len - got, 0);
        if (r <= 0) return r;
        got += r;
    }
    return got;
}

int32_t receiveFloatMessage(SocketHandle s, double* out) {
    char area[8];
    int32_t r = receiveWhole(s, area, 8);
    if (r < 0) {
        reportReceiveFailure("receiveFloatMessage");
        return -1;
    }
    if (r == 0) {
        reportPeerClosed("Error : %s");
        return 0;
    }
    memcpy(out, area, 8);
    return r;
}

int32_t receiveInt(SocketHandle s, int32_t* out) {
    char area[4];
    int32_t r = receiveWhole(s, area, 4);
    if (r < 0) {
        reportReceiveFailure("receiveInt");
        return -1;
    }
    if (r == 0) {
        reportPeerClosed("Receive int Error : %s");
        return 0;
    }
    memcpy(out, area, 4);
    return 4;
}

int32_t receiveCharMessage(SocketHandle s, char* destination) {
    int32_t length = 0;
    int32_t r = receiveInt(s, &length);
    if (r <= 0) return r;
    if (length < 0 || length > kMaxTextBytes) {
        // Taking it would write past the text area; the stream cannot be trusted further.
        sinkPrintf("Error : receiveCharMessage : text length %d is outside 0 to %d", length, kMaxTextBytes);
        return -1;
    }
    char text[kTextAreaBytes];
    r = length > 0 ? receiveWhole(s, text, length) : 0;
    if (r < 0) {
        reportReceiveFailure("receiveCharMessage");
        return -1;
    }
    if (length > 0 && r == 0) {
        reportPeerClosed("Error : %s");
        return 0;
    }
    text[length] = '\0';
    strcpy(destination, text);
    return length;
}

// Draining: one receive of whatever is waiting, at most 2048 bytes, of which
// the whole doubles are handed on. The bytes of a value that has only partly
// arrived are kept for the next receive, which completes it; peeking until a
// value is whole would spin while the sender waits for room, and would never
// see the end of a stream that stops inside a value. Those kept bytes belong
// to whichever thread receives on the port at the time.
// waitMs: negative waits without limit, 0 not at all, more at most that
// long for the first bytes (then kNothingWaiting).
static int32_t drainWaitingValues(ReceiveBuffer* buffer, SocketHandle s, char* area, int32_t waitMs) {
    for (;;) {
        // Mostly nothing is carried or kept: then no copy is called.
        int32_t carried = buffer->partialBytes;
        if (carried > 0) memcpy(area, buffer->partialValue, static_cast<size_t>(carried));
        int32_t room = kArrayAreaBytes - carried;
        int32_t r = waitMs < 0 ? netRecv(s, area + carried, room, 0) : netRecvWithin(s, area + carried, room, waitMs);
        if (r < 0 && netLastError() == kWsaEWOULDBLOCK) {
            if (waitMs >= 0) return kNothingWaiting;
            // A receive limit that a timed receive left on the socket ran
            // out: this receive has none, so it waits on.
            continue;
        }
        if (r <= 0) return r;
        int32_t total = carried + r;
        int32_t whole = total & ~7;
        buffer->partialBytes = total - whole;
        if (total > whole) memcpy(buffer->partialValue, area + whole, static_cast<size_t>(buffer->partialBytes));
        if (whole > 0) return whole;
    }
}

int32_t receiveFloatArray(SlotIndex slot, double* destination, int32_t n, ReceiveMode mode) {
    if (slot < 0 || slot >= kMaxPeers) {
        netSetLastError(kWsaENOTSOCK);
        return -1;
    }
    if (n > kMaxArrayValues) {
        writeThreadErrorf(
            &receiveBuffers[slot],
            "** In thread receiveFloatArray, Socket Dimension exceeded - max number of variables is %d...",
            kMaxArrayValues);
        return -1;
    }
    SocketHandle s = peerRecords[slot].socket;
    char area[kArrayAreaBytes];
    int32_t r;
    if (mode == kBlockingMode) {
        r = n > 0 ? netRecv(s, area, n * 8, kRecvWaitAll) : 0;
    } else {
        r = drainWaitingValues(&receiveBuffers[slot], s, area, mode == kDrainingMode ? -1 : 0);
    }
    if (r >= 8) memcpy(destination, area, static_cast<size_t>(r / 8) * 8);
    return r;
}

int32_t receiveWaitingValuesWithin(SlotIndex slot, double* destination, int32_t timeoutMs) {
    if (slot < 0 || slot >= kMaxPeers) {
        netSetLastError(kWsaENOTSOCK);
        return -1;
    }
    // Straight into destination, which holds the whole area: the kernel's
    // copy is the only one here.
    return drainWaitingValues(&receiveBuffers[slot], peerRecords[slot].socket, reinterpret_cast<char*>(destination),
                              timeoutMs);
}

// Two values to a compare of the processor's vector unit, eight to a round
// with one branch. A lane's lowest is replaced only by a value below it, so
// a NaN, never a marker, never hides one. The lanes start at 0, which only
// a bound below 0 lets pass.
typedef double DoublePair __attribute__((vector_size(16)));
static_assert(kNoMarkerAbove < 0.0, "the scan's lanes start at 0, above every marker");

int32_t firstMarkerCandidate(const double* values, int32_t from, int32_t n) {
    int32_t i = from;
    for (; i + 8 <= n; i += 8) {
        // Written out: the compiler leaves a loop over the four pairs as a loop.
        DoublePair a, b, c, d;
        memcpy(&a, values + i, sizeof a);
        memcpy(&b, values + i + 2, sizeof b);
        memcpy(&c, values + i + 4, sizeof c);
        memcpy(&d, values + i + 6, sizeof d);
        DoublePair lowest = {0.0, 0.0};
        lowest = a < lowest ? a : lowest;
        lowest = b < lowest ? b : lowest;
        lowest = c < lowest ? c : lowest;
        lowest = d < lowest ? d : lowest;
        if (!(lowest[0] > kNoMarkerAbove && lowest[1] > kNoMarkerAbove)) break;
    }
    for (; i < n; ++i)
        if (values[i] <= kNoMarkerAbove) return i;
    return n;
}
