// The platform contract, the same on both platforms: socket failures reach
// the Windows Sockets codes of the error table, handles that are none reach
// no socket, the fault seam, locks, threads and the clocks.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fault_plan.h"
#include "support/loopback.h"
#include "support/process_end.h"

namespace {

const int32_t kWaitMs = 20000;  // bound of every blocking step

// TEST_F builds a fresh fixture for each test, so the opened list starts empty and the cleanup
// below runs even when a test leaves early through an ASSERT.
class PlatformNetTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body but still run TearDown.
    void SetUp() override { ASSERT_EQ(netStartup(), 0); }
    void TearDown() override {
        // Hook and limit are set through free functions and belong to no test object. Left in
        // place they would carry over into the next test of the same process.
        platformSetFaultHook(nullptr);
        platformSetSendLimit(0);
        for (SocketHandle s : opened)
            if (s != kNoSocket) netClose(s);
    }
    // Opens a stream socket that TearDown closes, so a test must not close it itself. The check is
    // an EXPECT because ASSERT needs a function returning void. A failed open is recorded too, and
    // TearDown skips that entry.
    SocketHandle open() {
        SocketHandle s = netOpenStream();
        EXPECT_NE(s, kNoSocket) << "socket error " << netLastError();
        opened.push_back(s);
        return s;
    }
    // A port of 127.0.0.1 on which nothing listens.
    uint16_t closedPort() {
        // Binding to port 0 lets the system pick a free port, and closing without a listen leaves
        // nobody to answer there. The socket stays out of the opened list because it is closed
        // right here. Nothing holds the port afterwards, so callers use it at once.
        SocketHandle s = netOpenStream();
        EXPECT_EQ(netBind(s, loopbackAddress(), 0), 0);
        // The port has to be read before the close, while the handle still names a socket.
        uint16_t port = netLocalPort(s);
        netClose(s);
        return port;
    }
    std::vector<SocketHandle> opened;
};

// --------------------------------------------------- errors as codes --

struct ErrorCase {
    const char* name;
    // Returns -1 when the call under test failed as intended. A preparation step that fails
    // returns 0 instead, so the test's check for -1 reports it rather than comparing the code of
    // the wrong call.
    int32_t (*provoke)(PlatformNetTest* test);
    int32_t code;
};

// The lambdas of the case table are no members of the fixture and cannot call its protected open
// and closedPort, so this class offers public ways to them. ErrorCase is declared earlier and
// knows just the base class. The lambdas therefore cast down, which is valid because the test
// passes its own this pointer.
class PlatformNetErrors : public PlatformNetTest, public ::testing::WithParamInterface<ErrorCase> {
public:
    // Helpers the cases reach through the fixture.
    SocketHandle openSocket() { return open(); }
    uint16_t nothingListensOn() { return closedPort(); }
};

TEST_P(PlatformNetErrors, FailureGivesItsWindowsSocketsCode) {
    const ErrorCase& c = GetParam();
    // Clears the code first, so that one left by an earlier call cannot pass for the code of this
    // failure.
    netSetLastError(0);
    EXPECT_EQ(c.provoke(this), -1);
    EXPECT_EQ(netLastError(), c.code);
}

