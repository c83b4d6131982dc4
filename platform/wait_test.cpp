// Sleeping and waking, the same on both platforms: signals kept until a
// wait uses them, alarms that go off at once, later or not at all once set
// again, the wait for a readable socket and the receive with a time limit.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/loopback.h"

namespace {

// Checks the waiting calls against real time and real loopback sockets. A call that could sleep
// forever runs on a Sleeper's thread, while the test thread waits for that thread with a bound, so
// a missing wake shows up as a failed check. The socket tests on the loopback pair block on the
// test thread itself, so a Watchdog on one socket bounds them, and they end by checking that it
// did not fire. Lower limits on elapsed time sit below the requested wait, such as 30 for 40 ms,
// to leave room for coarse timers.
const int32_t kWaitMs = 20000;  // bound of every blocking step

// Scales to milliseconds before dividing, in floating point, so fractions survive: 400000 ticks at
// 10000000 per second give 40.0.
double msSince(int64_t start) {
    return static_cast<double>(perfCounter() - start) * 1000.0 / static_cast<double>(perfFrequency());
}

// A thread that runs one blocking step, so that a test can bound it.
struct Sleeper {
    PlatformThread thread;
    std::atomic<bool> done{false};
    void (*step)(Sleeper*) = nullptr;
    void* subject = nullptr;
    bool start(void (*routine)(Sleeper*), void* what) {
        // Both fields are set before the thread starts, since it reads them through the Sleeper's
        // address. The Sleeper must therefore stay in place until its thread has ended.
        step = routine;
        subject = what;
        return threadStart(
            &thread,
            [](void* self) -> uint32_t {
                Sleeper* s = static_cast<Sleeper*>(self);
                s->step(s);
                s->done = true;
                return 0;
            },
            this);
    }
    // A false result leaves the thread unreleased, so the same Sleeper can be waited for again, as
    // the tests do with a short wait that must fail and then a long one. After true the thread is
    // released and must not be waited for again.
    bool endsWithin(int32_t ms) {
        bool ended = threadWait(&thread, ms);
        if (ended) threadRelease(&thread);
        return ended;
    }
};

TEST(PlatformSignal, ARaiseIsKeptUntilOneWaitUsesIt) {
    PlatformSignal signal;
    ASSERT_TRUE(signalInit(&signal));
    EXPECT_FALSE(signalWait(&signal, 0)) << "raised before any raise";
    signalRaise(&signal);
    signalRaise(&signal);
    EXPECT_TRUE(signalWait(&signal, 0)) << "a raise before the wait was lost";
    EXPECT_FALSE(signalWait(&signal, 0)) << "two raises before a wait count as one, used up by it";
    int64_t start = perfCounter();
    EXPECT_FALSE(signalWait(&signal, 40));
    EXPECT_GE(msSince(start), 30.0) << "the wait did not wait for its time";
    signalDelete(&signal);
}

TEST(PlatformSignal, ARaiseWakesAThreadSleepingWithoutLimit) {
    PlatformSignal signal;
    ASSERT_TRUE(signalInit(&signal));
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.start([](Sleeper* s) { signalWait(static_cast<PlatformSignal*>(s->subject), -1); }, &signal));
    // Seeing the sleeper still blocked after 50 ms is what ties its later end to the raise.
    EXPECT_FALSE(sleeper.endsWithin(50)) << "the sleeper woke without a raise";
    signalRaise(&signal);
    ASSERT_TRUE(sleeper.endsWithin(kWaitMs)) << "the raise did not wake the sleeper";
    signalDelete(&signal);
}

TEST(PlatformAlarm, GoesOffAtOnceAfterItsDelayAndNotWhenSetAgain) {
    PlatformAlarm alarm;
    ASSERT_TRUE(alarmInit(&alarm));
    auto waitForAlarm = [](Sleeper* s) { alarmWait(static_cast<PlatformAlarm*>(s->subject)); };
    {
        alarmSet(&alarm, 0);
        Sleeper sleeper;
        ASSERT_TRUE(sleeper.start(waitForAlarm, &alarm));
        EXPECT_TRUE(sleeper.endsWithin(kWaitMs)) << "a delay of 0 did not go off";
    }
    {
        // Taken before the alarm is set, so the measured time covers the whole delay; a later
        // start could make a correct alarm look early.
        int64_t start = perfCounter();
        alarmSet(&alarm, 60);
        Sleeper sleeper;
        ASSERT_TRUE(sleeper.start(waitForAlarm, &alarm));
        ASSERT_TRUE(sleeper.endsWithin(kWaitMs)) << "the alarm never went off";
        EXPECT_GE(msSince(start), 45.0) << "the alarm went off before its delay";
    }
    {
        // Gone off with nobody waiting, then set again: the pending one is
        // gone, and the new delay counts.
        alarmSet(&alarm, 0);
        // Gives the alarm with no delay time to go off before it is set again.
        sleepMs(30);
        // Far longer than the 200 ms watched below, so a wake within them can only come from the
        // old setting.
        alarmSet(&alarm, 10000);
        Sleeper sleeper;
        ASSERT_TRUE(sleeper.start(waitForAlarm, &alarm));
        EXPECT_FALSE(sleeper.endsWithin(200)) << "an alarm that was set again went off by its old setting";
        // The sleeper is still blocked here, so this also covers setting an alarm that a thread is
        // already waiting on.
        alarmSet(&alarm, 0);
        ASSERT_TRUE(sleeper.endsWithin(kWaitMs)) << "setting it to 0 did not wake the waiting thread";
    }
    alarmDelete(&alarm);
}

