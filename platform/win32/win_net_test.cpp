// What the Windows Sockets side must get right with Wine as well as with
// Windows: a connection reset part-way through a wait-all receive is the
// failure it is, whether it came before the receive or while it waited; and
// the non-blocking mode that a limited receive leaves on the socket is seen
// by no other call, and goes when the limit is taken off.
#include <winsock2.h>

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// The mode the socket is really in, asked of Winsock itself: a receive with
// nothing waiting fails at once with 10035 only on a non-blocking socket. A
// blocking one is given a byte by the peer so that the receive returns.
bool reallyNonBlocking(const LoopbackPair& pair) {
    std::thread unblocker([&pair] {
        sleepMs(200);
        netSend(pair.theirs, "u", 1);
    });
    char byte;
    int r = recv(static_cast<SOCKET>(pair.ours), &byte, 1, 0);
    bool wouldBlock = r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
    unblocker.join();
    // The unblocking byte goes, whichever way the receive went.
    if (wouldBlock) {
        EXPECT_EQ(netRecv(pair.ours, &byte, 1, 0), 1);
    }
    return wouldBlock;
}

enum SocketMode { kFresh, kAfterLimitedReceive, kLimitTakenOff };

struct ModeCase {
    const char* name;
    SocketMode mode;
    bool nonBlocking;  // what Winsock must say about it
};

const ModeCase kModeCases[] = {
    {"a fresh socket", kFresh, false},
    {"after a limited receive", kAfterLimitedReceive, true},
    {"after the limit was taken off", kLimitTakenOff, false},
};

void putInMode(const LoopbackPair& pair, SocketMode mode) {
    char area[8];
    if (mode == kFresh) return;
    EXPECT_EQ(netRecvWithin(pair.ours, area, 8, 0), -1);
    EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
    if (mode == kLimitTakenOff) netEndReceiveLimit(pair.ours);
}

// Sends the pieces one after the other, a pause before each.
std::thread sendLater(SocketHandle peer, std::vector<std::string> pieces) {
    return std::thread([peer, pieces] {
        for (const std::string& piece : pieces) {
            sleepMs(100);
            netSend(peer, piece.data(), static_cast<int32_t>(piece.size()));
        }
    });
}

TEST(WinNet, EveryModeOfTheSocketLooksBlockingToWaitingReceives) {
    ASSERT_EQ(netStartup(), 0);
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_EQ(openLoopbackPair(&pair), "");
        Watchdog dog(pair.ours, kWaitMs);
        putInMode(pair, c.mode);
        EXPECT_EQ(reallyNonBlocking(pair), c.nonBlocking);

        char area[16] = {0};
        std::thread sender = sendLater(pair.theirs, {"late"});
        EXPECT_EQ(netRecv(pair.ours, area, 16, 0), 4) << "a waiting receive ended early: " << netLastError();
        EXPECT_EQ(std::string(area, 4), "late");
        sender.join();

        sender = sendLater(pair.theirs, {"first 8 ", "then 8!!"});
        EXPECT_EQ(netRecv(pair.ours, area, 16, kRecvWaitAll), 16) << "socket error " << netLastError();
        EXPECT_EQ(std::string(area, 16), "first 8 then 8!!");
        sender.join();

        // A limited receive that runs out says that nothing waited, after
        // its time, and leaves the socket working.
        int64_t start = perfCounter();
        EXPECT_EQ(netRecvWithin(pair.ours, area, 16, 40), -1);
        EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
        EXPECT_GE(static_cast<double>(perfCounter() - start) * 1000.0 / static_cast<double>(perfFrequency()), 30.0);
        ASSERT_EQ(netSend(pair.theirs, "waiting!", 8), 8);
        EXPECT_EQ(netRecvWithin(pair.ours, area, 16, kWaitMs), 8);
        EXPECT_EQ(std::string(area, 8), "waiting!");
        // That receive left the socket non-blocking: back to the case's mode.
        if (c.mode != kAfterLimitedReceive) netEndReceiveLimit(pair.ours);
        EXPECT_EQ(reallyNonBlocking(pair), c.nonBlocking);

        // The shutdown of both sides wakes a receive waiting on the socket,
        // with the end of the stream.
        SocketHandle ours = pair.ours;
        std::thread stopper([ours] {
            sleepMs(100);
            netShutdownBoth(ours);
        });
        EXPECT_EQ(netRecv(pair.ours, area, 16, 0), 0) << "socket error " << netLastError();
        stopper.join();
        dog.disarm();
        EXPECT_FALSE(dog.fired());
        closeLoopbackPair(&pair);
    }
}