const ErrorCase kErrorCases[] = {
    {"ConnectToAClosedPort",
     [](PlatformNetTest* t) {
         auto* e = static_cast<PlatformNetErrors*>(t);
         // The port is fetched in a statement of its own because C++ leaves the evaluation order
         // of call arguments open. This way the helper socket is closed before the connecting
         // socket is opened.
         uint16_t port = e->nothingListensOn();
         return netConnect(e->openSocket(), loopbackAddress(), port);
     },
     10061},
    {"BindAPortInUse",
     [](PlatformNetTest* t) {
         auto* e = static_cast<PlatformNetErrors*>(t);
         SocketHandle first = e->openSocket();
         // The first socket takes a port chosen by the system and listens on it. The second bind
         // then asks for the same address and port without having allowed address reuse, which
         // gives 10048.
         if (netBind(first, loopbackAddress(), 0) != 0 || netListen(first, 1) != 0) return 0;
         return netBind(e->openSocket(), loopbackAddress(), netLocalPort(first));
     },
     10048},
    {"BindAnAddressOfNoInterface",
     [](PlatformNetTest* t) {
         auto* e = static_cast<PlatformNetErrors*>(t);
         return netBind(e->openSocket(), netParseDotted("10.254.254.1"), 0);
     },
     10049},
    {"ConnectWithoutARoute",
     [](PlatformNetTest* t) {
         // The test's network namespace has the loopback only.
         auto* e = static_cast<PlatformNetErrors*>(t);
         return netConnect(e->openSocket(), netParseDotted("10.254.254.1"), 9);
     },
     10051},
    {"ConnectTwice",
     [](PlatformNetTest* t) {
         auto* e = static_cast<PlatformNetErrors*>(t);
         SocketHandle listener = e->openSocket();
         // No accept is needed for the first connect: the system completes the connection and
         // keeps it in the listener's queue. The second connect on the same socket then finds it
         // connected and gives 10056.
         if (netBind(listener, loopbackAddress(), 0) != 0 || netListen(listener, 2) != 0) return 0;
         SocketHandle s = e->openSocket();
         if (netConnect(s, loopbackAddress(), netLocalPort(listener)) != 0) return 0;
         return netConnect(s, loopbackAddress(), netLocalPort(listener));
     },
     10056},
    {"AcceptOnASocketThatDoesNotListen",
     [](PlatformNetTest* t) {
         auto* e = static_cast<PlatformNetErrors*>(t);
         SocketHandle s = e->openSocket();
         if (netBind(s, loopbackAddress(), 0) != 0) return 0;
         // netAccept reports failure as kNoSocket, so the result is turned into the -1 or 0 the
         // test expects from each case.
         return netAccept(s, nullptr) == kNoSocket ? -1 : 0;
     },
     10022},
};

// The case name becomes the end of the test name, as in
// Codes/PlatformNetErrors.FailureGivesItsWindowsSocketsCode/ConnectTwice. Names in the table must
// therefore be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, PlatformNetErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(PlatformNetTest, SendAfterThePeerResetFailsWithoutEndingTheProcess) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    // The peer closes with unread bytes: its system answers with a reset.
    const char bytes[16] = "unread by peer";
    ASSERT_EQ(netSend(pair.ours, bytes, 16), 16);
    // Gives the bytes time to reach the peer's receive buffer, so that the close finds them
    // unread.
    sleepMs(50);
    ASSERT_EQ(netClose(pair.theirs), 0);
    pair.theirs = kNoSocket;
    int32_t result = 0;
    // Sends can succeed until the reset has come back and been noted, so the loop repeats them.
    // With 500 attempts and pauses of 10 ms it gives up after about 5 s, and the first -1 ends it.
    for (int attempt = 0; attempt < 500 && result >= 0; ++attempt) {
        result = netSend(pair.ours, bytes, 16);
        if (result >= 0) sleepMs(10);
    }
    // The code is saved before the cleanup, whose own socket calls could replace it.
    int32_t code = netLastError();
    closeLoopbackPair(&pair);
    ASSERT_EQ(result, -1) << "every send went through after the peer's reset";
    // 10054 is a connection reset by the peer, 10053 a connection aborted on this side. Either may
    // be reported, depending on how the system notices the loss.
    EXPECT_TRUE(code == 10054 || code == 10053) << "socket error " << code;
}

TEST_F(PlatformNetTest, ReceiveAfterThePeerResetDoesNotWaitOrDeliver) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    const char bytes[16] = "unread by peer";
    ASSERT_EQ(netSend(pair.ours, bytes, 16), 16);
    sleepMs(50);
    ASSERT_EQ(netClose(pair.theirs), 0);
    pair.theirs = kNoSocket;
    sleepMs(50);
    char area[8];
    Watchdog dog(pair.ours, kWaitMs);
    int32_t result = netRecv(pair.ours, area, 8, 0);
    int32_t code = netLastError();
    dog.disarm();
    // A watchdog that did not fire shows that the receive returned by itself within kWaitMs.
    EXPECT_FALSE(dog.fired());
    closeLoopbackPair(&pair);
    // POSIX and Windows report the reset (the POSIX tests insist on it);
    // Wine reports a reset connection as the end of the stream.
    if (result == -1) {
        EXPECT_TRUE(code == 10054 || code == 10053) << "socket error " << code;
    } else {
        EXPECT_EQ(result, 0);
    }
}

