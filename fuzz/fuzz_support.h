// What the fuzz targets share: loopback connections made through the
// platform layer (one listener for the whole run), chunked sends that wait
// until the library's end has taken each chunk, so that the input decides
// how the bytes arrive, and a close that leaves no TIME_WAIT behind (a fuzz
// run makes hundreds of thousands of connections).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/platform.h"

// A fuzz target that finds the library wrong says what and stops, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                  \
    do {                                                            \
        if (!(condition)) {                                         \
            fprintf(stderr, "fuzz check failed: %s: ", #condition); \
            fprintf(stderr, __VA_ARGS__);                           \
            fprintf(stderr, "\n");                                  \
            abort();                                                \
        }                                                           \
    } while (0)

// The POSIX descriptor behind a platform handle (the platform layer hands
// out descriptor + 1), for the two socket calls the platform does not offer.
inline int descriptorOf(SocketHandle s) { return s - 1; }

struct FuzzPair {
    SocketHandle ours = kNoSocket;    // the sending end, the peer's
    SocketHandle theirs = kNoSocket;  // the library's end
};

// A connected pair on 127.0.0.1. Aborts when the loopback cannot be had:
// run the targets inside a network namespace with lo up.
inline FuzzPair openFuzzPair(void) {
    static SocketHandle listener = kNoSocket;
    Ipv4Address loopback = netParseDotted("127.0.0.1");
    if (listener == kNoSocket) {
        FUZZ_CHECK(netStartup() == 0, "socket start-up");
        listener = netOpenStream();
        FUZZ_CHECK(listener != kNoSocket && netBind(listener, loopback, 0) == 0 && netListen(listener, 16) == 0,
                   "a listener on 127.0.0.1 (is lo up?)");
    }
    FuzzPair pair;
    pair.ours = netOpenStream();
    FUZZ_CHECK(pair.ours != kNoSocket, "socket");
    FUZZ_CHECK(netConnect(pair.ours, loopback, netLocalPort(listener)) == 0, "connect: error %d", netLastError());
    pair.theirs = netAccept(listener, nullptr);
    FUZZ_CHECK(pair.theirs != kNoSocket, "accept");
    netSetNoDelay(pair.ours);
    return pair;
}

// Bytes sent but not yet received at the library's end.
inline int waitingBytes(SocketHandle s) {
    int n = 0;
    if (ioctl(descriptorOf(s), FIONREAD, &n) != 0) return 0;
    return n;
}

// Sends every byte; then, while the library's end still takes bytes
// (taking() is true), waits up to limitMs until it has taken them, so that
// the next chunk arrives on its own.
template <class StillTaking>
void sendChunk(const FuzzPair& pair, const uint8_t* bytes, size_t len, int32_t limitMs, StillTaking taking) {
    size_t sent = 0;
    while (sent < len) {
        int32_t r = netSend(pair.ours, bytes + sent, static_cast<int32_t>(len - sent));
        if (r <= 0) return;
        sent += static_cast<size_t>(r);
    }
    uint32_t began = tickCountMs();
    while (taking() && waitingBytes(pair.theirs) > 0 && static_cast<int32_t>(tickCountMs() - began) < limitMs)
        sleepMs(0);
}

// The peer's end aborts (no TIME_WAIT), then the library's end is closed.
inline void closeFuzzPair(FuzzPair* pair) {
    if (pair->ours != kNoSocket) {
        struct linger hard = {1, 0};
        setsockopt(descriptorOf(pair->ours), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        netClose(pair->ours);
    }
    if (pair->theirs != kNoSocket) netClose(pair->theirs);
    pair->ours = pair->theirs = kNoSocket;
}

// The input as chunks: a length byte, then that many bytes (fewer at the
// end of the input). A length of 0 makes an empty chunk.
template <class Visit>
void forEachChunk(const uint8_t* data, size_t size, Visit visit) {
    size_t at = 0;
    while (at < size) {
        size_t len = data[at++];
        if (len > size - at) len = size - at;
        visit(data + at, len);
        at += len;
    }
}
