// Coupling shutdown, port by port, over loopback connections: the closing
// message of every call, the last call's half-close, wait for the reader,
// drain and close in slot order, the buffers and counters it resets, and
// the immediate form. The lifecycle counters are set directly, as start-up
// calls would have left them.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "kelvaplus.h"
#include "state/receive_buffer.h"
#include "connections/absence_watch.h"
#include "connections/socket_handover.h"
#include "connections/stream_end.h"
#include "support/coupled_ports.h"
#include "support/coupling_state.h"
#include "support/host_lines.h"
#include "support/loopback.h"
#include "wire/socket_messages.h"

namespace {

class Shutdown : public CoupledPortsTest {
protected:
    // The bytes are exactly one closing message.
    static void expectClosingMessage(const std::vector<char>& bytes, const char* what) {
        ASSERT_EQ(bytes.size(), 80u) << what;
        for (size_t k = 0; k < 10; ++k) {
            double v;
            memcpy(&v, bytes.data() + 8 * k, 8);
            EXPECT_EQ(bitsAt(&v), 0xC0F86A0000000000ull) << what << ", value " << k;
        }
    }
    // A buffer in its initial state.
    static void expectIdle(const ReceiveBuffer& b, SlotIndex slot) {
        EXPECT_FALSE(b.started) << "slot " << slot;
        EXPECT_FALSE(b.closed) << "slot " << slot;
        EXPECT_FALSE(b.failed) << "slot " << slot;
        EXPECT_EQ(b.id, -1) << "slot " << slot;
        EXPECT_EQ(b.capacity, 1) << "slot " << slot;
        EXPECT_EQ(b.writePos, 0) << "slot " << slot;
        EXPECT_EQ(b.readPos, 0) << "slot " << slot;
        EXPECT_EQ(b.errorFile, nullptr) << "slot " << slot;
    }
    // Sums the "Received %d extra bytes on port %d during cleanup." lines;
    // any other line fails the test.
    static int32_t extraBytes(const std::vector<std::string>& lines, int32_t port, int32_t* count) {
        int32_t total = 0;
        *count = 0;
        for (const std::string& line : lines) {
            int32_t bytes = 0, onPort = 0;
            char tail[64] = "";
            int matched =
                sscanf(line.c_str(), "Received %d extra bytes on port %d during cleanup%63s", &bytes, &onPort, tail);
            EXPECT_TRUE(matched == 3 && std::string(tail) == "." &&
                        line == "Received " + std::to_string(bytes) + " extra bytes on port " + std::to_string(onPort) +
                                    " during cleanup.")
                << "unexpected line: " << line;
            EXPECT_EQ(onPort, port) << line;
            EXPECT_GT(bytes, 0) << line;
            EXPECT_LE(bytes, 12000) << line;
            total += bytes;
            ++*count;
        }
        return total;
    }
};

// Plays the peer case's own last shutdown on one port: takes everything
// until this side's half-close, notes when that came, then sends what it
// still has and half-closes in turn.
struct MirroredPeer {
    std::vector<char> received;
    int32_t order = 0;
};

std::atomic<int32_t> halfClosesSeen{0};

void mirrorPeer(CoupledPorts* ports, size_t i, MirroredPeer* peer, const std::vector<double>& lastWords,
                int32_t pieces = 1) {
    peer->received = ports->peerReceiveAll(i);
    peer->order = ++halfClosesSeen;
    // In pieces with pauses: a drain running beside the reader thread would
    // take some of them.
    size_t per = (lastWords.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
    for (size_t at = 0; at < lastWords.size(); at += per) {
        if (at > 0) sleepMs(20);
        size_t end = at + per < lastWords.size() ? at + per : lastWords.size();
        ports->peerSend(i, std::vector<double>(lastWords.begin() + static_cast<std::ptrdiff_t>(at),
                                               lastWords.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    netShutdownSend((*ports)[i].peer());
}

TEST_F(Shutdown, TwoStartUpsThenTwoShutdownsCloseBothPortsInSlotOrder) {
    // Slot 0 holds the higher port: slot order, not port order, decides.
    ASSERT_EQ(ports.open({5402, 5401}), "");
    initCallCount = 2;
    halfClosesSeen = 0;
    // A listening socket of the record stays open for the next launch.
    LoopbackPair listener;
    ASSERT_EQ(openLoopbackPair(&listener), "");
    peerRecords[ports[0].slot].listenSocket = listener.listener;
    peerRecords[ports[0].slot].listens = 1;

    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, {1.0, 2.0, 3.0}));
    ASSERT_EQ(read(5402, values, 3), 3);
    ASSERT_TRUE(ports.peerSend(1, {4.0, 5.0, 6.0, 7.0, 8.0, 9.0}));  // two arrays that 5401 never reads

    MirroredPeer peer0, peer1;
    JoinedThread mirror0([&] { mirrorPeer(&ports, 0, &peer0, closingMessage()); });
    JoinedThread mirror1([&] { mirrorPeer(&ports, 1, &peer1, closingMessage()); });

    EXPECT_EQ(teardown(5402), 1);
    EXPECT_EQ(teardownCallCount, 1);
    EXPECT_EQ(peerRecords[ports[0].slot].socket, ports[0].pair.theirs) << "still open after the first call";
    EXPECT_EQ(peerRecords[ports[1].slot].socket, ports[1].pair.theirs) << "still open after the first call";
    ASSERT_TRUE(ports.peerSend(0, {10.0, 11.0, 12.0}));
    ASSERT_EQ(read(5402, values, 3), 3) << "the port still works after its closing message went out";
    EXPECT_EQ(values, std::vector<double>({10.0, 11.0, 12.0}));
    EXPECT_TRUE(host.texts().empty()) << host.dump();

    EXPECT_EQ(teardown(5401), 0);
    mirror0.join();
    mirror1.join();

    expectClosingMessage(peer0.received, "port 5402");
    expectClosingMessage(peer1.received, "port 5401");
    EXPECT_EQ(peer0.order, 1) << "slot 0 is half-closed first";
    EXPECT_EQ(peer1.order, 2);
    // 5402's reader took its peer's closing message; 5401 was never read,
    // so its arrays and its peer's closing message reach the drain.
    int32_t lines = 0;
    EXPECT_EQ(extraBytes(host.texts(), 5401, &lines), 48 + 80) << host.dump();
    EXPECT_GE(lines, 1);

    EXPECT_EQ(initCallCount, 0);
    EXPECT_EQ(teardownCallCount, 0);
    EXPECT_EQ(indexState, kIndexFresh);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(peerRecords[ports[i].slot].socket, kNoSocket) << "the closed socket is marked in its record";
        expectIdle(ports.buffer(i), ports[i].slot);
    }
    EXPECT_EQ(peerRecords[ports[0].slot].listenSocket, listener.listener);
    EXPECT_EQ(peerRecords[ports[0].slot].listens, 1);
    EXPECT_NE(netLocalPort(listener.listener), 0) << "the listening socket was closed";
    closeLoopbackPair(&listener);
    peerRecords[ports[0].slot].listenSocket = 0;
}

TEST_F(Shutdown, LastShutdownWaitsForTheReaderThreadAfterItsHalfClose) {
    // The peer half-closes only after this side has, and sends nothing
    // more than its arrays and the end of the stream: the reader thread
    // ends at that end, and only then may the socket be drained and closed.
    ASSERT_EQ(ports.open({5403}), "");
    initCallCount = 1;
    halfClosesSeen = 0;
    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, {1.0}));
    ASSERT_EQ(read(5403, values, 1), 1);
    MirroredPeer peer;
    JoinedThread mirror([&] { mirrorPeer(&ports, 0, &peer, {2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0}, 5); });
    EXPECT_EQ(teardown(5403), 0);
    mirror.join();
    expectClosingMessage(peer.received, "port 5403");
    // The reader took the peer's last arrays before the drain began.
    EXPECT_TRUE(host.texts().empty()) << host.dump();
    expectIdle(ports.buffer(0), ports[0].slot);
    EXPECT_EQ(peerRecords[ports[0].slot].socket, kNoSocket);
}