TEST_F(PlatformNetTest, ReceiveAfterShutdownOfBothSidesIsTheEndOfTheStream) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    ASSERT_EQ(netShutdownBoth(pair.ours), 0);
    char area[8];
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(netRecv(pair.ours, area, 8, 0), 0) << "socket error " << netLastError();
    // Wait-all must not hold out for 8 bytes that can no longer come: the end of the stream ends
    // it with 0, as it does the plain receive and the peek.
    EXPECT_EQ(netRecv(pair.ours, area, 8, kRecvWaitAll), 0) << "socket error " << netLastError();
    EXPECT_EQ(netRecv(pair.ours, area, 8, kRecvPeek), 0) << "socket error " << netLastError();
    // And the peer sees the end of our side.
    Watchdog peerDog(pair.theirs, kWaitMs);
    EXPECT_EQ(netRecv(pair.theirs, area, 8, 0), 0) << "socket error " << netLastError();
    closeLoopbackPair(&pair);
}

TEST_F(PlatformNetTest, HandlesThatAreNoneReachNoSocket) {
    struct Call {
        const char* name;
        // The functions report failure differently: -1, kNoSocket, port 0 or kInvalidAddress. Each
        // lambda reduces its own form to a bool, so one loop can check them all.
        bool (*fails)(SocketHandle s);
    };
    // Static, because a lambda without captures, as a plain function pointer requires, cannot use
    // an automatic array of the enclosing function.
    static char area[8];
    const Call calls[] = {
        {"netConnect", [](SocketHandle s) { return netConnect(s, loopbackAddress(), 9) == -1; }},
        {"netBind", [](SocketHandle s) { return netBind(s, loopbackAddress(), 0) == -1; }},
        {"netListen", [](SocketHandle s) { return netListen(s, 1) == -1; }},
        {"netAccept", [](SocketHandle s) { return netAccept(s, nullptr) == kNoSocket; }},
        {"netSend", [](SocketHandle s) { return netSend(s, "x", 1) == -1; }},
        {"netRecv", [](SocketHandle s) { return netRecv(s, area, 8, 0) == -1; }},
        {"netRecv peek", [](SocketHandle s) { return netRecv(s, area, 8, kRecvPeek) == -1; }},
        {"netShutdownSend", [](SocketHandle s) { return netShutdownSend(s) == -1; }},
        {"netShutdownBoth", [](SocketHandle s) { return netShutdownBoth(s) == -1; }},
        {"netSetNoDelay", [](SocketHandle s) { return netSetNoDelay(s) == -1; }},
        {"netAllowAddressReuse", [](SocketHandle s) { return netAllowAddressReuse(s) == -1; }},
        {"netLocalPort", [](SocketHandle s) { return netLocalPort(s) == 0; }},
        {"netLocalAddress", [](SocketHandle s) { return netLocalAddress(s) == kInvalidAddress; }},
        {"netClose", [](SocketHandle s) { return netClose(s) == -1; }},
    };
    // Zero matters on POSIX, where it is a valid descriptor, usually standard input. The calls
    // must refuse it as they refuse kNoSocket and not pass it on to the system.
    for (SocketHandle handle : {static_cast<SocketHandle>(0), static_cast<SocketHandle>(kNoSocket)}) {
        for (const Call& call : calls) {
            netSetLastError(0);
            EXPECT_TRUE(call.fails(handle)) << call.name << " with handle " << handle;
            // These two give their failure as a value alone, so no error code is demanded of them.
            if (strcmp(call.name, "netLocalPort") != 0 && strcmp(call.name, "netLocalAddress") != 0) {
                EXPECT_EQ(netLastError(), kWsaENOTSOCK) << call.name << " with handle " << handle;
            }
        }
    }
}

TEST_F(PlatformNetTest, LocalPortAndAddressOfABoundSocket) {
    SocketHandle s = open();
    ASSERT_EQ(netBind(s, loopbackAddress(), 0), 0);
    // The bind asked for port 0, so a nonzero answer is the port the system really assigned.
    EXPECT_NE(netLocalPort(s), 0);
    EXPECT_EQ(netLocalAddress(s), loopbackAddress());
}

