// The blocking read over real loopback connections: the first read's sizing
// and launch, the end-of-run rule, the positions after a read, closed and
// failed ports, the 10-second warning, and the reads that are refused.
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaplus.h"
#include "connections/blocking_read.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"
#include "support/coupled_ports.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

class BlockingRead : public ::testing::Test {
protected:
    void TearDown() override {
        ports.close();
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    int32_t read(int32_t port, std::vector<double>& values, int32_t count, double time = 0.0, double endTime = 100.0) {
        if (count > 0 && values.size() < static_cast<size_t>(count)) values.resize(static_cast<size_t>(count), 99.0);
        return kelva_com_read_c(&port, values.data(), &count, &time, &endTime);
    }
    int32_t capacity(size_t i) {
        ReceiveBuffer& b = ports.buffer(i);
        lockBuffer(&b);
        int32_t c = b.capacity;
        unlockBuffer(&b);
        return c;
    }
    void positions(size_t i, int32_t* readPos, int32_t* writePos) {
        ReceiveBuffer& b = ports.buffer(i);
        lockBuffer(&b);
        *readPos = b.readPos;
        *writePos = b.writePos;
        unlockBuffer(&b);
    }
    static std::vector<double> ramp(int32_t n, double from) {
        std::vector<double> v(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
        return v;
    }
    HostLines host;
    CoupledPorts ports{&host};
};

// ------------------------------------------------------------- sizing --

struct SizingCase {
    double time;
    double ownTimeStep;
    int32_t count;
    int32_t capacity;
};

const SizingCase kSizingCases[] = {
    {0.0, 0.5, 5, 10},                      // r below 1 counts as 1: two arrays
    {2.0, 0.25, 4, 36},                     // 8 steps elapsed: 8 + 1 arrays
    {0.5, 0.25, 3, 9},                      // 2 steps: 3 arrays
    {0.9, 1.0, 4, 8},                       // 0.9 steps: still two arrays
    {0.74, 0.25, 2, 6},                     // 2.96 steps truncate to 2
    {1e5, 1e-4, 256, kFirstSizingCap},      // a billion steps: capped, not billions of values
    {1e300, 1e-300, 256, kFirstSizingCap},  // the ratio overflows to infinity
};

TEST(BlockingReadSizing, FirstReadCapacityTable) {
    for (const SizingCase& c : kSizingCases) {
        EXPECT_EQ(firstReadCapacity(c.time, c.ownTimeStep, c.count), c.capacity)
            << "time " << c.time << ", own time step " << c.ownTimeStep << ", count " << c.count;
    }
}

TEST(BlockingReadSizing, UndefinedRatiosStillGiveAtLeastOneArray) {
    struct Odd {
        double time, step;
    };
    const Odd odd[] = {{3.0, 0.0}, {3.0, -0.5}, {NAN, 0.25}, {-4.0, 0.25}, {INFINITY, 0.25}, {3.0, NAN}};
    for (const Odd& o : odd) {
        int32_t c = firstReadCapacity(o.time, o.step, 7);
        EXPECT_GE(c, 7) << "time " << o.time << ", own time step " << o.step;
        EXPECT_LE(c, kFirstSizingCap) << "time " << o.time << ", own time step " << o.step;
    }
    EXPECT_EQ(firstReadCapacity(5.0, 1.0, 0), 0) << "a count of 0 asks for no room";
    EXPECT_GE(firstReadCapacity(0.0, 1.0, kFirstSizingCap * 2), kFirstSizingCap * 2) << "the cap never cuts one array";
}

TEST_F(BlockingRead, FirstReadSizesTheBufferFromTheTimeAndTheOwnTimeStep) {
    for (const SizingCase& c : kSizingCases) {
        SCOPED_TRACE("time " + std::to_string(c.time) + ", own time step " + std::to_string(c.ownTimeStep) +
                     ", count " + std::to_string(c.count));
        ASSERT_EQ(ports.open({5101}, c.ownTimeStep), "");
        std::vector<double> sent = ramp(c.count, 0.5);
        ASSERT_TRUE(ports.peerSend(0, sent));
        std::vector<double> values;
        ASSERT_EQ(read(5101, values, c.count, c.time, c.time * 2.0 + 1.0), c.count);
        EXPECT_EQ(values, sent);
        EXPECT_EQ(capacity(0), c.capacity);
        EXPECT_EQ(ports.buffer(0).id, ports[0].slot) << "the first read numbers the buffer with its slot";
        ports.close();
    }
}

TEST_F(BlockingRead, CountZeroReturnsAtOnceAndDoesNotResize) {
    ASSERT_EQ(ports.open({5102}, 1.0), "");
    std::vector<double> values(1, 99.0);
    EXPECT_EQ(read(5102, values, 0, 5.0, 10.0), 0);
    EXPECT_TRUE(ports.buffer(0).started) << "the first read starts the reader, whatever the count";
    EXPECT_EQ(capacity(0), 1);
    ASSERT_TRUE(ports.peerSend(0, {1.0, 2.0, 3.0}));
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 3; }));
    EXPECT_EQ(read(5102, values, 0, 5.0, 10.0), 0);
    EXPECT_EQ(ports.unread(0), 3) << "a count of 0 takes nothing";
    EXPECT_EQ(values[0], 99.0);
    // With nothing to take, a host may give no array at all.
    int32_t port = 5102, zero = 0;
    double time = 5.0, endTime = 10.0;
    EXPECT_EQ(kelva_com_read_c(&port, nullptr, &zero, &time, &endTime), 0);
    EXPECT_EQ(ports.unread(0), 3);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// --------------------------------------------------------- end of run --

