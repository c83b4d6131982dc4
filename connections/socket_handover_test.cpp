// The socket's hand-over under forced interleavings: the host's read and the
// reader thread are held at pause points and let go one at a time, around
// one array, one end of the stream and one failure; whatever the order, the
// read returns at once once its values or the end are there.
#include <stdint.h>
#include <stdio.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaplus.h"
#include "state/receive_buffer.h"
#include "connections/absence_watch.h"
#include "connections/socket_handover.h"
#include "support/coupled_ports.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

const HandoverPoint kNoPoint = kHandoverPoints;

// Holds each side (the read, the reader) at the points it is given, in
// order: a thread reaching the next one of its side waits there until the
// test lets it go. Other points pass.
class PauseGate {
public:
    static PauseGate& instance() {
        static PauseGate gate;
        return gate;
    }
    void plan(std::vector<HandoverPoint> host, std::vector<HandoverPoint> reader) {
        std::lock_guard<std::mutex> guard(lock_);
        plans_[0] = host;
        plans_[1] = reader;
        next_[0] = next_[1] = 0;
        held_[0] = held_[1] = false;
        setHandoverPauseHook(&PauseGate::hook);
    }
    // Gives one side a new plan and leaves the other as it is (held or not).
    void planSide(int side, std::vector<HandoverPoint> points) {
        std::lock_guard<std::mutex> guard(lock_);
        plans_[side] = points;
        next_[side] = 0;
        held_[side] = false;
    }
    // Waits until the side is held at its next point; false after timeoutMs.
    bool waitHeld(int side, int32_t timeoutMs) {
        std::unique_lock<std::mutex> guard(lock_);
        return wake_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return held_[side]; });
    }
    void release(int side) {
        std::lock_guard<std::mutex> guard(lock_);
        held_[side] = false;
        next_[side] += 1;
        wake_.notify_all();
    }
    // Lets everything run free from now on.
    void releaseAll() {
        setHandoverPauseHook(nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        for (int side = 0; side < 2; ++side) {
            next_[side] = plans_[side].size();
            held_[side] = false;
        }
        wake_.notify_all();
    }

private:
    static void hook(HandoverPoint point, SlotIndex) {
        PauseGate& gate = instance();
        int side = point < kReaderStarts ? 0 : 1;
        std::unique_lock<std::mutex> guard(gate.lock_);
        size_t at = gate.next_[side];
        if (at >= gate.plans_[side].size() || gate.plans_[side][at] != point) return;
        gate.held_[side] = true;
        gate.wake_.notify_all();
        // Bounded: a test that fails never leaves a thread held.
        gate.wake_.wait_for(guard, std::chrono::seconds(20), [&] { return gate.next_[side] != at; });
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<HandoverPoint> plans_[2];
    size_t next_[2] = {0, 0};
    bool held_[2] = {false, false};
};

enum PeerMove {
    kSendsArray,  // the read's 4 values
    kEndsStream,
    kResets,
    kSendsMoreThanCount,   // 6 values: the 2 past the count are the next read's
    kSendsPartThenEnds,    // 2 values, then the end: the read gets none of them
    kSendsClosingMessage,  // the peer's closing message: no marker reaches the read
    kSendsRunCountFirst,   // a run-count message, then the read's 4 values
    kSendsNearMarkers,     // 4 values close to the markers and none of them one: straight to the read
    kSendsLoneMarker,      // 4 values, one a closing marker that no other follows: data, through the store
};

struct HandoverCase {
    const char* name;
    bool readerParked;        // the reader is parked when the read begins; else it receives
    HandoverPoint hostPoint;  // where the read is held while the peer moves
    PeerMove move;
    HandoverPoint readerPoint;  // where the reader is held after the move (kNoPoint: it stays parked)
    int32_t result;             // what the read returns
};

const HandoverCase kCases[] = {
    // The reader receives: it stores (and parks) while the read is held.
    {"array, read held at its start, reader stored", false, kReadStarts, kSendsArray, kReaderStored, 4},
    {"array, read held after a look, reader parked", false, kReadLooked, kSendsArray, kReaderParks, 4},
    {"array, read held before its sleep, reader stored", false, kReadWillSleep, kSendsArray, kReaderStored, 4},
    {"array, read held before its sleep, reader parked", false, kReadWillSleep, kSendsArray, kReaderParks, 4},
    {"array, read announced its sleep, reader stored", false, kReadAnnounced, kSendsArray, kReaderStored, 4},
    {"array, read announced its sleep, reader parked", false, kReadAnnounced, kSendsArray, kReaderParks, 4},
    {"end, read held after a look", false, kReadLooked, kEndsStream, kReaderEnds, 0},
    {"end, read held before its sleep", false, kReadWillSleep, kEndsStream, kReaderEnds, 0},
    {"end, read announced its sleep", false, kReadAnnounced, kEndsStream, kReaderEnds, 0},
    {"failure, read held before its sleep", false, kReadWillSleep, kResets, kReaderFailed, -1},
    {"failure, read announced its sleep", false, kReadAnnounced, kResets, kReaderFailed, -1},
    // The reader is parked: the host owns the socket while the peer moves.
    {"array, host holds the socket", true, kReadTookSocket, kSendsArray, kNoPoint, 4},
    {"array, read held before its sleep, reader parked all along", true, kReadWillSleep, kSendsArray, kNoPoint, 4},
    {"end, host holds the socket", true, kReadTookSocket, kEndsStream, kNoPoint, 0},
    {"failure, host holds the socket", true, kReadTookSocket, kResets, kNoPoint, -1},
    // The host's own receive, straight into the read's array or through the store.
    {"more than the count, host holds the socket", true, kReadTookSocket, kSendsMoreThanCount, kNoPoint, 4},
    {"part of the array then the end, host holds the socket", true, kReadTookSocket, kSendsPartThenEnds, kNoPoint, 0},
    {"closing message, host holds the socket", true, kReadTookSocket, kSendsClosingMessage, kNoPoint, 0},
    {"run-count message then the array, host holds the socket", true, kReadTookSocket, kSendsRunCountFirst, kNoPoint,
     4},
    {"more than the count, read held before its sleep, reader parked all along", true, kReadWillSleep,
     kSendsMoreThanCount, kNoPoint, 4},
    {"values near the markers, host holds the socket", true, kReadTookSocket, kSendsNearMarkers, kNoPoint, 4},
    {"a lone closing marker among the values, host holds the socket", true, kReadTookSocket, kSendsLoneMarker, kNoPoint,
     4},
};

// What the peer sends for a move that is an array.
std::vector<double> peerValues(PeerMove move) {
    switch (move) {
        case kSendsMoreThanCount:
            return {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
        case kSendsPartThenEnds:
            return {1.0, 2.0};
        case kSendsClosingMessage:
            return std::vector<double>(kMarkersPerMessage, kClosingMarker);
        case kSendsRunCountFirst: {
            // A run count of 1 changes nothing for the later tests.
            std::vector<double> v(kMarkersPerMessage, kRunCountMarker);
            for (double x : {1.0, 1.0, 2.0, 3.0, 4.0}) v.push_back(x);
            return v;
        }
        case kSendsNearMarkers:
            // Just past the markers' tolerance, and around the bound below
            // which a value needs the full test.
            return {kClosingMarker + 0.01, kClosingMarker + 1.0, kRunCountMarker - 0.01, kClosingMarker + 1.5};
        case kSendsLoneMarker:
            // Within the tolerance: a marker, which the value after it makes data.
            return {1.0, kClosingMarker + 0.0005, 3.0, 4.0};
        default:
            return {1.0, 2.0, 3.0, 4.0};
    }
}

// What a read of 4 values gets when the peer's move is an array.
std::vector<double> readValues(PeerMove move) {
    if (move == kSendsNearMarkers || move == kSendsLoneMarker) return peerValues(move);
    return {1.0, 2.0, 3.0, 4.0};
}

class SocketHandover : public CoupledPortsTest {
protected:
    void TearDown() override {
        PauseGate::instance().releaseAll();
        CoupledPortsTest::TearDown();
    }
};

// The read's values are there (or the end): it must not sleep on. The bound
// is generous for a loaded machine; a lost wake-up used to cost 10 s and
// now costs one sleep's limit, which the late-wake count tells.
const uint32_t kReturnBoundMs = 2000;

TEST_F(SocketHandover, ReadReturnsAtOnceWhateverTheOrderOfHostAndReader) {
    const int32_t port = 5301;
    for (const HandoverCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PauseGate& gate = PauseGate::instance();
        bool parkedAtStart = false;
        // A parked reader takes the socket back when the host stays away
        // 20 ms; on a loaded machine the read may begin too late: again.
        for (int attempt = 0; attempt < 20 && !parkedAtStart; ++attempt) {
            ASSERT_EQ(ports.open({port}), "");
            if (c.readerParked) {
                ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
                gate.plan({kReadStarts, c.hostPoint}, {});
            } else if (c.move == kResets) {
                // The reader's receive fails: it waits at its start until
                // the read is held, then meets the failure at once.
                gate.plan({c.hostPoint}, {kReaderStarts, c.readerPoint});
            } else {
                gate.plan({c.hostPoint}, {c.readerPoint});
            }
            std::vector<double> values(4, 99.0);
            std::atomic<int32_t> result{99};
            std::atomic<uint32_t> returnedAt{0};
            int32_t count = 4;
            // With the peer's move (or before the reader's first receive):
            // the receive after it fails.
            std::unique_ptr<FaultPlan> resets;
            const bool readerFails = c.move == kResets && !c.readerParked;
            if (readerFails) resets.reset(new FaultPlan(kCallRecv, 1, -1, kWsaECONNRESET));
            const uint32_t directBefore = ports.buffer(0).directReads.load();
            const uint32_t copiesBefore = ports.buffer(0).valueCopies.load();
            JoinedThread reading([&] {
                int32_t p = port, n = count;
                double time = 0.0, endTime = 100.0;
                result = kelva_com_read_c(&p, values.data(), &n, &time, &endTime);
                returnedAt = tickCountMs();
            });
            if (c.readerParked) {
                ASSERT_TRUE(gate.waitHeld(0, 5000)) << "the read never began";
                // The host is inside the read now: the reader stays parked.
                parkedAtStart = ports.buffer(0).receiver.load() == kReaderParked;
                gate.release(0);
                if (!parkedAtStart) {
                    gate.releaseAll();
                    ports.peerSend(0, {0.0, 0.0, 0.0, 0.0});
                    reading.join();
                    continue;
                }
            }
            parkedAtStart = true;
            ASSERT_TRUE(gate.waitHeld(0, 5000)) << "the read never reached its pause point";
            if (c.move == kEndsStream) {
                netShutdownSend(ports[0].peer());
            } else if (readerFails) {
                ASSERT_TRUE(gate.waitHeld(1, 5000)) << "the reader never began";
                gate.release(1);
            } else if (c.move == kResets) {
                resets.reset(new FaultPlan(kCallRecv, 1, -1, kWsaECONNRESET));
                ASSERT_TRUE(ports.peerSend(0, {1.0}));
            } else {
                ASSERT_TRUE(ports.peerSend(0, peerValues(c.move)));
                if (c.move == kSendsPartThenEnds) netShutdownSend(ports[0].peer());
            }
            if (c.readerPoint != kNoPoint) {
                ASSERT_TRUE(gate.waitHeld(1, 5000)) << "the reader never reached its pause point";
                gate.release(1);
            } else {
                // Nobody but the held host takes the bytes: let them arrive.
                sleepMs(20);
            }
            uint32_t releasedAt = tickCountMs();
            gate.releaseAll();
            reading.join();
            EXPECT_EQ(result.load(), c.result);
            EXPECT_LT(returnedAt.load() - releasedAt, kReturnBoundMs) << "the read slept through what it held";
            EXPECT_EQ(ports.buffer(0).lateWakes.load(), 0u) << "a sleep ran to its limit with the values stored";
            if (c.result == -1 && c.readerParked) {
                // The host's own receive failed: the read says so once, as
                // a read that meets a failure at its start.
                for (const std::string& line : host.texts())
                    EXPECT_EQ(line.find("Attempting a read"), std::string::npos) << line;
            }
            if (c.result == 4) {
                EXPECT_EQ(values, readValues(c.move));
            } else {
                EXPECT_EQ(values, std::vector<double>(4, 99.0)) << "a read that gave no values changed the array";
            }
            // An array that waited whole for the host's own receive, with
            // nothing before it, goes straight to the read.
            // The kernel's copy and one into the caller's array; the values
            // past the count once more, into the buffer.
            if (c.readerParked && c.hostPoint == kReadTookSocket &&
                (c.move == kSendsArray || c.move == kSendsMoreThanCount || c.move == kSendsNearMarkers)) {
                EXPECT_EQ(ports.buffer(0).directReads.load() - directBefore, 1u) << "the array went through the buffer";
                EXPECT_EQ(ports.buffer(0).valueCopies.load() - copiesBefore, c.move == kSendsMoreThanCount ? 2u : 1u);
            }
            // A marker among the values is the classification's to judge.
            if (c.move == kSendsLoneMarker) {
                EXPECT_EQ(ports.buffer(0).directReads.load() - directBefore, 0u)
                    << "a marker went straight to the read";
            }
            if (c.move == kSendsMoreThanCount) {
                // The values past the count went to the buffer, in order.
                std::vector<double> next(2, 99.0);
                int32_t p = port, n = 2;
                double time = 0.0, endTime = 100.0;
                EXPECT_EQ(kelva_com_read_c(&p, next.data(), &n, &time, &endTime), 2);
                EXPECT_EQ(next, std::vector<double>({5.0, 6.0}));
            }
        }
        EXPECT_TRUE(parkedAtStart) << "the reader was never parked when the read began";
        ports.close();
        host.clear();
    }
}

}  // namespace

namespace {

// What a busy scheduler does, made certain: the read held 5 ms after each
// look that found too little (so the reader stores and parks meanwhile),
// and the reader thread starting 1 ms late.
void slowScheduler(HandoverPoint point, SlotIndex) {
    if (point == kReadLooked) sleepMs(5);
    if (point == kReaderStarts) sleepMs(1);
}

// A plain one-port coupling of 5 steps with the test as the other case:
// it sends its array, then waits for this host's. Each read's values are
// sent before or while it waits, by a peer that sends nothing else: no read
// may take long. Five couplings, as in a short batch run.
TEST_F(SocketHandover, HeldReadAndLateReaderGiveNoLongRead) {
    const int32_t port = 5302, count = 4;
    uint32_t longestMs = 0;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("coupling " + std::to_string(run));
        ASSERT_EQ(ports.open({port}), "");
        setHandoverPauseHook(&slowScheduler);
        JoinedThread otherCase([&] {
            for (int step = 0; step < 5; ++step) {
                if (!ports.peerSend(0, std::vector<double>(count, step + 0.5))) return;
                bool ended = false;
                if (ports.peerReceive(0, count, &ended).size() != static_cast<size_t>(count) || ended) return;
            }
        });
        for (int step = 0; step < 5; ++step) {
            std::vector<double> values(count, 99.0);
            int32_t p = port, n = count;
            double time = step, endTime = 100.0, timeStep = 1.0;
            uint32_t began = tickCountMs();
            ASSERT_EQ(kelva_com_read_c(&p, values.data(), &n, &time, &endTime), count);
            uint32_t took = tickCountMs() - began;
            if (took > longestMs) longestMs = took;
            EXPECT_LT(took, 500u) << "step " << step << ": the read slept through what it held";
            EXPECT_EQ(values, std::vector<double>(count, step + 0.5));
            ASSERT_EQ(kelva_com_write_c(&p, values.data(), &n, &timeStep), 1);
        }
        otherCase.join();
        setHandoverPauseHook(nullptr);
        EXPECT_EQ(ports.buffer(0).lateWakes.load(), 0u) << "a sleep ran to its limit with the values stored";
        ports.close();
    }
    printf("longest read of 25: %u ms\n", longestMs);
}

}  // namespace