TEST_F(PlatformNetTest, ShutdownOfBothSidesWakesABlockedReceive) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    // 12345 stands for "not returned yet": a receive into 8 bytes can give -1 or 0 to 8, but not
    // this value.
    std::atomic<int32_t> result{12345};
    PlatformThread thread;
    // Carries both values through the thread's single void pointer. It lives on the test's stack,
    // so the thread must have ended before the test returns.
    struct Start {
        SocketHandle s;
        std::atomic<int32_t>* result;
    } start = {pair.ours, &result};
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            Start* st = static_cast<Start*>(argument);
            char area[8];
            st->result->store(netRecv(st->s, area, 8, kRecvWaitAll));
            return 0;
        },
        &start));
    // Time for the thread to start and enter its receive, so that the shutdown meets a call that
    // is already blocked.
    sleepMs(100);
    EXPECT_EQ(result.load(), 12345) << "the receive did not wait";
    EXPECT_EQ(netShutdownBoth(pair.ours), 0);
    bool ended = threadWait(&thread, kWaitMs);
    if (!ended) netClose(pair.theirs);  // last resort, so the thread can end
    EXPECT_TRUE(ended) << "the receive stayed blocked";
    // Waits without a limit, since the thread must not touch start or result after they are gone.
    // Only then is the thread released and its result read.
    threadWait(&thread, -1);
    threadRelease(&thread);
    EXPECT_EQ(result.load(), 0);
    closeLoopbackPair(&pair);
}

TEST_F(PlatformNetTest, ReceiveFlagsPeekAndWaitAll) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    ASSERT_EQ(netSend(pair.theirs, "abcd", 4), 4);
    // Lets all four bytes arrive, because a peek returns what is there at that moment and does not
    // wait for more.
    sleepMs(50);
    char area[16] = {0};
    EXPECT_EQ(netRecv(pair.ours, area, 16, kRecvPeek), 4);
    EXPECT_EQ(std::string(area, 4), "abcd");
    // Peeking left the bytes; wait-all waits for the rest.
    Watchdog dog(pair.ours, kWaitMs);
    PlatformThread thread;
    // The second half is sent about 100 ms later from another thread, while the wait-all receive
    // has just "abcd" of its 8 bytes. A receive that ignored the flag would return 4.
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            sleepMs(100);
            netSend(*static_cast<SocketHandle*>(argument), "efgh", 4);
            return 0;
        },
        &pair.theirs));
    // Wipes the peeked bytes, so that the comparison below can succeed only through what the
    // second receive writes.
    memset(area, 0, sizeof area);
    EXPECT_EQ(netRecv(pair.ours, area, 8, kRecvWaitAll), 8);
    EXPECT_EQ(std::string(area, 8), "abcdefgh");
    EXPECT_TRUE(threadWait(&thread, kWaitMs));
    threadRelease(&thread);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    closeLoopbackPair(&pair);
}

// A receive that does not wait, repeated until it finds something (bytes,
// the end of the stream or a failure) or 10 s have passed; its last result.
int32_t receiveOnceSomethingWaits(SocketHandle s, char* area, int32_t len) {
    uint32_t began = tickCountMs();
    int32_t r;
    // The order of the conditions matters: the error code means something only after a -1, and any
    // code other than kWsaEWOULDBLOCK ends the loop at once. When the time runs out the caller
    // gets that last -1.
    while ((r = netRecv(s, area, len, kRecvNoWait)) == -1 && netLastError() == kWsaEWOULDBLOCK &&
           tickCountMs() - began < 10000u)
        sleepMs(1);
    return r;
}

