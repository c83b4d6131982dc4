// The handshake on a real loopback connection: the exact 16 bytes each end
// sends, each value before the peer's value of the same kind is received,
// and where the peer's values are stored.
#include <limits.h>
#include <string.h>

#include <thread>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "connections/launch.h"
#include "support/coupling_state.h"
#include "support/host_lines.h"
#include "support/loopback.h"

namespace {

struct PeerValues {
    double timeStep;
    int32_t identity;
    int32_t programSource;
};

// The peer in lockstep: it answers each value only after the library's value
// of the same kind has arrived whole. With halfClose it stops answering
// after the time step and shuts its sending side, reading on.
struct LockstepPeer {
    unsigned char received[16] = {};
    int32_t receivedBytes = 0;

    void play(SocketHandle s, const PeerValues& answer, bool halfClose) {
        const int32_t sizes[3] = {8, 4, 4};
        const void* answers[3] = {&answer.timeStep, &answer.identity, &answer.programSource};
        for (int32_t i = 0; i < 3; ++i) {
            int32_t got = receiveExactly(s, received + receivedBytes, sizes[i]);
            if (got > 0) receivedBytes += got;
            if (got != sizes[i]) return;
            if (halfClose) {
                if (i == 0) netShutdownSend(s);
                continue;
            }
            if (netSend(s, answers[i], sizes[i]) != sizes[i]) return;
        }
    }
};

struct HandshakeCase {
    const char* title;
    const char* role;
    double ownTimeStep;
    int32_t ownIdentity;
    int32_t ownProgramSource;
    const char* bytes;  // what goes on the wire, in order
    PeerValues peer;
};

class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLibraryState();
        lines.clear();
        std::string why = openLoopbackPair(&pair);
        ASSERT_EQ(why, "");
        connectionMap.numips = 3;
        slot = slotForPort(5000);
        ASSERT_EQ(slot, 0);
        peerRecords[slot].socket = pair.ours;
    }
    void TearDown() override {
        peerRecords[slot].socket = 0;
        closeLoopbackPair(&pair);
        resetLibraryState();
    }

    LoopbackPair pair;
    SlotIndex slot = -1;
    HostLines lines;
};

TEST_F(HandshakeTest, SendsItsValuesFirstAndStoresThePeers) {
    const HandshakeCase cases[] = {
        {"program source 1",
         "Slave",
         5e-05,
         123456789,
         1,
         "2d 43 1c eb e2 36 0a 3f 15 cd 5b 07 01 00 00 00",
         {2e-05, 555, 2}},
        {"program source 2 sends a negative identity",
         "Master",
         5e-05,
         -123456789,
         2,
         "2d 43 1c eb e2 36 0a 3f eb 32 a4 f8 02 00 00 00",
         {5e-05, -7, 1}},
        {"the smallest identity and program source 0",
         "Master",
         2e-05,
         INT_MIN,
         0,
         "f1 68 e3 88 b5 f8 f4 3e 00 00 00 80 00 00 00 00",
         {-0.125, INT_MAX, -1}},
    };
    int32_t position = 0;
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.title);
        lines.clear();
        LockstepPeer peer;
        std::thread peerThread([&] { peer.play(pair.theirs, c.peer, false); });
        int32_t peerProgramSource = 0;
        {
            // A handshake that waited for the peer before sending would stall
            // against the lockstep peer; the watchdog ends the stall.
            Watchdog watchdog(pair.ours, 10000);
            EXPECT_EQ(
                handshake(slot, position, c.role, c.ownTimeStep, c.ownIdentity, c.ownProgramSource, &peerProgramSource),
                0);
            watchdog.disarm();
            EXPECT_FALSE(watchdog.fired()) << "the handshake stalled\n" << lines.dump();
        }
        peerThread.join();
        EXPECT_EQ(hexBytes(peer.received, peer.receivedBytes), c.bytes) << lines.dump();
        const PeerRecord& record = peerRecords[slot];
        EXPECT_EQ(record.ownTimeStep, c.ownTimeStep);
        EXPECT_EQ(record.peerTimeStep, c.peer.timeStep);
        EXPECT_EQ(connectionMap.peerSessIds[position], c.peer.identity);
        EXPECT_EQ(peerProgramSource, c.peer.programSource);
        EXPECT_TRUE(lines.texts().empty()) << lines.dump();
        if (HasFailure()) break;
        ++position;  // each case stores its identity at its own map position
    }
    EXPECT_EQ(connectionMap.peerSessIds[0], 555);
    EXPECT_EQ(connectionMap.peerSessIds[1], -7);
}

// A peer that closes: every receive reports the close, all six steps still
// run, nothing of an earlier coupling is left in the record, and the result
// says that the handshake failed.
TEST_F(HandshakeTest, APeerThatClosesLeavesZerosAndTheCloseIsReported) {
    peerRecords[slot].peerTimeStep = 7.0;
    connectionMap.peerSessIds[2] = 99;
    LockstepPeer peer;
    std::thread peerThread([&] { peer.play(pair.theirs, PeerValues{1.0, 1, 1}, true); });
    int32_t peerProgramSource = 42;
    {
        Watchdog watchdog(pair.ours, 10000);
        EXPECT_EQ(handshake(slot, 2, "Slave", 5e-05, 123456789, 1, &peerProgramSource), -1);
        watchdog.disarm();
        EXPECT_FALSE(watchdog.fired()) << lines.dump();
    }
    peerThread.join();
    EXPECT_EQ(hexBytes(peer.received, peer.receivedBytes), "2d 43 1c eb e2 36 0a 3f 15 cd 5b 07 01 00 00 00");
    EXPECT_EQ(peerRecords[slot].ownTimeStep, 5e-05);
    EXPECT_EQ(peerRecords[slot].peerTimeStep, 0.0);
    EXPECT_EQ(connectionMap.peerSessIds[2], 0);
    EXPECT_EQ(peerProgramSource, 42) << "a failed receive writes nothing";
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{"Connection closed by peer.", "Error : ClosedMessage : No error",
                                        "Connection closed by peer.", "Receive int Error : ClosedMessage : No error",
                                        "Connection closed by peer.", "Receive int Error : ClosedMessage : No error"}))
        << lines.dump();
}

// A record whose socket is no connection: every send and receive fails
// (10038), and the result says so.
TEST_F(HandshakeTest, AHandshakeOnNoConnectionFails) {
    peerRecords[slot].socket = 0;  // a record never opened: every call fails with 10038
    int32_t peerProgramSource = 0;
    EXPECT_EQ(handshake(slot, 0, "Master", 1.0, 1, 1, &peerProgramSource), -1);
    ASSERT_FALSE(lines.texts().empty());
    EXPECT_EQ(lines.texts().front(), "Error : receiveFloatMessage : Socket operation on non-socket") << lines.dump();
}

}  // namespace
