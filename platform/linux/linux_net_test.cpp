// What only POSIX can get wrong: handle 0 (the value of every record never
// opened) must not reach descriptor 0, descriptors the library did not open
// are refused, a dead peer gives a failed send rather than SIGPIPE, and
// signals do not cut blocking receives short.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "state/peer_table.h"
#include "platform/platform.h"
#include "support/host_lines.h"
#include "support/loopback.h"
#include "wire/socket_messages.h"

namespace {

const int32_t kWaitMs = 20000;
const SlotIndex kUnopenedSlot = 11;

// The descriptor behind a handle of this platform layer.
int descriptorOf(SocketHandle s) { return s - 1; }

class PosixNetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openLoopbackPair(&pair), ""); }
    void TearDown() override {
        closeLoopbackPair(&pair);
        peerRecords[kUnopenedSlot].socket = 0;
    }
    LoopbackPair pair;
};

TEST_F(PosixNetTest, HandleZeroNeverReachesDescriptorZero) {
    // Descriptor 0 becomes our end of a real connection: whatever reached it
    // would show up at the peer, or be taken from the peer's bytes.
    int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(descriptorOf(pair.ours), 0), 0);
    HostLines host;
    peerRecords[kUnopenedSlot].socket = 0;  // as at load
    const double values[2] = {1.0, 2.0};

    EXPECT_EQ(sendFloatArray(kUnopenedSlot, values, 2), -1);
    EXPECT_EQ(netLastError(), kWsaENOTSOCK);
    EXPECT_EQ(sendInt(0, 0x01020304), 0);
    EXPECT_EQ(sendCharMessage(0, "text", 4), 0);

    ASSERT_EQ(netSend(pair.theirs, "peer8byt", 8), 8);
    sleepMs(50);
    double area[2] = {5.0, 5.0};
    EXPECT_EQ(receiveFloatArray(kUnopenedSlot, area, 1, kBlockingMode), -1);
    EXPECT_EQ(receiveFloatArray(kUnopenedSlot, area, 1, kDrainingMode), -1);
    int32_t i = 0;
    EXPECT_EQ(receiveInt(0, &i), -1);

    ASSERT_EQ(dup2(savedInput, 0), 0);
    close(savedInput);

    // The peer's bytes are all still waiting, and nothing else went out.
    Watchdog dog(pair.theirs, kWaitMs);
    Watchdog ownDog(pair.ours, kWaitMs);
    char got[8];
    EXPECT_EQ(receiveExactly(pair.ours, got, 8), 8);
    EXPECT_EQ(std::string(got, 8), "peer8byt");
    ASSERT_EQ(netSend(pair.ours, "END!", 4), 4);
    char trailer[4];
    EXPECT_EQ(receiveExactly(pair.theirs, trailer, 4), 4);
    EXPECT_EQ(std::string(trailer, 4), "END!") << "bytes went out through descriptor 0";
    EXPECT_EQ(host.texts(), std::vector<std::string>{"Error : receiveInt : Socket operation on non-socket"})
        << host.dump();
}

TEST_F(PosixNetTest, DescriptorsTheLibraryDidNotOpenAreRefused) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    SocketHandle foreign = ends[0] + 1;  // what a stale or made-up handle would name
    netSetLastError(0);
    EXPECT_EQ(netSend(foreign, "x", 1), -1);
    EXPECT_EQ(netLastError(), kWsaENOTSOCK);
    EXPECT_EQ(netClose(foreign), -1);
    char c;
    EXPECT_EQ(recv(ends[1], &c, 1, MSG_DONTWAIT), -1) << "a byte reached the foreign descriptor";
    EXPECT_EQ(errno, EAGAIN);
    // The refused close left the descriptor open.
    EXPECT_EQ(send(ends[0], "y", 1, 0), 1);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(PosixNetTest, SendToAClosedPeerFailsInsteadOfRaisingSigpipe) {
    // The default action of SIGPIPE ends the process: a send that raised it
    // would end this test program.
    struct sigaction previous;
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &defaults, &previous), 0);
    ASSERT_EQ(netClose(pair.theirs), 0);
    pair.theirs = kNoSocket;
    int32_t result = 0;
    for (int attempt = 0; attempt < 500 && result >= 0; ++attempt) {
        result = netSend(pair.ours, "0123456789abcdef", 16);
        if (result >= 0) sleepMs(10);
    }
    int32_t code = netLastError();
    // And once more after the first failure, where Linux gives EPIPE.
    int32_t again = netSend(pair.ours, "x", 1);
    int32_t againCode = netLastError();
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(code == 10054 || code == 10053) << "socket error " << code;
    EXPECT_EQ(again, -1);
    EXPECT_TRUE(againCode == 10054 || againCode == 10053) << "socket error " << againCode;
}