TEST_F(PlatformNetTest, NoWaitReceiveTakesOnlyWhatIsWaiting) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    Watchdog dog(pair.ours, kWaitMs);
    char area[16] = {0};
    {
        // Polling an empty socket neither blocks nor counts as a receive for
        // the seam, which fails only calls that found something.
        FaultPlan fault(kCallRecv, 1, -1, 10054);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(netRecv(pair.ours, area, 16, kRecvNoWait), -1);
            EXPECT_EQ(netLastError(), kWsaEWOULDBLOCK);
        }
        EXPECT_EQ(fault.callsSeen(), 0);
        ASSERT_EQ(netSend(pair.theirs, "wxyz", 4), 4);
        // The injected 10054 is not kWsaEWOULDBLOCK, so the helper stops at the first call that
        // found bytes, and the plan has counted exactly one.
        EXPECT_EQ(receiveOnceSomethingWaits(pair.ours, area, 16), -1)
            << "a call that found bytes is failed by the plan";
        EXPECT_EQ(netLastError(), 10054);
        EXPECT_EQ(fault.callsSeen(), 1);
    }
    // The failed call took nothing: the bytes are still there.
    ASSERT_EQ(netSend(pair.theirs, "1234", 4), 4);
    EXPECT_EQ(netRecv(pair.ours, area, 8, kRecvWaitAll), 8);
    EXPECT_EQ(std::string(area, 8), "wxyz1234");
    ASSERT_EQ(netSend(pair.theirs, "abcdef", 6), 6);
    int32_t got = 0;
    // Takes the six bytes in pieces of at most 3, each stored behind the last. They may arrive in
    // more than two pieces, so the loop counts bytes, not calls, and leaves on 0 or -1.
    for (int32_t r; got < 6 && (r = receiveOnceSomethingWaits(pair.ours, area + got, 3)) > 0;) got += r;
    EXPECT_EQ(got, 6) << "at most len bytes per call, none lost";
    EXPECT_EQ(std::string(area, 6), "abcdef");
    // The end of the stream is no "nothing waiting".
    ASSERT_EQ(netShutdownSend(pair.theirs), 0);
    EXPECT_EQ(receiveOnceSomethingWaits(pair.ours, area, 16), 0);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    closeLoopbackPair(&pair);
}

// ------------------------------------------------------------ the seam --

TEST_F(PlatformNetTest, FaultSeamFailsTheChosenCallsWithTheChosenCode) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    Watchdog dog(pair.theirs, kWaitMs);
    char area[8];
    {
        // Call 1 passes, call 2 fails once with 10055 and call 3 passes again. The plan counts the
        // failed call too, hence 3 calls seen.
        FaultPlan fault(kCallSend, 2, 1, 10055);
        EXPECT_EQ(netSend(pair.ours, "1234", 4), 4);
        EXPECT_EQ(netSend(pair.ours, "5678", 4), -1);
        EXPECT_EQ(netLastError(), 10055);
        EXPECT_EQ(netSend(pair.ours, "9abc", 4), 4);
        EXPECT_EQ(fault.callsSeen(), 3);
    }
    {
        FaultPlan fault(kCallRecv, 1, 1, 10054);
        EXPECT_EQ(netRecv(pair.theirs, area, 8, kRecvWaitAll), -1);
        EXPECT_EQ(netLastError(), 10054);
        // The failed call reached no socket: the bytes are all still there.
        EXPECT_EQ(netRecv(pair.theirs, area, 8, kRecvWaitAll), 8);
        // The stream holds "1234" and "9abc" but not "5678": a send failed by the plan hands
        // nothing to the system.
        EXPECT_EQ(std::string(area, 8), "12349abc");
    }
    {
        FaultPlan fault(kCallConnect, 1, -1, 10060);
        // The plan answers in place of the system, so the time-out code 10060 comes without a real
        // time-out passing.
        EXPECT_EQ(netConnect(open(), loopbackAddress(), 9), -1);
        EXPECT_EQ(netLastError(), 10060);
    }
    {
        FaultPlan fault(kCallAccept, 1, -1, 10053);
        // No further client connects in this test, so an accept that reached the system could
        // block. The plan makes it return at once.
        EXPECT_EQ(netAccept(pair.listener, nullptr), kNoSocket);
        EXPECT_EQ(netLastError(), 10053);
    }
    {
        FaultPlan fault(kCallAlloc, 1, -1, 1);
        EXPECT_EQ(heapAlloc(16), nullptr);
        // Plain malloc, since heapAlloc would fail under the plan. One plan for kCallAlloc covers
        // both heapAlloc and heapRealloc.
        void* kept = malloc(8);
        EXPECT_EQ(heapRealloc(kept, 64), nullptr);
        free(kept);  // a failed reallocation leaves the old block
    }
    void* p = heapAlloc(16);
    EXPECT_NE(p, nullptr);
    p = heapRealloc(p, 4096);
    EXPECT_NE(p, nullptr);
    heapFree(p);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    closeLoopbackPair(&pair);
}

