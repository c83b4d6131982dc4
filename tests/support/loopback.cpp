// Loopback pairs and the watchdog that bounds blocking steps of socket tests.
#include "support/loopback.h"

#include <chrono>

// Builds a connected socket pair on the loopback address, receives exact byte counts and bounds a
// blocking step with a watchdog thread. openLoopbackPair goes from listener to client to accepted
// end, each step running only if the one before succeeded, and closes everything again on failure.
// A Watchdog shuts its socket down unless disarm() comes in time.
Ipv4Address loopbackAddress(void) { return netParseDotted("127.0.0.1"); }

// Call this straight after the failing step, before another socket call can replace the last
// error.
static std::string failedStep(const char* step) {
    return std::string(step) + " failed with socket error " + std::to_string(netLastError());
}

std::string openLoopbackPair(LoopbackPair* pair) {
    *pair = LoopbackPair();
    int32_t started = netStartup();
    if (started != 0) return "netStartup failed with " + std::to_string(started);
    std::string why;
    pair->listener = netOpenStream();
    if (pair->listener == kNoSocket) {
        why = failedStep("netOpenStream (listener)");
    } else if (netBind(pair->listener, loopbackAddress(), 0) != 0) {
        why = failedStep("netBind 127.0.0.1:0");
    } else if (netListen(pair->listener, 4) != 0) {
        why = failedStep("netListen");
    } else if (netLocalPort(pair->listener) == 0) {
        why = failedStep("netLocalPort");
    } else if ((pair->ours = netOpenStream()) == kNoSocket) {
        why = failedStep("netOpenStream (client)");
    } else if (netConnect(pair->ours, loopbackAddress(), netLocalPort(pair->listener)) != 0) {
        // A loopback connect completes against the backlog, before the accept.
        why = failedStep("netConnect");
    } else if ((pair->theirs = netAccept(pair->listener, nullptr)) == kNoSocket) {
        why = failedStep("netAccept");
    }
    if (!why.empty()) closeLoopbackPair(pair);
    return why;
}

void closeLoopbackPair(LoopbackPair* pair) {
    for (SocketHandle* s : {&pair->ours, &pair->theirs, &pair->listener}) {
        if (*s != kNoSocket) netClose(*s);
        *s = kNoSocket;
    }
}

// An end of stream gives the short count, so 5 of 8 bytes return 5; an error gives -1 and hides
// how many had arrived.
int32_t receiveExactly(SocketHandle s, void* bytes, int32_t len) {
    char* p = static_cast<char*>(bytes);
    int32_t got = 0;
    while (got < len) {
        int32_t r = netRecv(s, p + got, len - got, kRecvWaitAll);
        if (r < 0) return -1;
        if (r == 0) break;
        got += r;
    }
    return got;
}

Watchdog::Watchdog(SocketHandle s, int32_t timeoutMs) {
    thread_ = std::thread([this, s, timeoutMs] {
        std::unique_lock<std::mutex> guard(lock_);
        // The socket must stay open until the watchdog is disarmed, or the shutdown could hit a
        // newer socket with the same handle.
        if (!wake_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return disarmed_; })) {
            fired_ = true;
            netShutdownBoth(s);
        }
    });
}

Watchdog::~Watchdog() {
    // Without disarming first, the join would wait out the rest of the timeout and the socket
    // would be shut down.
    disarm();
    thread_.join();
}

void Watchdog::disarm() {
    std::lock_guard<std::mutex> guard(lock_);
    disarmed_ = true;
    wake_.notify_all();
}

bool Watchdog::fired() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
}