namespace {

// ------------------------------------------------------ the absence watch --

bool waitUntil(const std::function<bool()>& holds, uint32_t timeoutMs) {
    uint32_t began = tickCountMs();
    while (!holds()) {
        if (tickCountMs() - began >= timeoutMs) return false;
        sleepMs(1);
    }
    return true;
}

bool watchSleepsWithoutLimit() {
    if (!absenceWatch.running) return false;
    lockEnter(&absenceWatch.lock);
    bool idle = absenceWatch.sleepsUnbounded && absenceWatch.watched == 0;
    lockLeave(&absenceWatch.lock);
    return idle;
}

// The watch looked, found the port unread and is about to wake its reader;
// the host begins a read just then. The woken reader must stay parked (the
// host takes the bytes), and once the host stays away again a later look
// must wake it, or the peer would wait on a full socket for ever.
TEST_F(SocketHandover, WatchWakeMetByABeginningReadLeavesTheReaderParkedAndALaterLookWakesIt) {
    const int32_t port = 5303;
    ASSERT_EQ(ports.open({port}), "");
    ReceiveBuffer& buffer = ports.buffer(0);
    PauseGate& gate = PauseGate::instance();
    gate.plan({}, {kWatchWakes});
    ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
    ASSERT_TRUE(gate.waitHeld(1, 5000)) << "the watch never came to wake the reader of a port nobody reads";
    gate.planSide(0, {kReadStarts});
    std::vector<double> values(4, 99.0);
    std::atomic<int32_t> result{99};
    JoinedThread reading([&] {
        int32_t p = port, n = 4;
        double time = 0.0, endTime = 100.0;
        result = kelva_com_read_c(&p, values.data(), &n, &time, &endTime);
    });
    ASSERT_TRUE(gate.waitHeld(0, 5000)) << "the read never began";
    uint32_t wakes = buffer.readerWakes.load();
    gate.release(1);
    ASSERT_TRUE(waitUntil([&] { return buffer.readerWakes.load() != wakes; }, 5000)) << "the reader was not woken";
    sleepMs(20);
    EXPECT_EQ(buffer.receiver.load(), kReaderParked) << "the reader took the socket while the host was reading";
    ASSERT_TRUE(ports.peerSend(0, {1.0, 2.0, 3.0, 4.0}));
    gate.releaseAll();
    reading.join();
    EXPECT_EQ(result.load(), 4);
    EXPECT_EQ(values, std::vector<double>({1.0, 2.0, 3.0, 4.0}));
    // The host stays away now: the reader must come back to the socket and
    // store what arrives without any read.
    EXPECT_TRUE(waitUntil([&] { return buffer.receiver.load() == kReaderReceives; }, 10000))
        << "the reader stayed parked after the host went away";
    ASSERT_TRUE(ports.peerSend(0, {5.0, 6.0}));
    EXPECT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 2; }))
        << "nobody took the values the peer sent while the host was away";
}