double msSince(int64_t start) {
    return static_cast<double>(perfCounter() - start) * 1000.0 / static_cast<double>(perfFrequency());
}

// A limited receive whose time runs out with nothing sent: it says so only
// after that time.
void letALimitedReceiveRunOut(SocketHandle s) {
    char area[16];
    int64_t start = perfCounter();
    EXPECT_EQ(netRecvWithin(s, area, 16, 40), -1);
    EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
    EXPECT_GE(msSince(start), 30.0) << "the receive did not wait for its limit";
}

// The receive that follows limited ones that ran out, of each kind: it must
// hand out the bytes that came after, all of them, in order, and nothing
// twice.
enum NextReceive { kLimited, kWaiting, kWaitAll, kNoWaitOnceThere, kLookThenNoWait, kPeekThenWaiting };

struct NextCase {
    const char* name;
    NextReceive next;
};

const NextCase kNextCases[] = {
    {"a limited receive", kLimited},
    {"a waiting receive", kWaiting},
    {"a wait-all receive of more than came first", kWaitAll},
    {"a no-wait receive once the bytes are there", kNoWaitOnceThere},
    {"a wait for the socket, then a no-wait receive", kLookThenNoWait},
    {"a peek, then a waiting receive", kPeekThenWaiting},
};

TEST(WinNet, AfterALimitedReceiveRanOutTheNextReceiveOfAnyKindGetsTheBytes) {
    ASSERT_EQ(netStartup(), 0);
    for (const NextCase& c : kNextCases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_EQ(openLoopbackPair(&pair), "");
        Watchdog dog(pair.ours, kWaitMs);
        letALimitedReceiveRunOut(pair.ours);
        letALimitedReceiveRunOut(pair.ours);
        char area[32] = {0};
        std::string got;
        std::thread sender = sendLater(pair.theirs, {"first 8 ", "then 8!!"});
        switch (c.next) {
            case kLimited:
                while (got.size() < 16) {
                    int32_t r = netRecvWithin(pair.ours, area, 32, kWaitMs);
                    if (r <= 0) break;
                    got.append(area, static_cast<size_t>(r));
                }
                break;
            case kWaiting:
                while (got.size() < 16) {
                    int32_t r = netRecv(pair.ours, area, 32, 0);
                    if (r <= 0) break;
                    got.append(area, static_cast<size_t>(r));
                }
                break;
            case kWaitAll:
                if (netRecv(pair.ours, area, 16, kRecvWaitAll) == 16) got.assign(area, 16);
                break;
            case kNoWaitOnceThere:
                sender.join();
                while (got.size() < 16) {
                    int32_t r = netRecv(pair.ours, area, 32, kRecvNoWait);
                    if (r <= 0) break;
                    got.append(area, static_cast<size_t>(r));
                }
                EXPECT_EQ(netRecv(pair.ours, area, 32, kRecvNoWait), -1) << "bytes handed out twice";
                EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
                break;
            case kLookThenNoWait:
                while (got.size() < 16 && netWaitReadable(pair.ours, kWaitMs) == 1) {
                    int32_t r = netRecv(pair.ours, area, 32, kRecvNoWait);
                    if (r <= 0) break;
                    got.append(area, static_cast<size_t>(r));
                }
                break;
            case kPeekThenWaiting: {
                int32_t peeked = netRecv(pair.ours, area, 4, kRecvPeek);
                EXPECT_EQ(std::string(area, peeked > 0 ? static_cast<size_t>(peeked) : 0), "firs");
                while (got.size() < 16) {
                    int32_t r = netRecv(pair.ours, area, 32, 0);
                    if (r <= 0) break;
                    got.append(area, static_cast<size_t>(r));
                }
                break;
            }
        }
        if (sender.joinable()) sender.join();
        EXPECT_EQ(got, "first 8 then 8!!") << "socket error " << netLastError();
        dog.disarm();
        EXPECT_FALSE(dog.fired());
        closeLoopbackPair(&pair);
    }
}

