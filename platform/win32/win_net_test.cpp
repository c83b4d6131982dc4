// What the Windows Sockets side must get right with Wine as well as with
// Windows: a connection reset part-way through a wait-all receive is the
// failure it is, whether it came before the receive or while it waited.
#include <winsock2.h>

#include <stdint.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/loopback.h"

namespace {

const int32_t kWaitMs = 20000;

// Sends 8 bytes, then closes with SO_LINGER 0, which resets the connection.
void sendEightBytesAndReset(SocketHandle peer) {
    netSend(peer, "8 bytes!", 8);
    sleepMs(50);
    linger hard = {1, 0};
    setsockopt(static_cast<SOCKET>(peer), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    netClose(peer);
}

TEST(WinNet, ResetAfterPartOfAWaitAllReceiveIsTheFailure) {
    ASSERT_EQ(netStartup(), 0);
    for (bool alreadyThere : {true, false}) {
        SCOPED_TRACE(alreadyThere ? "all there before the receive" : "reset while the receive waits");
        LoopbackPair pair;
        ASSERT_EQ(openLoopbackPair(&pair), "");
        SocketHandle peer = pair.theirs;
        std::thread resetter([peer, alreadyThere] {
            if (!alreadyThere) sleepMs(100);
            sendEightBytesAndReset(peer);
        });
        if (alreadyThere) sleepMs(300);
        char area[16];
        Watchdog dog(pair.ours, kWaitMs);
        int32_t r = netRecv(pair.ours, area, 16, kRecvWaitAll);
        int32_t code = netLastError();
        resetter.join();
        pair.theirs = kNoSocket;
        EXPECT_EQ(r, -1) << "half an array and a reset must not pass for a clean close";
        EXPECT_EQ(code, kWsaECONNRESET);
        EXPECT_LE(netRecv(pair.ours, area, 16, kRecvWaitAll), 0) << "nothing is handed out after the failure";
        dog.disarm();
        EXPECT_FALSE(dog.fired());
        closeLoopbackPair(&pair);
    }
}

TEST(WinNet, CleanEndPartWayThroughAWaitAllReceiveIsAShortCount) {
    ASSERT_EQ(netStartup(), 0);
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    ASSERT_EQ(netSend(pair.theirs, "8 bytes!", 8), 8);
    ASSERT_EQ(netShutdownSend(pair.theirs), 0);
    char area[16];
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(netRecv(pair.ours, area, 16, kRecvWaitAll), 8) << "socket error " << netLastError();
    EXPECT_EQ(netRecv(pair.ours, area, 16, kRecvWaitAll), 0) << "socket error " << netLastError();
    dog.disarm();
    closeLoopbackPair(&pair);
}

}  // namespace