TEST_F(PlatformNetTest, SendLimitMakesTheSystemTakeOnlyPart) {
    LoopbackPair pair;
    ASSERT_EQ(openLoopbackPair(&pair), "");
    platformSetSendLimit(5);
    // Only "01234" goes out and netSend does not send the rest itself, so a caller must go on from
    // the returned count. A text shorter than the limit goes whole, and a limit of 0 lifts it.
    EXPECT_EQ(netSend(pair.ours, "0123456789", 10), 5);
    EXPECT_EQ(netSend(pair.ours, "abc", 3), 3);
    platformSetSendLimit(0);
    EXPECT_EQ(netSend(pair.ours, "0123456789", 10), 10);
    char area[18];
    Watchdog dog(pair.theirs, kWaitMs);
    // 5 + 3 + 10 = 18 bytes: what arrives must be exactly what the three sends reported as taken.
    EXPECT_EQ(receiveExactly(pair.theirs, area, 18), 18);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    EXPECT_EQ(std::string(area, 18), "01234abc0123456789");
    closeLoopbackPair(&pair);
}

// --------------------------------------------------------- addresses --

TEST(PlatformAddress, DottedTextIsParsedStrictly) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Valid entries must be in the form netFormatDotted writes, since they are compared with its
    // output. The invalid ones include short and hexadecimal forms such as "1" and "0x7f.0.0.1",
    // which the classic inet_aton accepts.
    const Case cases[] = {
        {"127.0.0.1", true}, {"0.0.0.0", true},     {"255.255.255.254", true}, {"10.1.2.3", true},
        {"1", false},        {"0x7f.0.0.1", false}, {"256.0.0.1", false},      {"1.2.3", false},
        {"1.2.3.4.", false}, {"1.2.3.4.5", false},  {" 1.2.3.4", false},       {"1.2.3.4 ", false},
        {"", false},         {"1..2.3", false},     {"0001.2.3.4", false},     {"host.example", false},
    };
    for (const Case& c : cases) {
        Ipv4Address a = netParseDotted(c.text);
        if (!c.valid) {
            EXPECT_EQ(a, kInvalidAddress) << "\"" << c.text << "\"";
            continue;
        }
        char back[16];
        netFormatDotted(a, back, sizeof back);
        EXPECT_STREQ(back, c.text);
    }
    EXPECT_EQ(netParseDotted(nullptr), kInvalidAddress);
    // Network byte order: the first part is the first byte.
    Ipv4Address a = netParseDotted("1.2.3.4");
    unsigned char bytes[4];
    // Copying the bytes out shows their order in memory, whatever the byte order of the processor.
    memcpy(bytes, &a, 4);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
}

TEST(PlatformAddress, HostNameAndAnUnknownName) {
    // This test has no PlatformNetTest fixture, so it must start the network itself before asking
    // for names.
    ASSERT_EQ(netStartup(), 0);
    char name[256];
    ASSERT_EQ(netHostName(name, sizeof name), 0) << "socket error " << netLastError();
    EXPECT_GT(strlen(name), 0u);
    // The top-level domain "invalid" is reserved and never resolves. Which of the three codes
    // follows depends on the resolver: host not found, try again or no data.
    EXPECT_EQ(netResolveName("no-such-host.invalid"), kInvalidAddress);
    int32_t code = netLastError();
    EXPECT_TRUE(code == 11001 || code == 11002 || code == 11004) << "socket error " << code;
}

// --------------------------------------------------- locks and threads --