struct EndCase {
    double time;
    double endTime;
    bool endOfRun;  // true: 1 and zeros at once; false: the values, as usual
};

TEST_F(BlockingRead, EndOfRunRule) {
    const EndCase cases[] = {
        {1.0, 1.0000005, true}, {1.0, 1.0, true},      {1.0, 1.000001, true}, {2.0, 1.0, true},
        {5e-7, 1e-6, true},     {1.0, 1.00001, false}, {0.0, 0.0, false},     {0.0, -3.0, false},
        {-1.0, -1.0, false},    {1e-6, 2e-6, true},  // 2e-6 is twice 1e-6 in binary too: the difference is exactly 1e-6
        {1e-6, 2.1e-6, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE("time " + std::to_string(c.time) + ", end time " + std::to_string(c.endTime));
        ASSERT_EQ(ports.open({5103}), "");
        ASSERT_TRUE(ports.peerSend(0, {4.5, 5.5}));
        std::vector<double> values(2, 99.0);
        int32_t r = read(5103, values, 2, c.time, c.endTime);
        EXPECT_TRUE(ports.buffer(0).started) << "the first read starts the reader, also at the end of the run";
        if (c.endOfRun) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(values, std::vector<double>({0.0, 0.0}));
            // The reader runs and stores the step's values; they stay unread.
            EXPECT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 2; }));
        } else {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(values, std::vector<double>({4.5, 5.5}));
        }
        ports.close();
    }
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// The end of the run gives zeros and 1 on a port with no connection too:
// the run is over, whatever became of the port.
TEST_F(BlockingRead, EndOfRunOnAPortWithoutAConnectionGivesOneAndZeros) {
    PortSetup unconnected;
    unconnected.port = 5131;
    unconnected.connected = false;
    ASSERT_EQ(ports.open(std::vector<PortSetup>{unconnected}), "");
    std::vector<double> values(3, 99.0);
    EXPECT_EQ(read(5131, values, 3, 100.0, 100.0), 1);
    EXPECT_EQ(values, std::vector<double>(3, 0.0));
    EXPECT_TRUE(host.texts().empty()) << host.dump();
    EXPECT_FALSE(ports.buffer(0).started) << "a reader thread was started on no connection";
    // Before the end it is refused as before.
    EXPECT_EQ(read(5131, values, 3, 1.0, 100.0), -1);
}

TEST_F(BlockingRead, EndOfRunWithCountOneAlsoGivesOne) {
    ASSERT_EQ(ports.open({5104}), "");
    std::vector<double> values(1, 99.0);
    EXPECT_EQ(read(5104, values, 1, 3.0, 3.0), 1);
    EXPECT_EQ(values[0], 0.0);
}

// --------------------------------------------------------- positions --

TEST_F(BlockingRead, ReadTakingTheLastValuePutsBothPositionsBackToZero) {
    ASSERT_EQ(ports.open({5105}), "");
    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, ramp(6, 1.0)));
    ASSERT_EQ(read(5105, values, 6), 6);
    EXPECT_EQ(values, ramp(6, 1.0));
    int32_t readPos, writePos;
    positions(0, &readPos, &writePos);
    EXPECT_EQ(readPos, 0);
    EXPECT_EQ(writePos, 0);

    ASSERT_TRUE(ports.peerSend(0, ramp(9, 10.0)));
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 9; }));
    ASSERT_EQ(read(5105, values, 6), 6);
    EXPECT_EQ(values, ramp(6, 10.0));
    positions(0, &readPos, &writePos);
    EXPECT_EQ(readPos, 6) << "values remain: the positions stay";
    EXPECT_EQ(writePos, 9);
    ASSERT_EQ(read(5105, values, 3), 3);
    EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 3), ramp(3, 16.0));
    positions(0, &readPos, &writePos);
    EXPECT_EQ(readPos, 0);
    EXPECT_EQ(writePos, 0);
}

