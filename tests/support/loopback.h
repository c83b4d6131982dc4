// A connected TCP pair on 127.0.0.1, made with the platform layer only, for
// tests that put real bytes through the wire primitives. Tests run in a
// private network namespace, so the loopback is theirs alone.
#pragma once

#include <stdint.h>

#include <string>
#include <thread>
#include <mutex>
#include <condition_variable>

#include "platform/platform.h"

struct LoopbackPair {
    SocketHandle listener = kNoSocket;  // bound to 127.0.0.1, port chosen by the system
    SocketHandle ours = kNoSocket;      // the end that connected
    SocketHandle theirs = kNoSocket;    // the end that was accepted
};

// 127.0.0.1 in network byte order.
Ipv4Address loopbackAddress(void);

// Opens the pair. Returns "" when connected, else the step that failed and
// its socket error code. Whatever was opened is closed on failure.
std::string openLoopbackPair(LoopbackPair* pair);

// Closes every socket of the pair that is still open.
void closeLoopbackPair(LoopbackPair* pair);

// Receives exactly len bytes with wait-all receives. Returns the bytes
// received (fewer when the stream ended), or -1.
int32_t receiveExactly(SocketHandle s, void* bytes, int32_t len);

// Bounds a blocking step of a test: unless disarmed within timeoutMs, shuts
// the socket down in both directions, which wakes a receive or send blocked
// on it, so the test fails instead of hanging. fired() tells whether it did.
class Watchdog {
public:
    Watchdog(SocketHandle s, int32_t timeoutMs);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void disarm();
    bool fired() const;

private:
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    bool fired_ = false;
    std::thread thread_;
};
