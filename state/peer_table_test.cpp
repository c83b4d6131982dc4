// The peer table and its port-to-slot index: claims, limits, and the rebuild
// that every launch starts with.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "state/peer_table.h"

namespace {

// The table is static state of the library: every test starts from the load
// state (all bytes zero, indexState 0) and leaves it behind.
class PeerTableTest : public ::testing::Test {
protected:
    // Zeroing portToSlot makes each port look as if it owned slot 0. That does no harm only
    // because indexState goes back to kIndexFresh as well: the next slotForPort then rebuilds the
    // index and fills it with -1 before looking anything up.
    static void loadState() {
        memset(peerRecords, 0, sizeof peerRecords);
        memset(portToSlot, 0, sizeof portToSlot);
        indexState = kIndexFresh;
    }
    void SetUp() override { loadState(); }
    void TearDown() override { loadState(); }

    // A snapshot in slot order, so comparing two of them shows a claim, a release or a port that
    // moved to another slot.
    static std::vector<int32_t> recordPorts() {
        std::vector<int32_t> ports;
        for (const PeerRecord& record : peerRecords) ports.push_back(record.port);
        return ports;
    }
    static int32_t claimedRecords() {
        int32_t n = 0;
        for (const PeerRecord& record : peerRecords) n += record.port != 0;
        return n;
    }
};

TEST_F(PeerTableTest, FirstPortsGetSlotsZeroAndOne) {
    EXPECT_EQ(slotForPort(5001), 0);
    EXPECT_EQ(slotForPort(5002), 1);
    // The repeated lookups must be answered from portToSlot. A second claim would give slot 2 and
    // raise the record count above 2.
    EXPECT_EQ(slotForPort(5001), 0);
    EXPECT_EQ(slotForPort(5002), 1);
    EXPECT_EQ(claimedRecords(), 2);
    EXPECT_EQ(peerRecords[0].port, 5001);
    EXPECT_EQ(peerRecords[1].port, 5002);
    EXPECT_EQ(portToSlot[5001], 0);
    EXPECT_EQ(portToSlot[5002], 1);
    EXPECT_EQ(indexState, kIndexInUse);
}

TEST_F(PeerTableTest, PortNumbersAtTheEdgesOfTheRange) {
    struct Case {
        int32_t port;
        bool valid;
    };
    // Port 0 has an index entry but is refused, because 0 marks a free record. 99999 is the last
    // entry and 100000 the first past the end. The lowest int32 is written as a subtraction
    // because 2147483648 does not fit an int.
    const Case cases[] = {
        {0, false},          {-5, false}, {100000, false}, {-2147483647 - 1, false},
        {2147483647, false}, {1, true},   {99999, true},
    };
    for (const Case& c : cases) {
        // Without a fresh table for each case, 99999 would get slot 1 behind port 1.
        loadState();
        SlotIndex slot = slotForPort(c.port);
        if (c.valid) {
            EXPECT_EQ(slot, 0) << "port " << c.port;
            EXPECT_EQ(peerRecords[0].port, c.port) << "port " << c.port;
            EXPECT_EQ(claimedRecords(), 1) << "port " << c.port;
        } else {
            EXPECT_EQ(slot, -1) << "port " << c.port;
            EXPECT_EQ(claimedRecords(), 0) << "port " << c.port << " claimed a record";
            // The next valid port still finds every record free.
            EXPECT_EQ(slotForPort(777), 0) << "after port " << c.port;
        }
    }
}

TEST_F(PeerTableTest, FullTableRefusesAFurtherPortAndStaysUnchanged) {
    // Ports 10000 to 11023 fill slots 0 to 1023 in order. The checks below mean nothing unless the
    // table is full, hence the assertion that stops the test.
    for (int32_t i = 0; i < kMaxPeers; ++i) ASSERT_EQ(slotForPort(10000 + i), i);
    std::vector<int32_t> before = recordPorts();
    EXPECT_EQ(slotForPort(20000), -1);
    // Asked twice because a refusal must leave no index entry behind, which the second lookup
    // would return as a slot.
    EXPECT_EQ(slotForPort(20000), -1);
    EXPECT_EQ(portToSlot[20000], -1);
    EXPECT_EQ(recordPorts(), before);
    // The ports that hold records still find them.
    EXPECT_EQ(slotForPort(10000), 0);
    EXPECT_EQ(slotForPort(10000 + kMaxPeers - 1), kMaxPeers - 1);
}

TEST_F(PeerTableTest, RebuildAfterALaunchStartsClaimsFromZero) {
    for (int32_t port = 101; port <= 105; ++port) slotForPort(port);
    ASSERT_EQ(slotForPort(777), 5);
    // Setting the state changes no record by itself; the next slotForPort sees a value of 10 or
    // less and rebuilds before it claims.
    indexState = kIndexLaunching;
    EXPECT_EQ(slotForPort(777), 0);
    EXPECT_EQ(indexState, kIndexInUse);
    EXPECT_EQ(claimedRecords(), 1);
    // Read straight from the index, since slotForPort would claim a record for each port it was
    // asked about.
    for (int32_t port = 101; port <= 105; ++port) EXPECT_EQ(portToSlot[port], -1) << "port " << port;
    // The others claim anew, in the order they are asked for.
    EXPECT_EQ(slotForPort(103), 1);
    EXPECT_EQ(slotForPort(101), 2);
}

TEST_F(PeerTableTest, IndexInUseIsNotRebuilt) {
    slotForPort(101);
    slotForPort(102);
    ASSERT_EQ(indexState, kIndexInUse);
    EXPECT_EQ(slotForPort(103), 2);
    EXPECT_EQ(slotForPort(101), 0);
    EXPECT_EQ(claimedRecords(), 3);
}

TEST_F(PeerTableTest, FreshStateRebuildsAndLeavesTheIndexInUse) {
    // After a complete shutdown the state is 0 again while records hold ports.
    slotForPort(101);
    slotForPort(102);
    indexState = kIndexFresh;
    // Port 102 held slot 1 before, so 0 proves that the old entry was dropped.
    EXPECT_EQ(slotForPort(102), 0);
    EXPECT_EQ(indexState, kIndexInUse);
    EXPECT_EQ(portToSlot[101], -1);
}

TEST_F(PeerTableTest, RebuildKeepsConnectionsAndClearsCachedInitialValues) {
    for (int32_t port = 101; port <= 106; ++port) slotForPort(port);
    // Slot 5 belongs to port 106. The reference stays good across the rebuild because the table is
    // a fixed array.
    PeerRecord& record = peerRecords[5];
    record.socket = 41;
    record.listenSocket = 42;
    record.listens = 1;
    record.ownTimeStep = 5e-05;
    record.peerTimeStep = 2e-05;
    record.timeValue = 3.5;
    record.initValues[0] = 1.25;
    record.initValues[kMaxInitValues - 1] = -8.0;
    strcpy(record.initText, "kept text");
    record.initState = 2;
    peerRecords[2].initState = 1;

    indexState = kIndexLaunching;
    // This lookup triggers the rebuild and takes slot 0, which leaves slot 5 free for the checks
    // below.
    EXPECT_EQ(slotForPort(9000), 0);

    EXPECT_EQ(record.port, 0);
    EXPECT_EQ(record.socket, 41);
    EXPECT_EQ(record.listenSocket, 42);
    EXPECT_EQ(record.listens, 1);
    EXPECT_EQ(record.ownTimeStep, 5e-05);
    EXPECT_EQ(record.peerTimeStep, 2e-05);
    EXPECT_EQ(record.timeValue, 3.5);
    EXPECT_EQ(record.initValues[0], 1.25);
    EXPECT_EQ(record.initValues[kMaxInitValues - 1], -8.0);
    EXPECT_STREQ(record.initText, "kept text");
    for (int32_t s = 0; s < kMaxPeers; ++s) EXPECT_EQ(peerRecords[s].initState, 0) << "slot " << s;
}

TEST_F(PeerTableTest, SameMapOrderGivesTheSameSlotsAtEveryLaunch) {
    // 5001 comes twice, so the repeat must give slot 1 again and use up no further record.
    const int32_t mapOrder[] = {5003, 5001, 5002, 5001};
    std::vector<SlotIndex> first;
    for (int32_t port : mapOrder) first.push_back(slotForPort(port));
    EXPECT_EQ(first, (std::vector<SlotIndex>{0, 1, 2, 1}));
    slotForPort(6000);  // a port claimed between launches
    indexState = kIndexLaunching;
    std::vector<SlotIndex> second;
    for (int32_t port : mapOrder) second.push_back(slotForPort(port));
    EXPECT_EQ(second, first);
}

}  // namespace