TEST_F(Shutdown, LastShutdownWakesAParkedReaderThatSleepsUntilItIsWoken) {
    // The reader's alarm went off while the host was inside a read (the
    // absence watch looked just before the read began), so it sleeps on
    // until someone wakes it: the shutdown must, or it would wait for the
    // reader until the watch next finds the host away.
    ASSERT_EQ(ports.open({5418}), "");
    initCallCount = 1;
    halfClosesSeen = 0;
    ReceiveBuffer& buffer = ports.buffer(0);
    ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
    buffer.hostWaiting = true;
    uint32_t wakes = buffer.readerWakes.load();
    wakeReader(&buffer);
    uint32_t began = tickCountMs();
    while (buffer.readerWakes.load() == wakes && tickCountMs() - began < 10000u) sleepMs(1);
    ASSERT_NE(buffer.readerWakes.load(), wakes) << "the reader's alarm never went off";
    sleepMs(20);
    ASSERT_EQ(buffer.receiver.load(), kReaderParked) << "the reader took the socket while the host was reading";
    buffer.hostWaiting = false;
    MirroredPeer peer;
    JoinedThread mirror([&] { mirrorPeer(&ports, 0, &peer, {2.0, 3.0}); });
    EXPECT_EQ(teardown(5418), 0);
    mirror.join();
    expectClosingMessage(peer.received, "port 5418");
    // The woken reader took the peer's last values; the drain found none.
    EXPECT_TRUE(host.texts().empty()) << host.dump();
    expectIdle(ports.buffer(0), ports[0].slot);
}