// A limited receive first receives, and waits only when that found nothing:
// the arrivals it took raised the socket's event all the same, and the
// limited receive after it, finding nothing, must still wait its whole time
// for bytes that come later, however many arrivals raised the event.
struct ThereFirstCase {
    const char* name;
    bool enterModeAnew;               // the limit taken off after each round
    std::vector<std::string> pieces;  // sent before the receive, a pause after each
};

const ThereFirstCase kThereFirstCases[] = {
    {"entering the mode anew, one piece", true, {"there"}},
    {"staying in the mode, one piece", false, {"there"}},
    {"staying in the mode, three pieces", false, {"th", "e", "re"}},
};

TEST(WinNet, AReceiveThatFindsBytesAndTheNextThatFindsNoneEachTakeTheirTime) {
    ASSERT_EQ(netStartup(), 0);
    for (const ThereFirstCase& c : kThereFirstCases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_EQ(openLoopbackPair(&pair), "");
        Watchdog dog(pair.ours, kWaitMs);
        char area[16];
        // The first round enters the mode with its bytes already there.
        for (int round = 0; round < 3; ++round) {
            for (const std::string& piece : c.pieces) {
                ASSERT_EQ(netSend(pair.theirs, piece.data(), static_cast<int32_t>(piece.size())),
                          static_cast<int32_t>(piece.size()));
                sleepMs(30);
            }
            int64_t start = perfCounter();
            EXPECT_EQ(netRecvWithin(pair.ours, area, 16, kWaitMs), 5) << "socket error " << netLastError();
            EXPECT_EQ(std::string(area, 5), "there");
            EXPECT_LT(msSince(start), 1000.0);
            letALimitedReceiveRunOut(pair.ours);
            std::thread sender = sendLater(pair.theirs, {"later"});
            EXPECT_EQ(netRecvWithin(pair.ours, area, 16, kWaitMs), 5) << "socket error " << netLastError();
            EXPECT_EQ(std::string(area, 5), "later");
            sender.join();
            if (c.enterModeAnew) netEndReceiveLimit(pair.ours);
        }
        dog.disarm();
        EXPECT_FALSE(dog.fired());
        closeLoopbackPair(&pair);
    }
}

// After a limited receive that took bytes without waiting, the end of the
// stream still ends the next limited receive at once, and every one after
// it: the end comes while nobody waits, or while that receive waits.
TEST(WinNet, TheEndAfterAReceiveThatTookBytesEndsTheNextLimitedReceive) {
    ASSERT_EQ(netStartup(), 0);
    for (bool whileWaiting : {false, true}) {
        SCOPED_TRACE(whileWaiting ? "the peer ends while the receive waits" : "the peer ends before the receive");
        LoopbackPair pair;
        ASSERT_EQ(openLoopbackPair(&pair), "");
        Watchdog dog(pair.ours, kWaitMs);
        char area[16];
        ASSERT_EQ(netSend(pair.theirs, "there", 5), 5);
        sleepMs(50);
        EXPECT_EQ(netRecvWithin(pair.ours, area, 16, kWaitMs), 5) << "socket error " << netLastError();
        SocketHandle theirs = pair.theirs;
        std::thread ender([theirs, whileWaiting] {
            if (whileWaiting) sleepMs(100);
            netShutdownSend(theirs);
        });
        if (!whileWaiting) ender.join();
        for (int32_t limit : {kWaitMs / 4, kWaitMs / 4, 0}) {
            int64_t start = perfCounter();
            EXPECT_EQ(netRecvWithin(pair.ours, area, 16, limit), 0)
                << "limit " << limit << ", socket error " << netLastError();
            EXPECT_LT(msSince(start), 2000.0) << "the end was not told at once, limit " << limit;
        }
        if (ender.joinable()) ender.join();
        dog.disarm();
        EXPECT_FALSE(dog.fired());
        closeLoopbackPair(&pair);
    }
}