// A fatal failure in SetUp skips the test body, but TearDown still runs.
class PlatformWaitNet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(netStartup(), 0);
        ASSERT_EQ(openLoopbackPair(&pair), "");
    }
    void TearDown() override { closeLoopbackPair(&pair); }
    LoopbackPair pair;
};

TEST_F(PlatformWaitNet, WaitReadableForBytesForTheEndOfTheStreamAndItsTime) {
    Watchdog dog(pair.ours, kWaitMs);
    int64_t start = perfCounter();
    EXPECT_EQ(netWaitReadable(pair.ours, 40), 0) << "readable with nothing waiting";
    EXPECT_GE(msSince(start), 30.0);
    ASSERT_EQ(netSend(pair.theirs, "ab", 2), 2);
    EXPECT_EQ(netWaitReadable(pair.ours, kWaitMs), 1);
    char area[8];
    // Both bytes are taken before the shutdown, so the next wake can only mean the end of the
    // stream.
    EXPECT_EQ(netRecv(pair.ours, area, 8, 0), 2);
    ASSERT_EQ(netShutdownSend(pair.theirs), 0);
    EXPECT_EQ(netWaitReadable(pair.ours, kWaitMs), 1) << "the end of the stream did not wake the wait";
    EXPECT_EQ(netRecv(pair.ours, area, 8, 0), 0);
    EXPECT_EQ(netWaitReadable(kNoSocket, 10), -1);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
}

TEST_F(PlatformWaitNet, ReceiveWithinALimitAndAWaitingReceiveAfterItsLimitIsTaken) {
    Watchdog dog(pair.ours, kWaitMs);
    char area[8] = {0};
    // A limit of 0 does not sleep. It fails with the same code as a limit that ran out, while the
    // end of the stream returns 0 instead, so a caller can tell them apart.
    EXPECT_EQ(netRecvWithin(pair.ours, area, 8, 0), -1);
    EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
    int64_t start = perfCounter();
    EXPECT_EQ(netRecvWithin(pair.ours, area, 8, 40), -1);
    EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
    EXPECT_GE(msSince(start), 30.0) << "the receive did not wait for its limit";

    // Bytes that come while the receive sleeps end it.
    Sleeper sender;
    ASSERT_TRUE(sender.start(
        [](Sleeper* s) {
            // The pause lets the receive fall asleep first, so the bytes have to wake it.
            sleepMs(100);
            netSend(*static_cast<SocketHandle*>(s->subject), "wxyz", 4);
        },
        &pair.theirs));
    EXPECT_EQ(netRecvWithin(pair.ours, area, 8, kWaitMs), 4);
    EXPECT_EQ(std::string(area, 4), "wxyz");
    ASSERT_TRUE(sender.endsWithin(kWaitMs));

    // Once the limit is taken off, a waiting receive waits past it.
    EXPECT_EQ(netRecvWithin(pair.ours, area, 8, 30), -1);
    netEndReceiveLimit(pair.ours);
    Sleeper late;
    ASSERT_TRUE(late.start(
        [](Sleeper* s) {
            sleepMs(300);
            netSend(*static_cast<SocketHandle*>(s->subject), "late", 4);
        },
        &pair.theirs));
    EXPECT_EQ(netRecv(pair.ours, area, 4, kRecvWaitAll), 4)
        << "the old limit ended a receive without one: " << netLastError();
    EXPECT_EQ(std::string(area, 4), "late");
    ASSERT_TRUE(late.endsWithin(kWaitMs));
    ASSERT_EQ(netShutdownSend(pair.theirs), 0);
    EXPECT_EQ(netRecvWithin(pair.ours, area, 8, kWaitMs), 0) << "the end of the stream";
    dog.disarm();
    EXPECT_FALSE(dog.fired());
}

TEST(PlatformProcess, ProcessorsAndProcessorTime) {
    EXPECT_GE(processorsAvailable(), 1);
    double before = processCpuSeconds();
    int64_t start = perfCounter();
    // Volatile keeps the compiler from dropping arithmetic whose result is not used.
    volatile double x = 1.0;
    while (msSince(start) < 200.0) x = x * 1.0000001 + 1e-9;
    // Asks for only a tenth of the 200 ms, because the loop runs by elapsed time and a busy
    // machine may give the thread just part of it.
    EXPECT_GE(processCpuSeconds() - before, 0.02) << "200 ms of arithmetic used no processor time";
}

// The launch waits on its listener a while and then connects itself.
TEST_F(PlatformWaitNet, WaitReadableOnAListenerWakesForAConnectionWaiting) {
    Ipv4Address loopback = netParseDotted("127.0.0.1");
    SocketHandle listener = netOpenStream();
    ASSERT_NE(listener, kNoSocket);
    // Port 0 lets the system choose a free port, which netLocalPort reads back for the connect
    // below.
    ASSERT_EQ(netBind(listener, loopback, 0), 0);
    ASSERT_EQ(netListen(listener, 1), 0);
    int64_t start = perfCounter();
    EXPECT_EQ(netWaitReadable(listener, 40), 0) << "readable with nobody connecting";
    EXPECT_GE(msSince(start), 30.0);
    SocketHandle connecting = netOpenStream();
    ASSERT_NE(connecting, kNoSocket);
    // The system completes the connection from the listener's backlog before any accept, so one
    // thread can play both sides.
    ASSERT_EQ(netConnect(connecting, loopback, netLocalPort(listener)), 0);
    EXPECT_EQ(netWaitReadable(listener, kWaitMs), 1);
    SocketHandle accepted = netAccept(listener, nullptr);
    EXPECT_NE(accepted, kNoSocket);
    EXPECT_EQ(netWaitReadable(listener, 0), 0) << "the one connection was taken";
    if (accepted != kNoSocket) netClose(accepted);
    netClose(connecting);
    netClose(listener);
}

}  // namespace
