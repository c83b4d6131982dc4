// Run-count agreement over loopback connections: what goes to every port of
// the map and when nothing does, a count announced by a peer, a failed send,
// an empty map, and calls outside a coupling. NrunMax only grows within a
// process, so every test works relative to the value it finds.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "kelvaplus.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"
#include "support/loopback.h"
#include "support/coupled_ports.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

class RunCountSync : public ::testing::Test {
protected:
    void SetUp() override {
        savedCount = connectionMap.numips;
        memcpy(savedPorts, connectionMap.ports, sizeof savedPorts);
        connectionMap.numips = 0;
    }
    void TearDown() override {
        ports.close();
        connectionMap.numips = savedCount;
        memcpy(connectionMap.ports, savedPorts, sizeof savedPorts);
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    void mapPorts(std::initializer_list<int32_t> list) {
        connectionMap.numips = 0;
        for (int32_t port : list) connectionMap.ports[connectionMap.numips++] = port;
    }
    static int32_t nrunMax(void) {
        lockEnter(GlobalLock());
        int32_t v = NrunMax;
        lockLeave(GlobalLock());
        return v;
    }
    // The peer of port i received exactly one run-count message with the
    // given count, and nothing after it.
    void expectRunCountMessage(size_t i, int32_t count) {
        SCOPED_TRACE("port " + std::to_string(ports[i].port));
        std::vector<double> got = ports.peerReceive(i, kMarkersPerMessage + 1);
        ASSERT_EQ(got.size(), static_cast<size_t>(kMarkersPerMessage + 1));
        for (int k = 0; k < kMarkersPerMessage; ++k)
            EXPECT_EQ(bitsAt(&got[static_cast<size_t>(k)]), 0xC1086A0000000000ull) << "marker " << k;
        EXPECT_EQ(bitsAt(&got[kMarkersPerMessage]), bitsOf(static_cast<double>(count))) << "the count, as a double";
        EXPECT_TRUE(ports.nothingSentBefore(i)) << "more than one message";
    }
    void expectNothingSent(size_t i) {
        EXPECT_TRUE(ports.nothingSentBefore(i)) << "port " << ports[i].port << " got something";
    }
    int32_t savedCount = 0;
    int32_t savedPorts[kMaxMapEntries];
    HostLines host;
    CoupledPorts ports{&host};
};

TEST_F(RunCountSync, CallerEqualToNrunMaxSendsNothing) {
    // At load NrunMax is 1, and a caller's 1 is this case.
    ASSERT_EQ(ports.open({5301, 5302}), "");
    mapPorts({5301, 5302});
    int32_t base = nrunMax();
    int32_t v = base;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(v, base);
    EXPECT_EQ(nrunMax(), base);
    expectNothingSent(0);
    expectNothingSent(1);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(RunCountSync, LargerCallerValueGoesToEveryPortOfTheMap) {
    ASSERT_EQ(ports.open({5303, 5304, 5305}), "");
    mapPorts({5303, 5304, 5305});
    int32_t base = nrunMax();
    int32_t v = base + 2;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(v, base + 2) << "the caller's value stays";
    EXPECT_EQ(nrunMax(), base + 2);
    for (size_t i = 0; i < 3; ++i) expectRunCountMessage(i, base + 2);
    // The same value again: nothing to agree on.
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(v, base + 2);
    for (size_t i = 0; i < 3; ++i) expectNothingSent(i);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(RunCountSync, CountAnnouncedByAPeerRaisesTheCallerAndGoesToEveryPort) {
    ASSERT_EQ(ports.open({5306, 5307, 5308}), "");
    mapPorts({5306, 5307, 5308});
    int32_t base = nrunMax();
    // The second port's peer announces base + 5; its reader thread, started
    // by a first read, raises NrunMax.
    int32_t port = 5307, zero = 0;
    double time = 0.0, endTime = 10.0;
    double unused = 0.0;
    ASSERT_EQ(kelva_com_read_c(&port, &unused, &zero, &time, &endTime), 0);
    ASSERT_TRUE(ports.peerSend(1, runCountMessage(base + 5)));
    uint32_t began = tickCountMs();
    while (nrunMax() != base + 5 && tickCountMs() - began < 10000u) sleepMs(1);
    ASSERT_EQ(nrunMax(), base + 5) << "the reader thread did not raise NrunMax";
    EXPECT_EQ(ports.unread(1), 0) << "the run-count message is no data";

    int32_t v = base + 2;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(v, base + 5) << "the caller is raised to the peer's count";
    EXPECT_EQ(nrunMax(), base + 5);
    for (size_t i = 0; i < 3; ++i) expectRunCountMessage(i, base + 5);

    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(v, base + 5);
    for (size_t i = 0; i < 3; ++i) expectNothingSent(i);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(RunCountSync, CountWaitingOnTheSocketOfAParkedReaderIsSeen) {
    // While the host keeps reading a port, its reader leaves the socket to
    // the host's reads, and a count that arrives between two reads waits on
    // the socket. The call takes it in before it compares.
    ASSERT_EQ(ports.open({5309, 5310}), "");
    mapPorts({5309, 5310});
    int32_t base = nrunMax();
    ReceiveBuffer& buffer = ports.buffer(1);
    ASSERT_TRUE(ports.readUntilParked(1)) << "the reader never parked";
    // Keeps the reader parked, as a host inside a read of the port would.
    buffer.hostWaiting = true;
    ASSERT_TRUE(ports.peerSend(1, runCountMessage(base + 4)));
    char peek[8];
    Watchdog dog(ports[1].pair.theirs, 10000);
    ASSERT_EQ(netRecv(ports[1].pair.theirs, peek, 8, kRecvPeek), 8) << "the count did not arrive";
    dog.disarm();
    ASSERT_EQ(nrunMax(), base) << "the parked reader took the count itself";

    int32_t v = base + 1;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    buffer.hostWaiting = false;
    EXPECT_EQ(v, base + 4) << "the waiting count was not seen";
    EXPECT_EQ(nrunMax(), base + 4);
    for (size_t i = 0; i < 2; ++i) expectRunCountMessage(i, base + 4);
    EXPECT_EQ(ports.unread(1), 0) << "the run-count message is no data";
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// Stands for a host whose callback makes system calls: on Windows these set
// the thread's last error, which is also its socket error.
void KELVA_CALL recordAndClearLastError(int32_t kind, int32_t length, const char* text, int32_t length2) {
    HostLines::record(kind, length, text, length2);
    netSetLastError(kWsaNoError);
}

struct FailedSendCase {
    const char* name;
    HostMessageCallback callback;
};

TEST_F(RunCountSync, FailedSendOnTheSecondOfThreePortsStopsTheSendsAndIsReported) {
    const FailedSendCase cases[] = {
        {"plain host callback", &HostLines::record},
        {"host callback that changes the thread's last error", &recordAndClearLastError},
    };
    for (const FailedSendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Slots in another order than the ports: the map's order decides.
        ASSERT_EQ(ports.open({5311, 5309, 5310}), "");
        mapPorts({5309, 5310, 5311});
        host.clear();
        kelva_plus_write_callback(c.callback);
        int32_t base = nrunMax();
        int32_t v = base + 3;
        int32_t r;
        {
            FaultPlan resets(kCallSend, 2, 1, kWsaECONNRESET);
            r = kelva_plus_sync_nrun_c(&v);
            EXPECT_EQ(resets.callsSeen(), 2) << "no send after the failed one";
        }
        kelva_plus_write_callback(&HostLines::record);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(host.texts(), std::vector<std::string>({"Error Sending NRUN Synchronization message.",
                                                          "Sending : Connection reset by peer"}))
            << host.dump();
        EXPECT_EQ(nrunMax(), base + 3) << "NrunMax takes the new value after a failed send too";
        EXPECT_EQ(v, base + 3);
        expectRunCountMessage(1, base + 3);  // port 5309, first in the map
        expectNothingSent(2);                // port 5310, whose send failed
        expectNothingSent(0);                // port 5311, after it
        ports.close();
    }
}

TEST_F(RunCountSync, CallerBelowNrunMaxKeepsTheRaisedValueWhenASendFails) {
    ASSERT_EQ(ports.open({5312, 5313}), "");
    mapPorts({5312, 5313});
    int32_t base = nrunMax();
    raiseNrunMax(base + 4);
    int32_t v = base;
    {
        FaultPlan resets(kCallSend, 1, 1, kWsaECONNRESET);
        EXPECT_EQ(kelva_plus_sync_nrun_c(&v), -1);
    }
    EXPECT_EQ(v, base + 4);
    EXPECT_EQ(nrunMax(), base + 4);
    expectNothingSent(0);
    expectNothingSent(1);
    EXPECT_EQ(host.texts().size(), 2u) << host.dump();
}

TEST_F(RunCountSync, EmptyMapTakesTheLargerValueAndSendsNothing) {
    ASSERT_EQ(ports.open({5314}), "");
    int32_t base = nrunMax();
    int32_t v = base + 4;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(v, base + 4);
    EXPECT_EQ(nrunMax(), base + 4);
    int32_t lower = base + 1;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&lower), 0);
    EXPECT_EQ(lower, base + 4) << "the caller is raised";
    EXPECT_EQ(nrunMax(), base + 4) << "never lowered";
    expectNothingSent(0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(RunCountSync, MapEntriesWithoutARecordAreSkipped) {
    ASSERT_EQ(ports.open({5315, 5316}), "");
    mapPorts({5315, 100000, 0, 5316});
    int32_t claimedBefore = 0;
    for (const PeerRecord& record : peerRecords) claimedBefore += record.port != 0 ? 1 : 0;
    int32_t v = nrunMax() + 1;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    expectRunCountMessage(0, v);
    expectRunCountMessage(1, v);
    int32_t claimedAfter = 0;
    for (const PeerRecord& record : peerRecords) claimedAfter += record.port != 0 ? 1 : 0;
    EXPECT_EQ(claimedAfter, claimedBefore) << "no record was claimed for them";
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(RunCountSync, CallOutsideACouplingIsSafe) {
    // Before any start-up, and after a completed shutdown: the count is kept,
    // nothing is sent, and one line says so.
    ASSERT_EQ(ports.open({5317}), "");
    ASSERT_EQ(initCallCount, 0);
    couplingLaunched = false;
    int32_t v = nrunMax() + 1;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
    EXPECT_EQ(nrunMax(), v);
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"kelva_plus_sync_nrun_c: the coupling is not started (call "
                                                      "kelva_com_init_c first): the run count " +
                                                      std::to_string(v) + " is kept and announced to no peer."}));
    host.clear();
    EXPECT_TRUE(ports.nothingSentBefore(0)) << "a run-count message went out before the start-up";
    couplingLaunched = true;

    initCallCount = 1;
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    int32_t port = 5317;
    ASSERT_EQ(kelva_com_teardown_c(&port), 0);
    ASSERT_EQ(initCallCount, 0);
    EXPECT_EQ(host.texts(), std::vector<std::string>{endWithoutClosingLine(5317)})
        << "the peer sent no closing message";
    host.clear();
    int32_t w = v + 1;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&w), 0);
    EXPECT_EQ(nrunMax(), w);
    // A lower count is raised to the largest, as in a coupling.
    int32_t lower = 1;
    EXPECT_EQ(kelva_plus_sync_nrun_c(&lower), 0);
    EXPECT_EQ(lower, w);
    EXPECT_EQ(host.texts().size(), 2u) << host.dump();
    // The same count again has nothing to announce: no line.
    host.clear();
    EXPECT_EQ(kelva_plus_sync_nrun_c(&w), 0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

}  // namespace