// The shutdown of both sides ends a limited receive that sleeps, and every
// limited receive after it, with the end of the stream; so does the peer's
// end. (Long limits: a receive not woken fails here, not by the watchdog.)
TEST(WinNet, TheEndEndsALimitedReceiveAndEveryOneAfterIt) {
    ASSERT_EQ(netStartup(), 0);
    for (bool ownShutdown : {true, false}) {
        SCOPED_TRACE(ownShutdown ? "this side shuts down both directions" : "the peer shuts down its side");
        LoopbackPair pair;
        ASSERT_EQ(openLoopbackPair(&pair), "");
        Watchdog dog(pair.ours, kWaitMs);
        letALimitedReceiveRunOut(pair.ours);
        SocketHandle ending = ownShutdown ? pair.ours : pair.theirs;
        std::thread ender([ending, ownShutdown] {
            sleepMs(100);
            if (ownShutdown) {
                netShutdownBoth(ending);
            } else {
                netShutdownSend(ending);
            }
        });
        char area[16];
        int64_t start = perfCounter();
        EXPECT_EQ(netRecvWithin(pair.ours, area, 16, kWaitMs / 4), 0) << "socket error " << netLastError();
        EXPECT_LT(msSince(start), 2000.0) << "the end did not wake the receive";
        ender.join();
        for (int32_t limit : {kWaitMs / 4, 0}) {
            start = perfCounter();
            EXPECT_EQ(netRecvWithin(pair.ours, area, 16, limit), 0) << "limit " << limit;
            EXPECT_LT(msSince(start), 1000.0) << "the end was not told at once, limit " << limit;
        }
        dog.disarm();
        EXPECT_FALSE(dog.fired());
        closeLoopbackPair(&pair);
    }
}

TEST(WinNet, ALimitedReceiveOfAThreadThatEndedLeavesTheSocketWorking) {
    ASSERT_EQ(netStartup(), 0);
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    Watchdog dog(pair.ours, kWaitMs);
    SocketHandle ours = pair.ours;
    std::thread poster([ours] { letALimitedReceiveRunOut(ours); });
    poster.join();
    sleepMs(50);
    ASSERT_EQ(netSend(pair.theirs, "after the thread", 16), 16);
    char area[16] = {0};
    EXPECT_EQ(netRecv(pair.ours, area, 16, kRecvWaitAll), 16) << "socket error " << netLastError();
    EXPECT_EQ(std::string(area, 16), "after the thread");
    dog.disarm();
    closeLoopbackPair(&pair);
}

// The byte at a place in the stream, so the receiver sees any loss or shift.
char streamByte(int64_t place) { return static_cast<char>(place * 7 % 251); }