struct ClosingCase {
    const char* name;
    bool closingMessage;  // the peer sends the closing message; else it only ends the stream
};

TEST_F(BlockingRead, ClosedPortHandsOutTheWholeArraysLeftThenZero) {
    const ClosingCase cases[] = {{"closing message", true}, {"end of the stream", false}};
    for (const ClosingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ports.open({5106}), "");
        const int32_t count = 4;
        ASSERT_TRUE(ports.peerSend(0, ramp(count + 3, 1.0)));
        if (c.closingMessage) {
            ASSERT_TRUE(ports.peerSend(0, closingMessage()));
        } else {
            ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
        }
        std::vector<double> values;
        ASSERT_EQ(read(5106, values, count), count);
        EXPECT_EQ(values, ramp(count, 1.0));
        ASSERT_TRUE(ports.waitForReaderEnd(0));
        EXPECT_TRUE(ports.buffer(0).closed);
        EXPECT_FALSE(ports.buffer(0).failed);
        EXPECT_TRUE(host.texts().empty()) << "no line while values are handed out: " << host.dump();
        values.assign(count, 99.0);
        EXPECT_EQ(read(5106, values, count), 0);
        EXPECT_EQ(values, std::vector<double>(count, 99.0)) << "values unchanged";
        // An end without the closing message is told once, by the first read
        // that meets it; a closing message is a clean close and says nothing.
        std::vector<std::string> told;
        if (!c.closingMessage) told.push_back(endWithoutClosingLine(5106));
        EXPECT_EQ(host.texts(), told) << host.dump();
        host.clear();
        EXPECT_EQ(read(5106, values, count), 0);
        EXPECT_EQ(ports.unread(0), 3) << "the part of an array stays";
        EXPECT_EQ(read(5106, values, 3), 3) << "a smaller count still takes what is left";
        EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 3), ramp(3, 5.0));
        EXPECT_EQ(read(5106, values, count), 0);
        EXPECT_TRUE(host.texts().empty()) << "told once: " << host.dump();
        ports.close();
        host.clear();
    }
}

// ------------------------------------------------- who takes the bytes --

TEST_F(BlockingRead, ReaderParksWhileTheHostKeepsReadingAndTakesTheSocketBackWhenItStops) {
    ASSERT_EQ(ports.open({5120}), "");
    int32_t parkedSteps = 0;
    std::vector<double> values;
    for (int32_t step = 0; step < 300; ++step) {
        if (ports.buffer(0).receiver.load() == kReaderParked) ++parkedSteps;
        std::vector<double> sent = ramp(7, 100.0 * step);
        ASSERT_TRUE(ports.peerSend(0, sent));
        ASSERT_EQ(read(5120, values, 7), 7);
        ASSERT_EQ(values, sent) << "step " << step;
    }
    EXPECT_GT(parkedSteps, 0) << "the reader never left the socket to the reading host";

    // The host stops reading: within a few park periods the reader waits on
    // the socket again and stores what arrives without any read.
    uint32_t began = tickCountMs();
    while (ports.buffer(0).receiver.load() != kReaderReceives && tickCountMs() - began < 10000u) sleepMs(1);
    ASSERT_EQ(ports.buffer(0).receiver.load(), kReaderReceives);
    ASSERT_TRUE(ports.peerSend(0, ramp(5, 0.5)));
    EXPECT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 5; }))
        << "the reader did not store values that arrived while the host was away";
    ASSERT_EQ(read(5120, values, 5), 5);
    EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 5), ramp(5, 0.5));
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(BlockingRead, ValuesStayInOrderWhileTheSocketChangesHands) {
    // The peer sends numbered values in pieces that cut values apart, while
    // the host reads arrays of changing sizes and now and then pauses longer
    // than a park period, so that the reader and the host take turns, each
    // completing values the other began.
    ASSERT_EQ(ports.open({5121}), "");
    const int32_t total = 60000;
    std::vector<double> all = ramp(total, 0.25);
    SocketHandle peer = ports[0].peer();
    std::thread sender([&all, peer] {
        const char* bytes = reinterpret_cast<const char*>(all.data());
        int32_t length = static_cast<int32_t>(all.size() * sizeof(double));
        const int32_t pieces[] = {13, 8, 3, 2048, 1, 700, 5};
        int32_t at = 0;
        for (int32_t k = 0; at < length; ++k) {
            int32_t piece = pieces[k % 7];
            if (piece > length - at) piece = length - at;
            if (netSend(peer, bytes + at, piece) != piece) return;
            at += piece;
            if (k % 50 == 0) sleepMs(1);
        }
    });
    std::vector<double> values;
    int32_t taken = 0, reads = 0;
    bool inOrder = true;
    while (taken < total && inOrder && !ports.deadlinePassed()) {
        int32_t count = 1 + (reads * 37) % 256;
        if (count > total - taken) count = total - taken;
        if (read(5121, values, count) != count) break;
        for (int32_t i = 0; i < count && inOrder; ++i)
            inOrder = bitsOf(values[static_cast<size_t>(i)]) == bitsOf(all[static_cast<size_t>(taken + i)]);
        taken += count;
        if (++reads % 40 == 0) sleepMs(5);
    }
    sender.join();
    EXPECT_TRUE(inOrder) << "a value changed or moved near value " << taken;
    EXPECT_EQ(taken, total);
    EXPECT_EQ(ports.unread(0), 0);
    EXPECT_EQ(ports.buffer(0).partialBytes, 0);
}

