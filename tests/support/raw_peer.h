// A peer case written with plain sockets, for tests of the launch and the
// handshake: it plays the other end of a port byte by byte and keeps what
// the library sent. It answers each value only after it has received the
// library's value of the same kind, so a library that waited for the peer
// before sending would stall (and the bounded test would fail).
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

struct RawPeerPlan {
    double timeStep = 2e-05;         // sent as the peer's time step
    int32_t identity = 987654321;    // sent as the peer's identity value, plus 1 for each earlier connection
    int32_t programSource = 1;       // sent as the peer's program source
    std::vector<double> initValues;  // when not empty: after the handshake, receive as many, then send these
    bool halfClose = false;          // then shut down the sending side, as a peer's shutdown does, so a drain ends
};

// What one connection showed.
struct RawPeerConnection {
    unsigned char handshake[16] = {};            // the 16 bytes the library sent, in order
    int32_t handshakeBytes = 0;                  // how many of them arrived
    std::vector<double> initReceived;            // the library's initial values
    Ipv4Address localAddress = kInvalidAddress;  // this end's address on the connection
};

class RawPeer {
public:
    enum Role { kListens, kConnects };
    // kListens: binds and listens on address:port at once, then accepts
    // `connections` connections one after the other. kConnects: connects to
    // address:port, retrying every 20 ms for up to 20 s per connection, from
    // `source` when it is not the invalid address.
    RawPeer(Role role, Ipv4Address address, int32_t port, int32_t connections, const RawPeerPlan& plan,
            Ipv4Address source = kInvalidAddress);
    // Shuts every socket down (which ends a blocked step) and joins the thread.
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // "" while all went as planned so far, else the step that failed.
    std::string error() const;
    // Waits up to timeoutMs for every planned connection to be played.
    bool finished(int32_t timeoutMs);
    std::vector<RawPeerConnection> connections() const;
    // Connections accepted (kListens) or made (kConnects) so far.
    int32_t connectionCount() const;

private:
    void run();
    bool play(SocketHandle s, int32_t index, RawPeerConnection* connection);
    void fail(const std::string& why);

    Role role_;
    Ipv4Address address_;
    int32_t port_;
    int32_t planned_;
    RawPeerPlan plan_;
    Ipv4Address source_;
    SocketHandle listener_ = kNoSocket;
    mutable std::mutex lock_;            // guards everything below
    std::vector<SocketHandle> sockets_;  // every connection, kept open until the end
    std::vector<RawPeerConnection> played_;
    std::string error_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