// Two parked ports: the host keeps reading one and leaves the other. Only
// the left one's reader takes its socket back; the read one stays parked,
// so the host goes on taking its bytes itself.
TEST_F(SocketHandover, WatchWakesOnlyTheReaderOfThePortTheHostLeaves) {
    const int32_t kept = 5304, left = 5305;
    ASSERT_EQ(ports.open({kept, left}), "");
    ASSERT_TRUE(ports.readUntilParked(1)) << "the left port's reader never parked";
    ASSERT_TRUE(ports.readUntilParked(0)) << "the kept port's reader never parked";
    uint32_t began = tickCountMs();
    int32_t steps = 0, keptParked = 0;
    bool leftCameBack = false;
    const uint32_t keptWakes = ports.buffer(0).readerWakes.load();
    // Long enough for many looks of the watch (some 60), with a pause now
    // and then far shorter than the host's absence it waits for.
    while (tickCountMs() - began < 600u) {
        int32_t p = kept, one = 1;
        double time = 0.0, endTime = 100.0, value = 0.0;
        ASSERT_TRUE(ports.peerSend(0, {2.5}));
        ASSERT_EQ(kelva_com_read_c(&p, &value, &one, &time, &endTime), 1);
        ASSERT_EQ(value, 2.5);
        ++steps;
        if (ports.buffer(0).receiver.load() == kReaderParked) ++keptParked;
        if (ports.buffer(1).receiver.load() == kReaderReceives) leftCameBack = true;
        if (steps % 100 == 0) sleepMs(1);
    }
    EXPECT_TRUE(leftCameBack || waitUntil([&] { return ports.buffer(1).receiver.load() == kReaderReceives; }, 10000))
        << "the reader of the port the host left stayed parked";
    // A loaded machine may stretch a step past a look or two.
    EXPECT_GT(keptParked, steps * 9 / 10) << "the reader of the port the host keeps reading took its socket back";
    // A watch that woke a reader at every other look, read or not, would
    // wake it some 30 times.
    EXPECT_LE(ports.buffer(0).readerWakes.load() - keptWakes, 8u) << "the watch woke the reader of a port being read";
}

// The watch sleeps without limit once no reader is parked (idle ports cost
// nothing); a reader that parks then must still be woken once the host
// stays away.
TEST_F(SocketHandover, ReaderThatParksWhileTheWatchSleepsWithoutLimitIsWokenWhenTheHostStaysAway) {
    const int32_t port = 5306;
    ASSERT_EQ(ports.open({port}), "");
    ReceiveBuffer& buffer = ports.buffer(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(ports.readUntilParked(0)) << "the reader never parked";
        ASSERT_TRUE(waitUntil([&] { return buffer.receiver.load() == kReaderReceives; }, 10000))
            << "the reader stayed parked after the host went away";
        ASSERT_TRUE(waitUntil(watchSleepsWithoutLimit, 5000)) << "the watch kept looking with nothing parked";
    }
}

}  // namespace