struct HostMeetsEndCase {
    const char* name;
    bool fails;  // every receive fails with a reset; else the peer ends its side
};

TEST_F(BlockingRead, EndOrFailureMetWhileTheReaderIsParkedEndsThePortAsTheReaderWould) {
    const HostMeetsEndCase cases[] = {{"end of the stream", false}, {"reset", true}};
    for (const HostMeetsEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ports.open({5122}), "");
        const SlotIndex slot = ports[0].slot;
        char fileName[64];
        snprintf(fileName, sizeof fileName, "threaderrors_%d.txt", slot);
        remove(fileName);
        ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
        // The read below waits without a break, so the reader stays parked
        // and the host's own receive meets what comes.
        SocketHandle peer = ports[0].peer();
        const bool fails = c.fails;
        std::thread peerSide([peer, fails] {
            sleepMs(20);
            if (fails) {
                double one = 1.0;
                netSend(peer, &one, 8);
            } else {
                netShutdownSend(peer);
            }
        });
        std::vector<double> values(4, 99.0);
        int32_t r;
        {
            FaultPlan resets(kCallRecv, c.fails ? 1 : 1000000, c.fails ? -1 : 0, kWsaECONNRESET);
            r = read(5122, values, 4);
            peerSide.join();
            EXPECT_TRUE(ports.waitForReaderEnd(0)) << "the reader thread did not end";
        }
        EXPECT_EQ(r, c.fails ? -1 : 0);
        EXPECT_EQ(values, std::vector<double>(4, 99.0));
        EXPECT_TRUE(ports.buffer(0).closed);
        EXPECT_EQ(ports.buffer(0).failed, c.fails);
        bool found = false;
        std::string file = readTextFile(fileName, &found);
        if (c.fails) {
            EXPECT_EQ(file, "** In thread KELVA_COM_START_THREAD, Error returned from receiveFloatArray for id: " +
                                std::to_string(slot) +
                                "\n"
                                "In KELVA_COM_START_THREAD, Recieving : Connection reset by peer\n");
            EXPECT_EQ(host.texts().size(), 1u) << host.dump();
        } else {
            EXPECT_FALSE(found) << "an end of the stream is no error: " << file;
            // The host met the end in its own receive; it is told all the same.
            EXPECT_EQ(host.texts(), std::vector<std::string>{endWithoutClosingLine(5122)}) << host.dump();
        }
        host.clear();
        ports.close();
        remove(fileName);
    }
}

// ------------------------------------------------------------ sleeping --

// What wakes a read that sleeps, and who holds the socket meanwhile.
struct WakeCase {
    const char* name;
    bool parked;    // the reader is parked (the host sleeps on the socket); else it receives
    int32_t cause;  // 0 bytes, 1 the end of the stream, 2 a reset
    int32_t result;
};

