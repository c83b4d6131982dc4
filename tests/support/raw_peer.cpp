// The plain-socket peer of the launch and handshake tests.
#include "support/raw_peer.h"

#include <string.h>

#include <chrono>

#include "support/loopback.h"

// Plays the far end of a port on a background thread: the constructor opens the listener or leaves
// connecting to the thread, run() takes the planned connections one after the other, and play()
// does the byte exchange of each. The test's thread reads the results through lock_, under which
// the worker publishes sockets, records, the first error and the end flag. Connections stay open
// after they are played and are closed in the destructor, once the worker has been joined.
RawPeer::RawPeer(Role role, Ipv4Address address, int32_t port, int32_t connections, const RawPeerPlan& plan,
                 Ipv4Address source)
    : role_(role), address_(address), port_(port), planned_(connections), plan_(plan), source_(source) {
    netStartup();
    if (role_ == kListens) {
        // Listening before the library launches: its first connect finds us.
        listener_ = netOpenStream();
        // A port that an earlier test of the same namespace left in TIME_WAIT
        // stays usable.
        if (listener_ != kNoSocket) netAllowAddressReuse(listener_);
        if (listener_ == kNoSocket || netBind(listener_, address_, static_cast<uint16_t>(port_)) != 0 ||
            netListen(listener_, 4) != 0) {
            fail("listening on port " + std::to_string(port_) + ": socket error " + std::to_string(netLastError()));
            // No thread is started here, so done_ stays false and finished() runs to its timeout;
            // error() holds the reason.
            return;
        }
    }
    thread_ = std::thread([this] { run(); });
}

RawPeer::~RawPeer() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        for (SocketHandle s : sockets_) netShutdownBoth(s);
    }
    if (listener_ != kNoSocket) {
        netShutdownBoth(listener_);
        netClose(listener_);
    }
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, because play() may use these handles until the thread has ended.
    for (SocketHandle s : sockets_) netClose(s);
}

// Takes lock_ itself, so a caller must not hold it. The first reason is kept and later ones are
// dropped.
void RawPeer::fail(const std::string& why) {
    std::lock_guard<std::mutex> guard(lock_);
    if (error_.empty()) error_ = why;
}

std::string RawPeer::error() const {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
}

std::vector<RawPeerConnection> RawPeer::connections() const {
    std::lock_guard<std::mutex> guard(lock_);
    return played_;
}

int32_t RawPeer::connectionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int32_t>(sockets_.size());
}

// Polls every 10 ms: a timeout of 25 looks at 0, 10, 20 and 30 ms, then gives up. run() also sets
// done_ after a failed connection, so read error() as well when this returns true.
bool RawPeer::finished(int32_t timeoutMs) {
    for (int32_t waited = 0;; waited += 10) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (done_) return true;
        }
        if (waited >= timeoutMs) return false;
        sleepMs(10);
    }
}

static bool receiveValue(SocketHandle s, void* bytes, int32_t len) { return receiveExactly(s, bytes, len) == len; }

static bool sendValue(SocketHandle s, const void* bytes, int32_t len) {
    const char* p = static_cast<const char*>(bytes);
    int32_t sent = 0;
    // A send may take only part of the bytes, so the loop goes on from the first unsent one.
    while (sent < len) {
        int32_t r = netSend(s, p + sent, len - sent);
        if (r <= 0) return false;
        sent += r;
    }
    return true;
}

// One connection: the handshake in lockstep, then the initial values.
bool RawPeer::play(SocketHandle s, int32_t index, RawPeerConnection* connection) {
    connection->localAddress = netLocalAddress(s);
    int32_t identity = plan_.identity + index;
    struct Step {
        int32_t offset;
        int32_t size;
        const void* answer;
    };
    // The ranges follow each other without gaps, bytes 0..7, 8..11 and 12..15, and so fill the 16
    // bytes of the handshake record.
    const Step steps[] = {{0, 8, &plan_.timeStep}, {8, 4, &identity}, {12, 4, &plan_.programSource}};
    for (const Step& step : steps) {
        if (!receiveValue(s, connection->handshake + step.offset, step.size)) {
            fail("receiving handshake bytes " + std::to_string(step.offset) + ".." +
                 std::to_string(step.offset + step.size - 1) + " on port " + std::to_string(port_));
            return false;
        }
        // Counted before the answer goes out, so a failed answer still shows the bytes that
        // arrived.
        connection->handshakeBytes = step.offset + step.size;
        if (!sendValue(s, step.answer, step.size)) {
            fail("answering the handshake on port " + std::to_string(port_));
            return false;
        }
    }
    if (!plan_.initValues.empty()) {
        int32_t n = static_cast<int32_t>(plan_.initValues.size());
        connection->initReceived.resize(plan_.initValues.size());
        // Each value is an 8-byte double and both directions carry the same count: three planned
        // values mean 24 bytes in, then 24 out.
        if (!receiveValue(s, connection->initReceived.data(), 8 * n)) {
            fail("receiving the initial values on port " + std::to_string(port_));
            return false;
        }
        if (!sendValue(s, plan_.initValues.data(), 8 * n)) {
            fail("sending the initial values on port " + std::to_string(port_));
            return false;
        }
    }
    if (plan_.halfClose) netShutdownSend(s);
    return true;
}

void RawPeer::run() {
    for (int32_t n = 0; n < planned_; ++n) {
        SocketHandle s = kNoSocket;
        if (role_ == kListens) {
            s = netAccept(listener_, nullptr);
            if (s == kNoSocket) {
                fail("accepting connection " + std::to_string(n + 1) + " on port " + std::to_string(port_));
                break;
            }
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (s == kNoSocket) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    if (stopping_) break;
                }
                // Each try gets a fresh socket, since one whose connect failed cannot portably be
                // connected again.
                s = netOpenStream();
                if (s == kNoSocket) break;
                bool bound = source_ == kInvalidAddress || netBind(s, source_, 0) == 0;
                if (bound && netConnect(s, address_, static_cast<uint16_t>(port_)) == 0) break;
                netClose(s);
                s = kNoSocket;
                if (std::chrono::steady_clock::now() > deadline) break;
                sleepMs(20);
            }
            if (s == kNoSocket) {
                fail("connecting to port " + std::to_string(port_) + " (connection " + std::to_string(n + 1) +
                     "): nobody listened");
                break;
            }
        }
        {
            // Registered before play() starts, so that the destructor can shut the socket down and
            // wake a blocked step.
            std::lock_guard<std::mutex> guard(lock_);
            sockets_.push_back(s);
        }
        RawPeerConnection connection;
        bool ok = play(s, n, &connection);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A failed connection is recorded too, with whatever it had received.
            played_.push_back(connection);
        }
        if (!ok) break;
    }
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
}