TEST(PlatformThreads, LockKeepsASecondThreadOutUntilLeft) {
    PlatformLock lock;
    lockInit(&lock);
    struct Shared {
        PlatformLock* lock;
        std::atomic<bool> entered{false};
    } shared;
    shared.lock = &lock;
    // Taken before the thread starts, so the thread cannot get the lock first.
    lockEnter(&lock);
    PlatformThread thread;
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            Shared* s = static_cast<Shared*>(argument);
            lockEnter(s->lock);
            s->entered = true;
            lockLeave(s->lock);
            return 0;
        },
        &shared));
    sleepMs(100);
    EXPECT_FALSE(shared.entered.load()) << "the second thread entered a held lock";
    lockLeave(&lock);
    // The thread must have left the lock for good before lockDelete below, and must have ended
    // before shared goes out of scope.
    EXPECT_TRUE(threadWait(&thread, kWaitMs));
    threadRelease(&thread);
    EXPECT_TRUE(shared.entered.load());
    lockDelete(&lock);
}

TEST(PlatformThreads, CountsUnderTheLockAddUp) {
    struct Shared {
        PlatformLock lock;
        // Deliberately a plain integer, guarded by the lock alone. Without it two threads could
        // both read 5 and both write 6, losing a count and missing the total of 400000.
        int64_t count;
    } shared;
    lockInit(&shared.lock);
    shared.count = 0;
    const int kThreads = 4;
    PlatformThread threads[kThreads];
    for (PlatformThread& t : threads)
        ASSERT_TRUE(threadStart(
            &t,
            [](void* argument) -> uint32_t {
                Shared* s = static_cast<Shared*>(argument);
                for (int i = 0; i < 100000; ++i) {
                    lockEnter(&s->lock);
                    int64_t seen = s->count;
                    s->count = seen + 1;
                    lockLeave(&s->lock);
                }
                return 0;
            },
            &shared));
    for (PlatformThread& t : threads) {
        EXPECT_TRUE(threadWait(&t, 60000));
        threadRelease(&t);
    }
    // Read without the lock, which is sound once all the threads have ended.
    EXPECT_EQ(shared.count, 4 * 100000);
    lockDelete(&shared.lock);
}

TEST(PlatformThreads, WaitWithATimeLimit) {
    struct Shared {
        std::atomic<bool> go{false};
        std::atomic<void*> argumentSeen{nullptr};
    } shared;
    PlatformThread thread;
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            Shared* s = static_cast<Shared*>(argument);
            s->argumentSeen = argument;
            // Bounded: the test sets go within a second.
            for (int i = 0; i < 20000 && !s->go.load(); ++i) sleepMs(1);
            return 7;
        },
        &shared));
    // The thread runs until go is set further down, so a wait of 50 ms has to time out. The wait
    // of 0 that follows just asks for the state.
    EXPECT_FALSE(threadWait(&thread, 50)) << "the wait ended before the thread";
    EXPECT_FALSE(threadWait(&thread, 0));
    shared.go = true;
    EXPECT_TRUE(threadWait(&thread, kWaitMs));
    EXPECT_TRUE(threadWait(&thread, 0)) << "an ended thread stays ended";
    // Release clears started, and from then on a wait returns true at once because it treats the
    // thread as never started.
    threadRelease(&thread);
    EXPECT_EQ(shared.argumentSeen.load(), &shared);
    EXPECT_FALSE(thread.started);
    // A thread that was never started counts as ended.
    EXPECT_TRUE(threadWait(&thread, 0));
}

TEST(PlatformThreads, ReleaseOfARunningThreadLetsItFinish) {
    std::atomic<bool> done{false};
    PlatformThread thread;
    ASSERT_TRUE(threadStart(
        &thread,
        [](void* argument) -> uint32_t {
            sleepMs(50);
            static_cast<std::atomic<bool>*>(argument)->store(true);
            return 0;
        },
        &done));
    threadRelease(&thread);
    EXPECT_FALSE(thread.started);
    // After the release threadWait can no longer tell when the thread ends, so the flag is polled
    // for at least 10 s in all. The polling also keeps done, a local variable, alive until the
    // thread has stored to it.
    for (int i = 0; i < 2000 && !done.load(); ++i) sleepMs(5);
    EXPECT_TRUE(done.load());
}

// ------------------------------------------------------------- clocks --