TEST_F(BlockingRead, SleepingReadWakesForBytesTheEndOfTheStreamAndAReset) {
    const WakeCase cases[] = {
        {"bytes, reader parked", true, 0, 3},   {"end, reader parked", true, 1, 0},
        {"reset, reader parked", true, 2, -1},  {"bytes, reader receiving", false, 0, 3},
        {"end, reader receiving", false, 1, 0},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ports.open({5123}), "");
        const SlotIndex slot = ports[0].slot;
        char fileName[64];
        snprintf(fileName, sizeof fileName, "threaderrors_%d.txt", slot);
        remove(fileName);
        if (c.parked) {
            ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
        }
        ReceiveBuffer& buffer = ports.buffer(0);
        uint32_t sleepsBefore = buffer.hostSleeps.load();
        SocketHandle peer = ports[0].peer();
        const int32_t cause = c.cause;
        // Long after the read has gone to sleep.
        JoinedThread peerSide([peer, cause] {
            sleepMs(300);
            if (cause == 1) {
                netShutdownSend(peer);
            } else {
                double sent[3] = {4.5, 5.5, 6.5};
                netSend(peer, sent, cause == 2 ? 8 : 24);
            }
        });
        std::vector<double> values(3, 99.0);
        int32_t r;
        {
            FaultPlan resets(kCallRecv, 1, c.cause == 2 ? -1 : 0, kWsaECONNRESET);
            if (!c.parked) {
                EXPECT_EQ(buffer.receiver.load(), kReaderReceives);
            }
            uint32_t began = tickCountMs();
            r = read(5123, values, 3);
            // Woken by what the peer did, not by the read's own time limit
            // of 10 s (generous: a loaded machine may be slow).
            EXPECT_LT(tickCountMs() - began, 5000u) << "the read slept on after the peer acted";
            peerSide.join();
            if (c.cause != 0) {
                EXPECT_TRUE(ports.waitForReaderEnd(0)) << "the reader thread did not end";
            }
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(values, c.result == 3 ? std::vector<double>({4.5, 5.5, 6.5}) : std::vector<double>(3, 99.0));
        uint32_t sleeps = buffer.hostSleeps.load() - sleepsBefore;
        EXPECT_GE(sleeps, 1u) << "the read never slept in 300 ms";
        // One sleep until the peer acts, and maybe one more around it: a
        // read that woke to look every few milliseconds would count many.
        EXPECT_LE(sleeps, 4u) << "the read woke while nothing happened";
        host.clear();
        ports.close();
        remove(fileName);
    }
}