// The watch over parked readers is a thread of the coupling: the completed
// shutdown ends it with the readers, so that nothing of the library runs
// once the host may unload it, and the next coupling's first read starts it
// again, which wakes that coupling's parked readers as before.
TEST_F(Shutdown, CompletedShutdownEndsTheAbsenceWatchAndTheNextCouplingStartsItAgain) {
    for (int coupling = 0; coupling < 2; ++coupling) {
        SCOPED_TRACE("coupling " + std::to_string(coupling));
        ASSERT_EQ(ports.open({5419}), "");
        initCallCount = 1;
        halfClosesSeen = 0;
        ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
        EXPECT_TRUE(absenceWatch.running);
        ReceiveBuffer& buffer = ports.buffer(0);
        uint32_t began = tickCountMs();
        while (buffer.receiver.load() != kReaderReceives && tickCountMs() - began < 10000u) sleepMs(1);
        EXPECT_EQ(buffer.receiver.load(), kReaderReceives) << "the parked reader stayed parked with the host away";
        MirroredPeer peer;
        JoinedThread mirror([&] { mirrorPeer(&ports, 0, &peer, closingMessage()); });
        EXPECT_EQ(teardown(5419), 0);
        mirror.join();
        EXPECT_FALSE(absenceWatch.running) << "the watch outlived the coupling";
        expectIdle(ports.buffer(0), ports[0].slot);
        ports.close();
    }
}

TEST_F(Shutdown, PortNeverReadReportsEveryUnreadByteAtMost12000PerLine) {
    ASSERT_EQ(ports.open({5404}), "");
    initCallCount = 1;
    std::vector<double> arrays(2000);
    for (size_t i = 0; i < arrays.size(); ++i) arrays[i] = static_cast<double>(i);
    ASSERT_TRUE(ports.peerSend(0, arrays));
    ASSERT_TRUE(ports.peerSend(0, closingMessage()));
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    EXPECT_EQ(teardown(5404), 0);
    int32_t lines = 0;
    EXPECT_EQ(extraBytes(host.texts(), 5404, &lines), 2000 * 8 + 80) << host.dump();
    EXPECT_GE(lines, 2) << "16080 bytes do not fit one 12000-byte receive";
    expectClosingMessage(ports.peerReceiveAll(0), "port 5404");
}

struct DeadSocketCase {
    const char* name;
    SocketHandle socket;
};

