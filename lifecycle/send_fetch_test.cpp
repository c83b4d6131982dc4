// The per-step send, the fetch of a peer's initial values and the time value,
// over loopback connections installed as the coupling's own: what the cache
// serves, what a fetch receives and keeps, and the ports that have no
// connection or no coupling.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "kelvaplus.h"
#include "support/coupled_ports.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

class SendFetch : public ::testing::Test {
protected:
    void TearDown() override {
        ports.close();
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    static int32_t fetch(int32_t port, void* data, int32_t count, double* peerTimeStep) {
        return kelva_com_getdata_c(&port, peerTimeStep, data, &count);
    }
    static int32_t write(int32_t port, std::vector<double> values, double delt = 0.001) {
        int32_t count = static_cast<int32_t>(values.size());
        return kelva_com_write_c(&port, values.data(), &count, &delt);
    }
    HostLines host;
    CoupledPorts ports{&host};
};

TEST_F(SendFetch, ValuesReceivedByAFetchAreKeptAndServedAgainWithoutTraffic) {
    ASSERT_EQ(ports.open({6101}), "");
    peerRecords[ports[0].slot].peerTimeStep = 0.25;
    ASSERT_TRUE(ports.peerSend(0, {1.5, -2.5, 3.5}));
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass == 0 ? "from the socket" : "from the cache");
        double values[3] = {0.0, 0.0, 0.0};
        double step = -1.0;
        EXPECT_EQ(fetch(6101, values, 3, &step), 0);
        EXPECT_EQ(std::vector<double>(values, values + 3), (std::vector<double>{1.5, -2.5, 3.5}));
        EXPECT_EQ(step, 0.25);
        EXPECT_EQ(peerRecords[ports[0].slot].initState, kValuesCached);
    }
    // A later array is still on the socket: the cache took nothing more.
    ASSERT_TRUE(ports.peerSend(0, {9.0}));
    double more = 0.0;
    EXPECT_EQ(receiveFloatArray(ports[0].slot, &more, 1, kBlockingMode), 8);
    EXPECT_EQ(more, 9.0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(SendFetch, TextReceivedByAFetchIsKeptWithZerosAfterIt) {
    ASSERT_EQ(ports.open({6102}), "");
    const char text[] = "hello";
    int32_t length = 5;
    ASSERT_TRUE(ports.peerSendBytes(0, &length, 4));
    ASSERT_TRUE(ports.peerSendBytes(0, text, 5));
    static char area[12000];
    for (int pass = 0; pass < 2; ++pass) {
        memset(area, 'x', sizeof area);
        double step = -1.0;
        EXPECT_EQ(fetch(6102, area, -3, &step), 0);
        EXPECT_STREQ(area, "hello");
        EXPECT_EQ(peerRecords[ports[0].slot].initState, kTextCached);
    }
    const PeerRecord& record = peerRecords[ports[0].slot];
    EXPECT_STREQ(record.initText, "hello");
    for (size_t k = 5; k < sizeof record.initText; ++k) ASSERT_EQ(record.initText[k], '\0') << k;
    // A count above 0 names an area of that many doubles: no more is copied.
    double two[3] = {7.0, 7.0, 7.0};
    double step = -1.0;
    EXPECT_EQ(fetch(6102, two, 2, &step), 0);
    EXPECT_EQ(memcmp(two, "hello\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(two[2], 7.0);
}

TEST_F(SendFetch, CacheKeepsAtMostItsRoomOfValues) {
    ASSERT_EQ(ports.open({6103}), "");
    PeerRecord& record = peerRecords[ports[0].slot];
    std::vector<double> many(300);
    for (size_t k = 0; k < many.size(); ++k) many[k] = static_cast<double>(k);
    cacheInitialValues(record, many.data(), 300);
    EXPECT_EQ(record.initState, kValuesCached);
    EXPECT_EQ(record.initValues[kMaxInitValues - 1], kMaxInitValues - 1.0);
    cacheInitialValues(record, many.data(), 0);
    EXPECT_EQ(record.initState, kValuesCached);
    EXPECT_TRUE(ports.nothingSentBefore(0));
}

// A port of the coupling that has no connection (its connect failed, or the
// map does not list it): the fetch and the read refuse with one line rather
// than receive on the invalid handle, which would end the process or start
// a reader on nothing; the write reports its failed send as always.
TEST_F(SendFetch, PortWithoutAConnectionRefusesWithoutEndingTheProcess) {
    PortSetup unconnected;
    unconnected.port = 6104;
    unconnected.connected = false;
    ASSERT_EQ(ports.open(std::vector<PortSetup>{unconnected}), "");
    const std::string line = "port 6104 is not coupled: the start-up made no connection on it.";
    double values[2] = {9.0, 9.0};
    double step = -1.0;
    EXPECT_EQ(fetch(6104, values, 2, &step), 4);
    EXPECT_EQ(values[0], 9.0);
    EXPECT_EQ(step, -1.0);
    EXPECT_EQ(host.texts(), std::vector<std::string>{"kelva_com_getdata_c: " + line});
    host.clear();
    static char area[12000];
    EXPECT_EQ(fetch(6104, area, 0, &step), 4);
    EXPECT_EQ(host.texts(), std::vector<std::string>{"kelva_com_getdata_c: " + line});
    EXPECT_EQ(peerRecords[ports[0].slot].initState, kNothingCached);
    host.clear();
    int32_t port = 6104, count = 2;
    double time = 0.0, endTime = 100.0;
    EXPECT_EQ(kelva_com_read_c(&port, values, &count, &time, &endTime), -1);
    EXPECT_EQ(host.texts(), std::vector<std::string>{"kelva_com_read_c: " + line});
    EXPECT_FALSE(ports.buffer(0).started) << "a reader thread was started on the invalid handle";
    host.clear();
    EXPECT_EQ(write(6104, {1.0}, 0.001), -1);
    ASSERT_EQ(host.texts().size(), 2u) << host.dump();
    EXPECT_EQ(host.texts()[0], "Error Sending Array with delt : 0.001");
    EXPECT_EQ(host.texts()[1].rfind("Sending : ", 0), 0u) << host.texts()[1];
}

TEST_F(SendFetch, WriteSendsTheArrayAndACountOfZeroCountsAsSent) {
    ASSERT_EQ(ports.open({6105}), "");
    EXPECT_EQ(write(6105, {}), 1);
    EXPECT_EQ(write(6105, {4.5, 5.5}), 1);
    EXPECT_EQ(ports.peerReceive(0, 2), (std::vector<double>{4.5, 5.5}));
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// Outside a coupling the calls find no record: nothing goes out on a
// connection that an earlier coupling left, and the index stays unbuilt.
TEST_F(SendFetch, CallsOutsideACouplingTouchNoRecord) {
    ASSERT_EQ(ports.open({6106}), "");
    peerRecords[ports[0].slot].timeValue = 3.5;
    couplingLaunched = false;
    indexState = kIndexFresh;
    EXPECT_EQ(write(6106, {1.0}), -1);
    double values[1] = {9.0};
    double step = -1.0;
    EXPECT_EQ(fetch(6106, values, 1, &step), 4);
    int32_t port = 6106;
    EXPECT_EQ(kelva_com_gettime_c(&port), 0.0);
    EXPECT_EQ(indexState, kIndexFresh) << "a call outside a coupling built the port index";
    const std::string tail = ": port 6106 is not coupled: the coupling is not started (call kelva_com_init_c first).";
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"kelva_com_write_c" + tail, "kelva_com_getdata_c" + tail,
                                                      "kelva_com_gettime_c" + tail}));
    couplingLaunched = true;
    indexState = kIndexInUse;
    EXPECT_EQ(kelva_com_gettime_c(&port), 3.5);
    EXPECT_TRUE(ports.nothingSentBefore(0));
}

}  // namespace