TEST_F(BlockingRead, ParkedReaderSleepsWhileTheHostKeepsReadingWithPauses) {
    ASSERT_EQ(ports.open({5124}), "");
    ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
    ReceiveBuffer& buffer = ports.buffer(0);
    uint32_t wakesBefore = buffer.readerWakes.load();
    std::vector<double> values;
    int32_t parkedSteps = 0;
    for (int32_t step = 0; step < 300; ++step) {
        std::vector<double> sent = ramp(4, 10.0 * step);
        ASSERT_TRUE(ports.peerSend(0, sent));
        ASSERT_EQ(read(5124, values, 4), 4);
        ASSERT_EQ(values, sent) << "step " << step;
        if (buffer.receiver.load() == kReaderParked) ++parkedSteps;
        // Away from the port for a moment, far less than the reader waits for.
        sleepMs(1);
    }
    EXPECT_GT(parkedSteps, 250) << "the reader kept taking the socket back from a host that reads";
    // A reader that looked every few milliseconds would have woken about a
    // hundred times; this one sleeps until the host stays away. A loaded
    // machine may stretch a pause of the host now and then.
    EXPECT_LE(buffer.readerWakes.load() - wakesBefore, 30u);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(BlockingRead, ParkedReaderTakesFarMoreThanASocketBufferWhileTheHostDoesNotRead) {
    ASSERT_EQ(ports.open({5125}), "");
    ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
    // 24 MiB: more than every buffer of a loopback connection holds, so the
    // sender finishes only if someone takes the bytes while the host does
    // not read.
    const int32_t total = 3 << 20;
    std::vector<double> all = ramp(total, 0.5);
    SocketHandle peer = ports[0].peer();
    std::atomic<bool> sent{false};
    JoinedThread sender([&all, peer, &sent] {
        const char* bytes = reinterpret_cast<const char*>(all.data());
        int64_t length = static_cast<int64_t>(all.size() * sizeof(double));
        for (int64_t at = 0; at < length;) {
            int32_t piece = static_cast<int32_t>(length - at < 65536 ? length - at : 65536);
            int32_t r = netSend(peer, bytes + at, piece);
            if (r <= 0) return;
            at += r;
        }
        sent = true;
    });
    uint32_t began = tickCountMs();
    while (!sent.load() && !ports.deadlinePassed() && tickCountMs() - began < 40000u) sleepMs(5);
    ASSERT_TRUE(sent.load()) << "the peer stayed blocked by a full socket while the host did not read";
    sender.join();
    EXPECT_GE(ports.buffer(0).readerWakes.load(), 1u);
    EXPECT_TRUE(ports.waitForBuffer(
        0, [total](const ReceiveBuffer& b) { return b.writePos - b.readPos == total; }, 30000))
        << "not every value was stored";
    std::vector<double> values;
    bool inOrder = true;
    for (int32_t taken = 0; taken < total && inOrder; taken += 256) {
        ASSERT_EQ(read(5125, values, 256), 256);
        for (int32_t i = 0; i < 256 && inOrder; ++i)
            inOrder = bitsOf(values[static_cast<size_t>(i)]) == bitsOf(all[static_cast<size_t>(taken + i)]);
        if (!inOrder) ADD_FAILURE() << "a value changed or moved near value " << taken;
    }
    EXPECT_EQ(ports.unread(0), 0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// ------------------------------------------------------------ failures --

TEST_F(BlockingRead, FailedReceiveMakesEveryReadFailAndLeavesTwoLinesInTheThreadErrorFile) {
    ASSERT_EQ(ports.open({5107}), "");
    const SlotIndex slot = ports[0].slot;
    char fileName[64];
    snprintf(fileName, sizeof fileName, "threaderrors_%d.txt", slot);
    remove(fileName);

    ASSERT_TRUE(ports.peerSend(0, ramp(12, 1.0)));
    std::vector<double> values;
    ASSERT_EQ(read(5107, values, 4), 4);
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 8; }));
    {
        // From now on every receive fails as if the peer had reset the
        // connection. A reader receive that is already waiting takes the
        // next four values and the one after fails; a reader not yet back in
        // its receive fails at once.
        FaultPlan resets(kCallRecv, 1, -1, kWsaECONNRESET);
        ASSERT_TRUE(ports.peerSend(0, ramp(4, 13.0)));
        ASSERT_TRUE(ports.waitForReaderEnd(0)) << "a failed receive ends the reader thread";
        EXPECT_TRUE(ports.buffer(0).failed);
        EXPECT_TRUE(ports.buffer(0).closed);
        EXPECT_GE(resets.callsSeen(), 1);
    }
    const std::string report = "An error occurred while reading from port 5107 (Thread ID " + std::to_string(slot) +
                               ")! This may be caused by a case crashing, or cases having mis-matched run durations. "
                               "Please check the thread error file for more information.";
    for (int attempt = 0; attempt < 2; ++attempt) {
        host.clear();
        values.assign(4, 99.0);
        EXPECT_EQ(read(5107, values, 4), -1) << "attempt " << attempt << ", with whole arrays still stored";
        EXPECT_EQ(values, std::vector<double>(4, 99.0));
        EXPECT_EQ(host.texts(), std::vector<std::string>({report})) << host.dump();
    }
    const int32_t unread = ports.unread(0);
    EXPECT_TRUE(unread == 8 || unread == 12) << unread << ": a failed port keeps every value stored before the failure";

    bool found = false;
    std::string file = readTextFile(fileName, &found);
    ASSERT_TRUE(found) << fileName << " was not written";
    EXPECT_EQ(file, "** In thread KELVA_COM_START_THREAD, Error returned from receiveFloatArray for id: " +
                        std::to_string(slot) +
                        "\n"
                        "In KELVA_COM_START_THREAD, Recieving : Connection reset by peer\n");
}