TEST_F(Shutdown, RecordWithoutAConnectionReportsTheFailedHalfClose) {
    const DeadSocketCase cases[] = {{"invalid handle -1", kNoSocket}, {"never opened (0)", 0}};
    for (const DeadSocketCase& c : cases) {
        SCOPED_TRACE(c.name);
        PortSetup dead;
        dead.port = 5405;
        dead.connected = false;
        dead.socketValue = c.socket;
        PortSetup live;
        live.port = 5406;
        ASSERT_EQ(ports.open(std::vector<PortSetup>{dead, live}), "");
        initCallCount = 1;
        host.clear();
        ASSERT_EQ(netShutdownSend(ports[1].peer()), 0);
        // The last call is the dead port's own: its closing message cannot
        // be sent, which says nothing.
        EXPECT_EQ(teardown(5405), 0);
        // The live port's peer ended its stream without a closing message.
        EXPECT_EQ(host.texts(),
                  std::vector<std::string>({"Got an error on shutdown of send for id " + std::to_string(ports[0].slot) +
                                                ": Shutdown Sending : Socket operation on non-socket",
                                            endWithoutClosingLine(5406)}))
            << host.dump();
        host.clear();
        EXPECT_EQ(peerRecords[ports[0].slot].socket, kNoSocket);
        EXPECT_EQ(peerRecords[ports[1].slot].socket, kNoSocket);
        bool ended = false;
        EXPECT_TRUE(ports.peerReceive(1, 1, &ended).empty()) << "the live port got no closing message";
        EXPECT_TRUE(ended) << "the live port is closed";
        EXPECT_EQ(initCallCount, 0);
        EXPECT_EQ(indexState, kIndexFresh);
        ports.close();
    }
}