TEST(PlatformClock, TickCountAndPerformanceCounterAdvance) {
    int64_t frequency = perfFrequency();
    ASSERT_GT(frequency, 0);
    EXPECT_EQ(perfFrequency(), frequency);
    uint32_t tick0 = tickCountMs();
    int64_t count0 = perfCounter();
    sleepMs(100);
    uint32_t tick1 = tickCountMs();
    int64_t count1 = perfCounter();
    // Lower bounds only: the sleep lasts at least its time; the tick count
    // may step by the system's timer period.
    EXPECT_GE(static_cast<uint32_t>(tick1 - tick0), 80u);
    // Counts divided by the frequency are seconds: at 10000000 counts per second, a difference of
    // 1000000 is 0.1 s.
    EXPECT_GE(static_cast<double>(count1 - count0) / static_cast<double>(frequency), 0.09);
    int64_t previous = perfCounter();
    for (int i = 0; i < 1000; ++i) {
        int64_t now = perfCounter();
        // Equal readings are allowed, since two calls may fall within one step of the counter. It
        // just must not go back.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

// The program's own name, as a trace names a case that gives none: the test
// executable's, without directory or ".exe", and cut to the room given.
TEST(PlatformProcess, ProgramNameIsTheExecutablesWithoutDirectory) {
    char name[256];
    ASSERT_TRUE(programNameText(name, sizeof name));
    // Must match the name the build gives the test executable; renaming the target breaks this
    // check.
    EXPECT_STREQ(name, "platform_tests");
    // Room for four characters and the closing zero, so the name is cut to "plat" and the call
    // still succeeds. With one byte there is room for the zero alone, and that counts as failure.
    char cut[5];
    ASSERT_TRUE(programNameText(cut, sizeof cut));
    EXPECT_STREQ(cut, "plat");
    char none[1];
    EXPECT_FALSE(programNameText(none, sizeof none));
}

// ------------------------------------------------ files, process end --

TEST(PlatformFiles, WhatIsWrittenReadsBackByteForByte) {
    const char* path = "platform_file_test.txt";
    PlatformFile* out = fileOpen(path, kFileWrite, nullptr);
    ASSERT_NE(out, nullptr);
    fileWriteText(out, "first line\n");
    fileWritef(out, "%s %d%c\n", "second", 42, '!');
    fileFlush(out);
    fileClose(out);
    PlatformFile* in = fileOpen(path, kFileRead, nullptr);
    ASSERT_NE(in, nullptr);
    std::string text;
    // The byte is kept as int32_t until it has been compared, so that kFileEnd stays distinct from
    // every byte value. A char could confuse the two.
    for (int32_t c = fileReadByte(in); c != kFileEnd; c = fileReadByte(in)) {
        text += static_cast<char>(c);
        // A byte put back is the next one read.
        if (text.size() == 3) {
            fileUnreadByte(in, c);
            // The third byte, the "r" of "first", is put back and read again here. It was already
            // appended, so the text does not get it twice.
            EXPECT_EQ(fileReadByte(in), c);
        }
    }
    fileClose(in);
    EXPECT_EQ(text, "first line\nsecond 42!\n");
    fileRemove(path);
    // With the file removed the open for reading must fail, which shows that fileRemove worked and
    // that reading does not create a file.
    EXPECT_EQ(fileOpen(path, kFileRead, nullptr), nullptr);
}

TEST(PlatformFiles, AFileThatCannotBeOpenedSaysWhy) {
    const char* cause = nullptr;
    // Opening for writing creates a missing file but not a missing folder, so this path fails. The
    // cause started as null, so a text there can only come from this call.
    EXPECT_EQ(fileOpen("no_such_folder_here/file.txt", kFileWrite, &cause), nullptr);
    ASSERT_NE(cause, nullptr);
    EXPECT_GT(strlen(cause), 0u);
    // Without a place for the cause the open still just fails.
    EXPECT_EQ(fileOpen("no_such_folder_here/file.txt", kFileRead, nullptr), nullptr);
}

TEST(PlatformProcessEnd, AHookSeesTheStatusAndOnlyTheCallingThreadEnds) {
    // The watched call reports its status instead of ending the test program, which is why the
    // checks below can still run.
    WatchedEnd seen = watchProcessEnd([] { platformEndProcess(7); });
    EXPECT_TRUE(seen.threadEnded);
    EXPECT_EQ(seen.status, 7);
    EXPECT_FALSE(seen.wentOn);  // the call does not return
}

}  // namespace