TEST_F(BlockingRead, FailureSeenOnlyUnderTheLockGivesBothLines) {
    // The failure comes after a poll's first look at failed: the poll finds
    // it with closed under the lock. The buffer lock is held here while the
    // read runs on a helper thread, so its poll waits at the lock; the flags
    // are set meanwhile, as a failing reader thread sets them. Whether the
    // read had reached the lock is not certain on a busy machine, so the
    // scenario is tried a few times and must show the two lines once.
    const std::string attempt =
        "Attempting a read on port 5113 after the socket has shut down. Make sure the runs have the same end time!";
    bool bothSeen = false;
    for (int tries = 0; tries < 5 && !bothSeen; ++tries) {
        ASSERT_EQ(ports.open({5113}), "");
        const std::string report = "An error occurred while reading from port 5113 (Thread ID " +
                                   std::to_string(ports[0].slot) +
                                   ")! This may be caused by a case crashing, or cases having mis-matched run "
                                   "durations. Please check the thread error file for more information.";
        std::vector<double> values;
        ASSERT_TRUE(ports.peerSend(0, {1.0}));
        ASSERT_EQ(read(5113, values, 1), 1);
        host.clear();
        ReceiveBuffer& b = ports.buffer(0);
        // The lock is where the read meets a reader that holds the socket
        // (with the reader parked the host looks alone): the reader takes
        // the socket back first.
        wakeParkedReader(ports[0].slot);
        for (int waited = 0; waited < 2000 && b.receiver.load() != kReaderReceives; ++waited) sleepMs(1);
        ASSERT_EQ(b.receiver.load(), kReaderReceives) << "the reader never took the socket back";
        int32_t r = 0;
        lockBuffer(&b);
        JoinedThread reader([&] {
            std::vector<double> two(2, 99.0);
            r = read(5113, two, 2);
        });
        sleepMs(200);
        b.failed = true;
        b.closed = true;
        unlockBuffer(&b);
        reader.join();
        EXPECT_EQ(r, -1);
        std::vector<std::string> lines = host.texts();
        if (lines.size() == 2) {
            EXPECT_EQ(lines, std::vector<std::string>({attempt, report}));
            bothSeen = true;
        } else {
            EXPECT_EQ(lines, std::vector<std::string>({report})) << "the read saw the failure before the lock";
        }
        // The reader thread itself is still waiting on the socket.
        ports.close();
    }
    EXPECT_TRUE(bothSeen) << "the read never waited at the buffer lock in 5 tries";
}

