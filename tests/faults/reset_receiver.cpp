// The receiving end of connections whose peer sends its last bytes and then
// resets at once, for tests/faults/reset_behind_bytes.sh: every receive of
// the platform layer that a reader or a host makes must hand out those
// bytes before it reports the reset. The peer is a native program, so that
// its bytes and its reset arrive together; the receive is already waiting.
//
//   reset_receiver PORT ROUNDS
//
// Listens on PORT (all addresses: the test's namespace has only loopback)
// and prints "LISTENING". For each kind of receive, ROUNDS connections one
// after the other: accept, send 65 bytes (the peer reads 64 and leaves one
// unread, so that its close resets the connection), then receive until the
// peer's 2048 bytes are in or a receive gives 0 or -1. Prints a FAIL line
// for each round that lost bytes and "PASS reset_receiver" or "FAIL
// reset_receiver" last; exit status 0 when every round held.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "platform/platform.h"

namespace {

const int32_t kPeerBytes = 2048;
const int32_t kWaitMs = 20000;

enum ReceiveKind { kWaiting, kWaitAll, kLimited };
const char* const kKindNames[] = {"a waiting receive", "a wait-all receive", "a limited receive"};

int32_t receiveOnce(ReceiveKind kind, SocketHandle s, char* area, int32_t room) {
    if (kind == kWaitAll) return netRecv(s, area, room < kPeerBytes ? room : kPeerBytes, kRecvWaitAll);
    if (kind == kLimited) return netRecvWithin(s, area, room, kWaitMs);
    return netRecv(s, area, room, 0);
}

// One connection; false when bytes were lost.
bool oneRound(SocketHandle listener, ReceiveKind kind, int32_t round) {
    SocketHandle s = netAccept(listener, nullptr);
    if (s == kNoSocket) {
        printf("FAIL %s, round %d: accept failed, socket error %d\n", kKindNames[kind], round, netLastError());
        return false;
    }
    char greeting[65];
    memset(greeting, 'g', sizeof greeting);
    bool held = netSend(s, greeting, sizeof greeting) == static_cast<int32_t>(sizeof greeting);
    static char area[kPeerBytes + 64];
    int32_t got = 0;
    int32_t r = 0;
    while (held && got < kPeerBytes) {
        r = receiveOnce(kind, s, area + got, static_cast<int32_t>(sizeof area) - got);
        if (r <= 0) break;
        got += r;
    }
    if (got != kPeerBytes) {
        printf("FAIL %s, round %d: %d of the peer's %d bytes, then %d (socket error %d)\n", kKindNames[kind], round,
               got, kPeerBytes, r, r < 0 ? netLastError() : 0);
        held = false;
    } else if ((r = receiveOnce(kind, s, area, 64)) > 0) {
        printf("FAIL %s, round %d: %d bytes after the peer's last ones\n", kKindNames[kind], round, r);
        held = false;
    }
    netClose(s);
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: reset_receiver PORT ROUNDS\n");
        return 2;
    }
    int32_t port = atoi(argv[1]);
    int32_t rounds = atoi(argv[2]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    SocketHandle listener = kNoSocket;
    if (netStartup() != 0 || (listener = netOpenStream()) == kNoSocket ||
        netBind(listener, 0, static_cast<uint16_t>(port)) != 0 || netListen(listener, 4) != 0) {
        printf("FAIL reset_receiver: cannot listen on port %d, socket error %d\n", port, netLastError());
        return 1;
    }
    printf("LISTENING\n");
    int32_t failures = 0;
    for (ReceiveKind kind : {kWaiting, kWaitAll, kLimited}) {
        for (int32_t round = 0; round < rounds; ++round) {
            if (!oneRound(listener, kind, round)) ++failures;
        }
    }
    netClose(listener);
    printf("%s reset_receiver: %d of %d rounds lost bytes\n", failures == 0 ? "PASS" : "FAIL", failures, 3 * rounds);
    return failures == 0 ? 0 : 1;
}
