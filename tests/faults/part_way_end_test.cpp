// A peer whose connection ends part-way through an array. A reset after 8
// of 16 bytes is a failure: the wait-all receive reports it (10054, -1),
// and the start-up and the fetch of initial values end the process with
// their two lines, as for any failed receive of initial values. A clean end
// of the stream after 8 bytes stays the short count, which those calls take
// as done. The reset is a real one: the peer closes with the library's
// bytes unread, and its system answers with a reset.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "sink/message_sink.h"
#include "kelvaplus.h"
#include "state/peer_table.h"
#include "support/coupled_ports.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

const int32_t kPort = 5421;  // slot 0

class PartWayEnd : public ::testing::Test {
protected:
    void SetUp() override {
        savedVerify = verifyPorts;
        verifyPorts = false;
        ASSERT_EQ(ports.open({kPort}, 0.5), "");
        peerRecords[ports[0].slot].peerTimeStep = 0.75;
        host.clear();
    }
    void TearDown() override {
        ports.close();
        verifyPorts = savedVerify;
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    // The peer's side of a part-way end: once the library's `unread` bytes
    // have arrived (and stay unread), one value of 8 bytes, then either a
    // close, which resets because of the unread bytes, or a half-close,
    // which is the clean end of the stream. After delayMs, so that the
    // library's receive may already be waiting.
    void peerEndsAfterOneValue(int32_t unread, bool reset, int32_t delayMs) {
        SocketHandle peer = ports[0].peer();
        for (int32_t waited = 0; waited < 10000; waited += 5) {
            char probe[64];
            if (netRecv(peer, probe, unread, kRecvPeek | kRecvNoWait) >= unread) break;
            sleepMs(5);
        }
        sleepMs(delayMs);
        const double one = 1.5;
        netSend(peer, &one, 8);
        sleepMs(50);
        if (reset) {
            netClose(peer);
            ports[0].pair.ours = kNoSocket;
        } else {
            netShutdownSend(peer);
        }
    }
    // In the child process of a death test: the start-up (later 0) or the
    // fetch (later 1) meets half the values and a reset, which came before
    // the call or while its receive waits. The process ends in the call,
    // so the peer's thread is never joined: it runs detached.
    void receiveInitialValuesFromAPeerThatResets(int32_t later, bool resetFirst) {
        kelva_plus_write_callback(toStandardError);
        std::vector<double> data(2, 10.0);
        if (resetFirst) {
            // Bytes of this end that the peer leaves unread, so that its close resets.
            netSend(peerRecords[ports[0].slot].socket, "unread by the peer", 16);
            if (later == 1) startUp(1, data);
            peerEndsAfterOneValue(16, true, 0);
            sleepMs(100);
            // The start-up's own send meets the reset first and takes its error.
            if (later == 0) startUp(0, data);
            if (later == 1) fetch(data);
        } else {
            std::thread([this] { peerEndsAfterOneValue(16, true, 100); }).detach();
            if (later == 0) {
                startUp(0, data);
            } else if (startUp(1, data) == 0) {
                fetch(data);
            }
        }
        fprintf(stderr, "the call came back\n");
        fflush(stderr);
        exit(0);
    }
    static int32_t startUp(int32_t later, std::vector<double>& data) {
        int32_t port = kPort;
        int32_t source = 1;
        double ownStep = 0.5;
        double peerStep = -1.0;
        int32_t spare = 0;
        int32_t count = static_cast<int32_t>(data.size());
        return kelva_com_init_c(&port, &later, &source, &ownStep, &peerStep, &spare, data.data(), &count);
    }
    static int32_t fetch(std::vector<double>& data) {
        int32_t port = kPort;
        double peerStep = -1.0;
        int32_t count = static_cast<int32_t>(data.size());
        return kelva_com_getdata_c(&port, &peerStep, data.data(), &count);
    }
    static void KELVA_CALL toStandardError(int32_t, int32_t, const char* text, int32_t) {
        fprintf(stderr, "[host] %s\n", text);
        fflush(stderr);
    }
    bool savedVerify = true;
    HostLines host;
    CoupledPorts ports{&host};
};

struct WireCase {
    const char* name;
    bool reset;       // else the peer ends its side cleanly
    int32_t delayMs;  // 0: all has arrived before the receive; else the receive waits for the end
    bool sendFirst;   // this end sends once more before it receives: a send that meets the reset takes its error
};

const WireCase kWireCases[] = {
    {"reset, already there", true, 0, false},
    {"reset while the receive waits", true, 150, false},
    {"reset, its error taken by a send", true, 0, true},
    {"clean end, already there", false, 0, false},
    {"clean end while the receive waits", false, 150, false},
    {"clean end, then a send", false, 0, true},
};

TEST_F(PartWayEnd, WaitAllReceiveReportsAResetAndCountsACleanEndShort) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.name);
        if (&c != &kWireCases[0]) {
            ASSERT_EQ(ports.open({kPort}, 0.5), "");
        }
        const SlotIndex slot = ports[0].slot;
        // Bytes from the library's end that the peer leaves unread.
        ASSERT_EQ(netSend(peerRecords[slot].socket, "unread by the peer", 16), 16);
        double area[2] = {-7.0, -7.0};
        int32_t r;
        int32_t code;
        {
            JoinedThread peer([&] { peerEndsAfterOneValue(16, c.reset, c.delayMs); });
            if (c.delayMs == 0) sleepMs(300);
            if (c.sendFirst) sendFloatArray(slot, area, 2);
            r = receiveFloatArray(slot, area, 2, kBlockingMode);
            code = netLastError();
        }
        if (c.reset) {
            EXPECT_EQ(r, -1) << "half an array and a reset must not pass for a clean close";
            EXPECT_EQ(code, kWsaECONNRESET);
            double again[2] = {-7.0, -7.0};
            EXPECT_LE(receiveFloatArray(slot, again, 2, kBlockingMode), 0) << "nothing further comes";
            EXPECT_EQ(again[0], -7.0);
        } else {
            EXPECT_EQ(r, 8) << "the end of the stream after one value is a short count";
            EXPECT_EQ(area[0], 1.5);
            EXPECT_EQ(area[1], -7.0) << "the value that did not arrive keeps its old content";
            EXPECT_EQ(receiveFloatArray(slot, area, 2, kBlockingMode), 0);
        }
        ports.close();
    }
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(PartWayEnd, CleanEndAfterHalfTheInitialValuesIsTakenAsDone) {
    std::vector<double> data = {10.0, 20.0};
    int32_t r;
    {
        JoinedThread peer([&] { peerEndsAfterOneValue(16, false, 100); });
        r = startUp(0, data);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(data, std::vector<double>({1.5, 20.0})) << "the value that did not arrive keeps the own value";
    EXPECT_EQ(peerRecords[ports[0].slot].initValues[0], 1.5);
    EXPECT_EQ(peerRecords[ports[0].slot].initValues[1], 20.0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(PartWayEnd, CleanEndInTheFetchIsTakenAsDoneAndToldOnce) {
    std::vector<double> data = {10.0, 20.0};
    ASSERT_EQ(startUp(1, data), 0);
    std::vector<double> fetched = {-3.0, -3.0};
    int32_t r;
    {
        JoinedThread peer([&] { peerEndsAfterOneValue(16, false, 100); });
        r = fetch(fetched);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fetched, std::vector<double>({1.5, -3.0}));
    // The fetch met the end of a stream that carried no closing message.
    EXPECT_EQ(host.texts(), std::vector<std::string>{endWithoutClosingLine(kPort)}) << host.dump();
    host.clear();
    std::vector<double> cached = {0.0, 0.0};
    EXPECT_EQ(fetch(cached), 0);
    EXPECT_EQ(cached, fetched) << "served from the cache";
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// The start-up and the fetch end the process on a failed receive of initial
// values: a reset after half of them is one.
struct EndCase {
    const char* name;
    int32_t later;  // the start-up's receive-later flag: 1 leaves the receive to the fetch
    const char* lines;
};

TEST_F(PartWayEnd, ResetAfterHalfTheInitialValuesEndsTheProcess) {
    const EndCase cases[] = {
        {"start-up", 0,
         "\\[host\\] \\*\\* In KELVA_COM_INIT_Cpp, Error returned from receiveFloatArray for id: 0, port 5421\n"
         "\\[host\\] In KELVA_COM_INIT_Cpp, Recieving : Connection reset by peer\n"},
        {"fetch", 1,
         "\\[host\\] \\*\\* In KELVA_COM_GETDATA_Cpp, Error returned from receiveFloatArray for id: 0, port 5421\n"
         "\\[host\\] In KELVA_COM_GETDATA_Cpp, Recieving : Connection reset by peer\n"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const EndCase& c : cases) {
        for (bool resetFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (resetFirst ? ", reset before the call" : ", reset while it waits"));
            uint32_t before = tickCountMs();
            EXPECT_EXIT(receiveInitialValuesFromAPeerThatResets(c.later, resetFirst), ::testing::ExitedWithCode(1),
                        c.lines);
            EXPECT_GE(tickCountMs() - before, 900u) << "the process ends a second after its lines";
        }
    }
}

// Where the process may not end (the library inside an FMU), the same reset
// makes the start-up and the fetch call the replacement once, send the same
// two lines and fail with 4; the process lives on.
int32_t processEndsAsked = 0;
void countProcessEnd(void) { ++processEndsAsked; }

TEST_F(PartWayEnd, WithAReplacementOfTheProcessEndTheCallFailsWithFour) {
    const EndCase cases[] = {
        {"start-up", 0, "** In KELVA_COM_INIT_Cpp, Error returned from receiveFloatArray for id: 0, port 5421"},
        {"fetch", 1, "** In KELVA_COM_GETDATA_Cpp, Error returned from receiveFloatArray for id: 0, port 5421"},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            ASSERT_EQ(ports.open({kPort}, 0.5), "");
        }
        host.clear();
        processEndsAsked = 0;
        replaceProcessEnd(countProcessEnd);
        std::vector<double> data(2, 10.0);
        int32_t r;
        {
            JoinedThread peer([&] { peerEndsAfterOneValue(16, true, 100); });
            r = startUp(c.later, data);
            if (c.later == 1 && r == 0) r = fetch(data);
        }
        replaceProcessEnd(nullptr);
        EXPECT_EQ(r, 4);
        EXPECT_EQ(processEndsAsked, 1);
        std::vector<std::string> lines = host.texts();
        ASSERT_EQ(lines.size(), 2u) << host.dump();
        EXPECT_EQ(lines[0], c.lines);
        EXPECT_EQ(lines[1].rfind("In KELVA_COM_", 0), 0u) << lines[1];
        ports.close();
    }
}

}  // namespace