TEST_F(PosixNetTest, ReceiveAfterThePeerResetFailsWithTheResetCode) {
    // The peer closes with unread bytes: its system answers with a reset.
    ASSERT_EQ(netSend(pair.ours, "unread by peer", 14), 14);
    sleepMs(50);
    ASSERT_EQ(netClose(pair.theirs), 0);
    pair.theirs = kNoSocket;
    sleepMs(50);
    char area[8];
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(netRecv(pair.ours, area, 8, 0), -1);
    EXPECT_EQ(netLastError(), 10054);
}

TEST_F(PosixNetTest, ResetAfterPartOfAWaitAllReceiveIsTheFailure) {
    // Half of 16 bytes, then a reset (SO_LINGER 0 and close): the receive
    // must fail with the reset's code, not hand back 8 as if the stream had
    // ended cleanly.
    for (bool alreadyThere : {true, false}) {
        SCOPED_TRACE(alreadyThere ? "all there before the receive" : "reset while the receive waits");
        if (!alreadyThere) {
            closeLoopbackPair(&pair);
            ASSERT_EQ(openLoopbackPair(&pair), "");
        }
        SocketHandle peer = pair.theirs;
        std::thread resetter([peer, alreadyThere] {
            if (!alreadyThere) sleepMs(100);
            netSend(peer, "8 bytes!", 8);
            sleepMs(50);
            linger hard = {1, 0};
            setsockopt(descriptorOf(peer), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            netClose(peer);
        });
        if (alreadyThere) sleepMs(300);
        char area[16];
        Watchdog dog(pair.ours, kWaitMs);
        int32_t r = netRecv(pair.ours, area, 16, kRecvWaitAll);
        int32_t code = netLastError();
        resetter.join();
        pair.theirs = kNoSocket;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(code, kWsaECONNRESET);
        EXPECT_LE(netRecv(pair.ours, area, 16, kRecvWaitAll), 0) << "nothing is handed out after the failure";
        dog.disarm();
        EXPECT_FALSE(dog.fired());
    }
}

std::atomic<int> signalsCaught{0};
void countSignal(int) { ++signalsCaught; }

TEST_F(PosixNetTest, SignalsDoNotCutAWaitAllReceiveShort) {
    // A handler without SA_RESTART makes every blocking call return EINTR.
    struct sigaction previous;
    struct sigaction counting = {};
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &previous), 0);
    signalsCaught = 0;

    struct Receive {
        SocketHandle s;
        std::atomic<int32_t> result{12345};
        std::atomic<int32_t> code{0};
        char area[8];
    } receive;
    receive.s = pair.ours;
    PlatformThread thread;
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            Receive* r = static_cast<Receive*>(argument);
            r->result = netRecv(r->s, r->area, 8, kRecvWaitAll);
            r->code = netLastError();
            return 0;
        },
        &receive));
    Watchdog dog(pair.ours, kWaitMs);
    sleepMs(50);
    ASSERT_EQ(netSend(pair.theirs, "abc", 3), 3);
    for (int i = 0; i < 5; ++i) {
        sleepMs(30);
        pthread_kill(thread.id, SIGUSR1);
    }
    sleepMs(30);
    EXPECT_EQ(receive.result.load(), 12345) << "the receive ended early, socket error " << receive.code.load();
    ASSERT_EQ(netSend(pair.theirs, "defgh", 5), 5);
    EXPECT_TRUE(threadWait(&thread, kWaitMs));
    threadWait(&thread, -1);
    threadRelease(&thread);
    sigaction(SIGUSR1, &previous, nullptr);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    EXPECT_GE(signalsCaught.load(), 1);
    EXPECT_EQ(receive.result.load(), 8) << "socket error " << receive.code.load();
    EXPECT_EQ(std::string(receive.area, 8), "abcdefgh");
}

TEST_F(PosixNetTest, SignalsDoNotCutASleepShort) {
    struct sigaction previous;
    struct sigaction counting = {};
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &previous), 0);
    struct Sleeper {
        std::atomic<uint32_t> slept{0};
    } sleeper;
    PlatformThread thread;
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            uint32_t before = tickCountMs();
            sleepMs(300);
            static_cast<Sleeper*>(argument)->slept = tickCountMs() - before;
            return 0;
        },
        &sleeper));
    for (int i = 0; i < 5; ++i) {
        sleepMs(20);
        pthread_kill(thread.id, SIGUSR1);
    }
    EXPECT_TRUE(threadWait(&thread, kWaitMs));
    threadWait(&thread, -1);
    threadRelease(&thread);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(sleeper.slept.load(), 290u);
}

}  // namespace