TEST_F(BlockingRead, ReadWaitingMoreThanTenSecondsWarnsOnceThenSaysConnectionRestored) {
    // The read sleeps on the socket of its parked reader: the warning must
    // come while it sleeps, at its time.
    ASSERT_EQ(ports.open({5108}, 0.5), "");
    ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
    std::atomic<bool> warnedInTime{false};
    JoinedThread late([&] {
        // The warning is due 10 to 11 s after the read began.
        for (int32_t ms = 0; ms < 11500 && !warnedInTime.load(); ms += 10) {
            sleepMs(10);
            warnedInTime = host.texts().size() == 1;
        }
        sleepMs(200);
        ports.peerSend(0, {7.0, 8.0, 9.0});
    });
    std::vector<double> values;
    uint32_t sleepsBefore = ports.buffer(0).hostSleeps.load();
    EXPECT_EQ(read(5108, values, 3), 3);
    uint32_t sleeps = ports.buffer(0).hostSleeps.load() - sleepsBefore;
    late.join();
    EXPECT_TRUE(warnedInTime.load()) << "no warning while the read slept";
    // Each sleep runs at most its limit (a lost wake-up costs no more), so
    // about one per limit over the 10 to 11.5 s, not one per look.
    EXPECT_LE(sleeps, 11500u / kReadSleepLimitMs + 20u);
    EXPECT_EQ(ports.buffer(0).lateWakes.load(), 0u) << "a sleep ran to its limit with the values stored";
    EXPECT_EQ(values, std::vector<double>({7.0, 8.0, 9.0}));
    std::vector<std::string> lines = host.texts();
    ASSERT_EQ(lines.size(), 2u) << host.dump();
    EXPECT_NE(lines[0].find("port 5108"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("10 seconds"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Connection restored.");
    // The next read finds its values at once and says nothing.
    host.clear();
    ASSERT_TRUE(ports.peerSend(0, {1.0, 2.0, 3.0}));
    EXPECT_EQ(read(5108, values, 3), 3);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// The whole table of buffers, to show that a refused read started none.
int32_t startedBuffers(void) {
    int32_t n = 0;
    for (const ReceiveBuffer& b : receiveBuffers) n += b.started ? 1 : 0;
    return n;
}

TEST_F(BlockingRead, PortsWithoutARecordAreRefusedAtOnceTouchingNoBuffer) {
    ASSERT_EQ(ports.open({5109}), "");
    const int32_t refused[] = {0, -5, 100000};
    for (int32_t port : refused) {
        host.clear();
        std::vector<double> values(2, 99.0);
        int32_t before = startedBuffers();
        EXPECT_EQ(read(port, values, 2), -1) << "port " << port;
        EXPECT_EQ(startedBuffers(), before) << "port " << port;
        EXPECT_EQ(values, std::vector<double>(2, 99.0));
        std::vector<std::string> lines = host.texts();
        ASSERT_EQ(lines.size(), 1u) << host.dump();
        EXPECT_NE(lines[0].find("kelva_com_read_c"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::to_string(port)), std::string::npos) << lines[0];
    }
    EXPECT_EQ(peerRecords[ports[0].slot].port, 5109) << "the record of the real port is untouched";
    EXPECT_FALSE(ports.buffer(0).started);
}

TEST_F(BlockingRead, FullPeerTableRefusesANewPortTouchingNoBuffer) {
    ASSERT_EQ(ports.open({5110}), "");
    for (int32_t p = 1; p < kMaxPeers; ++p) ASSERT_NE(slotForPort(20000 + p), -1);
    int32_t before = startedBuffers();
    std::vector<double> values(2, 99.0);
    EXPECT_EQ(read(30000, values, 2), -1);
    EXPECT_EQ(startedBuffers(), before);
    EXPECT_EQ(portToSlot[30000], -1);
    ASSERT_EQ(host.texts().size(), 1u) << host.dump();
    EXPECT_NE(host.texts()[0].find("30000"), std::string::npos) << host.dump();
}

TEST_F(BlockingRead, NegativeCountIsRefusedNamingTheCallPortAndCount) {
    ASSERT_EQ(ports.open({5111}), "");
    int32_t indexBefore = indexState;
    std::vector<double> values(2, 99.0);
    EXPECT_EQ(read(5111, values, -3), -1);
    std::vector<std::string> lines = host.texts();
    ASSERT_EQ(lines.size(), 1u) << host.dump();
    EXPECT_NE(lines[0].find("kelva_com_read_c"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("5111"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("-3"), std::string::npos) << lines[0];
    EXPECT_FALSE(ports.buffer(0).started) << "a refused read launches no reader";
    EXPECT_EQ(ports.buffer(0).id, -1);
    EXPECT_EQ(ports.buffer(0).capacity, 1);
    EXPECT_EQ(indexState, indexBefore);
    EXPECT_EQ(values, std::vector<double>(2, 99.0));
    // A port that has no record yet gets none from a refused read.
    EXPECT_EQ(read(5999, values, -1), -1);
    EXPECT_EQ(portToSlot[5999], -1);
}

TEST_F(BlockingRead, CountWhoseBytesDoNotFitIsRefused) {
    // On a system with 32-bit sizes, 2^29 doubles or more have a byte size
    // that wraps: such a read would size a tiny block and record the full
    // capacity. It is refused before anything is sized or started.
    ASSERT_EQ(ports.open({5112}), "");
    if (kMaxBufferValues == INT32_MAX) {
        EXPECT_EQ(sizeof(size_t), 8u) << "every int32 count fits only with 64-bit sizes";
        return;
    }
    for (int32_t count : {kMaxBufferValues + 1, 1 << 30, INT32_MAX}) {
        SCOPED_TRACE("count " + std::to_string(count));
        double values[2] = {99.0, 99.0};
        int32_t port = 5112;
        double time = 0.0, endTime = 100.0;
        EXPECT_EQ(kelva_com_read_c(&port, values, &count, &time, &endTime), -1);
        EXPECT_EQ(host.texts(), std::vector<std::string>{"kelva_com_read_c: a count of " + std::to_string(count) +
                                                         " on port 5112 needs more memory than this process can "
                                                         "address (at most 536870911 values); nothing was read."})
            << host.dump();
        host.clear();
        EXPECT_FALSE(ports.buffer(0).started) << "a refused read launches no reader";
        EXPECT_EQ(ports.buffer(0).capacity, 1);
        EXPECT_EQ(values[0], 99.0);
    }
}

TEST_F(BlockingRead, PortWhoseReaderCouldNotStartIsRefusedAtOnce) {
    ASSERT_EQ(ports.open({5112}), "");
    // The state the first read leaves when the thread cannot be created.
    ports.buffer(0).id = ports[0].slot;
    ports.buffer(0).started = true;
    ports.buffer(0).readerMissing = true;
    ASSERT_TRUE(ports.peerSend(0, {1.0, 2.0}));
    std::vector<double> values(2, 99.0);
    EXPECT_EQ(read(5112, values, 2), -1) << "no thread will ever store values: waiting would never end";
    EXPECT_EQ(values, std::vector<double>(2, 99.0));
    std::vector<std::string> lines = host.texts();
    ASSERT_EQ(lines.size(), 1u) << host.dump();
    EXPECT_NE(lines[0].find("5112"), std::string::npos) << lines[0];
    host.clear();
    EXPECT_EQ(read(5112, values, 2, 4.0, 4.0), 1) << "the end of the run still gives zeros";
    EXPECT_EQ(values, std::vector<double>(2, 0.0));
}

}  // namespace