TEST_F(Shutdown, ImmediateFormBeforeAnyStartUpChangesNothing) {
    ASSERT_EQ(ports.open(std::vector<PortSetup>{}), "");
    ASSERT_EQ(indexState, kIndexFresh);
    EXPECT_EQ(teardown(-1), 0);
    EXPECT_EQ(initCallCount, 0);
    EXPECT_EQ(teardownCallCount, 0);
    EXPECT_EQ(indexState, kIndexFresh) << "no port lookup, so no index rebuild";
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(Shutdown, ImmediateFormDuringACouplingLeavesConnectionsAndReaderAlone) {
    ASSERT_EQ(ports.open({5407}), "");
    initCallCount = 2;
    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, {1.0}));
    ASSERT_EQ(read(5407, values, 1), 1);
    EXPECT_EQ(teardown(5407), 1);
    EXPECT_EQ(teardown(-1), 0);
    EXPECT_EQ(initCallCount, 0);
    EXPECT_EQ(teardownCallCount, 0);
    EXPECT_EQ(indexState, kIndexFresh);
    EXPECT_EQ(peerRecords[ports[0].slot].socket, ports[0].pair.theirs) << "the connection stays open";
    EXPECT_TRUE(ports.buffer(0).started);
    ASSERT_TRUE(ports.peerSend(0, {2.0}));
    EXPECT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 1; }))
        << "the reader thread still runs";
    std::vector<double> got = ports.peerReceive(0, 10);
    ASSERT_EQ(got.size(), 10u);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], kClosingMarker);
    EXPECT_TRUE(ports.nothingSentBefore(0)) << "the immediate form sends no closing message";
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(Shutdown, ShutdownCallAfterCompletionCountsNothing) {
    ASSERT_EQ(ports.open({5408}), "");
    initCallCount = 1;
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    ASSERT_EQ(teardown(5408), 0);
    ASSERT_EQ(indexState, kIndexFresh);
    EXPECT_EQ(host.texts(), std::vector<std::string>{endWithoutClosingLine(5408)}) << host.dump();
    host.clear();
    EXPECT_EQ(teardown(5408), 0) << "the coupling is down: nothing is left to complete";
    EXPECT_EQ(teardownCallCount, 0);
    EXPECT_EQ(initCallCount, 0);
    EXPECT_EQ(peerRecords[ports[0].slot].socket, kNoSocket);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// Shutdown calls made while no coupling is up must leave the next coupling's
// count alone: its shutdown completes exactly at the call that matches its
// last start-up call, neither before (with a port still in use) nor never.
TEST_F(Shutdown, StrayCallsBeforeACouplingLeaveItsShutdownOnTime) {
    struct Case {
        const char* name;
        int32_t strayCalls;
        std::vector<int32_t> ports;  // one start-up call each, shut down in this order
    };
    const Case cases[] = {
        {"one stray call, then a coupling of two ports", 1, {5411, 5412}},
        {"two stray calls, then a coupling of one port", 2, {5414}},
        {"one stray call, then a coupling of three ports", 1, {5415, 5416, 5417}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PortSetup> setups;
        for (int32_t port : c.ports) setups.push_back({port});
        ASSERT_EQ(ports.open(setups), "");
        for (int32_t k = 0; k < c.strayCalls; ++k) EXPECT_EQ(teardown(5419), 0) << "stray call " << k + 1;
        EXPECT_EQ(teardownCallCount, 0);
        initCallCount = static_cast<int32_t>(c.ports.size());
        for (size_t i = 0; i < c.ports.size(); ++i) ASSERT_EQ(netShutdownSend(ports[i].peer()), 0);
        for (size_t i = 0; i + 1 < c.ports.size(); ++i) {
            EXPECT_EQ(teardown(c.ports[i]), static_cast<int32_t>(i + 1)) << "port " << c.ports[i];
            EXPECT_EQ(peerRecords[ports[c.ports.size() - 1].slot].socket, ports[c.ports.size() - 1].pair.theirs)
                << "the shutdown completed before the call for the last port";
        }
        EXPECT_EQ(teardown(c.ports.back()), 0) << "the call for the last port completes the shutdown";
        EXPECT_EQ(initCallCount, 0);
        EXPECT_EQ(teardownCallCount, 0);
        for (size_t i = 0; i < c.ports.size(); ++i) EXPECT_EQ(peerRecords[ports[i].slot].socket, kNoSocket);
        host.clear();
    }
}

TEST_F(Shutdown, CallsForAPortWithoutASlotStillCount) {
    // Three start-up calls, one of them refused: the third shutdown call
    // completes, and the one for a port without a slot sends nothing.
    ASSERT_EQ(ports.open({5409, 5410}), "");
    initCallCount = 3;
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    ASSERT_EQ(netShutdownSend(ports[1].peer()), 0);
    EXPECT_EQ(teardown(5409), 1);
    EXPECT_EQ(teardown(0), 2);
    EXPECT_EQ(peerRecords[ports[1].slot].socket, ports[1].pair.theirs);
    EXPECT_EQ(teardown(5410), 0);
    EXPECT_EQ(initCallCount, 0);
    expectClosingMessage(ports.peerReceiveAll(0), "port 5409");
    expectClosingMessage(ports.peerReceiveAll(1), "port 5410");
    // Both peers ended their streams without a closing message.
    EXPECT_EQ(host.texts(), std::vector<std::string>({endWithoutClosingLine(5409), endWithoutClosingLine(5410)}))
        << host.dump();
}

}  // namespace

namespace {

// A shutdown of one port outside any coupling: nothing resets its slot
// before the next coupling, so it must leave no mark of a shutdown there,
// or that coupling's crash on the port would pass for its own shutdown.
TEST(StrayShutdown, OnePortOutsideACouplingLeavesItsSlotOpenForTheNext) {
    resetLibraryState();
    HostLines host;
    int32_t port = 6390;
    kelva_com_teardown_c(&port);
    SlotIndex slot = slotForPort(port);
    ASSERT_NE(slot, -1);
    EXPECT_EQ(receiveBuffers[slot].streamEnd.load(), kStreamOpen) << "the stray shutdown marked the slot";
    resetReceiveBuffer(&receiveBuffers[slot]);
    resetLibraryState();
}

}  // namespace