TEST(WinNet, SendThatMeetsAFullSocketInTheNonBlockingModeSendsAll) {
    ASSERT_EQ(netStartup(), 0);
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    Watchdog dog(pair.ours, kWaitMs);
    putInMode(pair, kAfterLimitedReceive);
    // Fill the send memory through Winsock itself until it refuses: proof
    // that the socket is non-blocking and full.
    std::vector<char> block(64 * 1024);
    int64_t filled = 0;
    bool full = false;
    while (!full && filled < (int64_t{256} << 20)) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = streamByte(filled + static_cast<int64_t>(i));
        int r = send(static_cast<SOCKET>(pair.ours), block.data(), static_cast<int>(block.size()), 0);
        if (r == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            full = true;
        } else {
            filled += r;
        }
    }
    ASSERT_TRUE(full) << "the send memory never filled";

    const int32_t kMore = 1 << 20;
    int64_t total = filled + kMore;
    int64_t received = 0;
    bool inOrder = true;
    SocketHandle theirs = pair.theirs;
    std::thread drainer([theirs, total, &received, &inOrder] {
        sleepMs(200);
        std::vector<char> area(64 * 1024);
        while (received < total) {
            int32_t r = netRecv(theirs, area.data(), static_cast<int32_t>(area.size()), 0);
            if (r <= 0) return;
            for (int32_t i = 0; i < r; ++i)
                inOrder = inOrder && area[static_cast<size_t>(i)] == streamByte(received + i);
            received += r;
        }
    });
    std::vector<char> more(kMore);
    for (int32_t i = 0; i < kMore; ++i) more[static_cast<size_t>(i)] = streamByte(filled + i);
    int32_t sent = 0;
    while (sent < kMore) {
        int32_t r = netSend(pair.ours, more.data() + sent, kMore - sent);
        if (r <= 0) {
            ADD_FAILURE() << "a send on the full socket failed: socket error " << netLastError();
            break;
        }
        sent += r;
    }
    drainer.join();
    EXPECT_EQ(received, total);
    EXPECT_TRUE(inOrder) << "the bytes arrived out of order or changed";
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    closeLoopbackPair(&pair);
}

// The host sends while the reader takes the socket back: the mode may
// change under a send that waits for room, in either direction, and the
// send must still hand over every byte, in order.
TEST(WinNet, SendsGoOnWhileAnotherThreadChangesTheMode) {
    ASSERT_EQ(netStartup(), 0);
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    Watchdog dog(pair.ours, kWaitMs * 3);
    const int64_t kTotal = int64_t{32} << 20;
    std::atomic<bool> sending{true};
    SocketHandle ours = pair.ours, theirs = pair.theirs;
    std::thread changer([ours, &sending] {
        char area[8];
        while (sending.load()) {
            netRecvWithin(ours, area, 8, 0);
            sleepMs(0);
            netEndReceiveLimit(ours);
        }
    });
    int64_t received = 0;
    bool inOrder = true;
    std::thread drainer([theirs, kTotal, &received, &inOrder] {
        std::vector<char> area(16 * 1024);
        while (received < kTotal) {
            int32_t r = netRecv(theirs, area.data(), static_cast<int32_t>(area.size()), 0);
            if (r <= 0) return;
            for (int32_t i = 0; i < r; ++i)
                inOrder = inOrder && area[static_cast<size_t>(i)] == streamByte(received + i);
            received += r;
        }
    });
    std::vector<char> block(256 * 1024);
    int64_t sent = 0;
    while (sent < kTotal) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = streamByte(sent + static_cast<int64_t>(i));
        int32_t done = 0;
        while (done < static_cast<int32_t>(block.size())) {
            int32_t r = netSend(pair.ours, block.data() + done, static_cast<int32_t>(block.size()) - done);
            if (r <= 0) break;
            done += r;
        }
        if (done < static_cast<int32_t>(block.size())) {
            ADD_FAILURE() << "a send failed while the mode changed: socket error " << netLastError();
            netShutdownSend(pair.ours);  // the drainer then sees the end at once
            break;
        }
        sent += done;
    }
    sending.store(false);
    changer.join();
    drainer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(inOrder) << "the bytes arrived out of order or changed";
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    closeLoopbackPair(&pair);
}

}  // namespace
