// The send and receive primitives over a real loopback connection: the
// bytes of every layout, values that arrive in pieces, the blocking and
// draining array receives, the 256-value limit, text lengths, and the lines
// the host sees when a receive fails or the peer closes.
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports/exports.h"
#include "state/receive_buffer.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"
#include "support/loopback.h"
#include "wire/socket_messages.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The slot whose record holds our end of the connection, and the slot that
// holds the peer's end (for arrays that the peer sends).
const SlotIndex kSlot = 3;
const SlotIndex kPeerSlot = 4;
const SlotIndex kUnopenedSlot = 9;
const int32_t kWaitMs = 20000;  // bound of every blocking step

std::string hex(const Bytes& bytes) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        if (i > 0) out += ' ';
        out += two;
    }
    return out;
}

Bytes repeated(const Bytes& group, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), group.begin(), group.end());
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> readLines(const std::string& name) {
    std::ifstream in(name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

const Bytes kTrailer = {'E', 'N', 'D', '!'};

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = openLoopbackPair(&pair);
        ASSERT_EQ(why, "");
        peerRecords[kSlot].socket = pair.ours;
        peerRecords[kPeerSlot].socket = pair.theirs;
        std::error_code ignored;
        std::filesystem::remove("threaderrors_-1.txt", ignored);
    }
    void TearDown() override {
        platformSetFaultHook(nullptr);
        platformSetSendLimit(0);
        kelva_plus_write_callback(nullptr);
        closeLoopbackPair(&pair);
        peerRecords[kSlot].socket = 0;
        peerRecords[kPeerSlot].socket = 0;
        resetReceiveBuffer(&receiveBuffers[kSlot]);
        std::error_code ignored;
        std::filesystem::remove("threaderrors_-1.txt", ignored);
    }

    // The peer sends raw bytes.
    void peerSends(const Bytes& bytes) {
        ASSERT_EQ(netSend(pair.theirs, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()))
            << "socket error " << netLastError();
    }
    // The peer receives exactly n raw bytes (fewer if the stream ends).
    Bytes peerReceives(int32_t n) {
        Bytes bytes(static_cast<size_t>(n));
        Watchdog dog(pair.theirs, kWaitMs);
        int32_t got = receiveExactly(pair.theirs, bytes.data(), n);
        EXPECT_FALSE(dog.fired()) << "the peer waited in vain for " << n << " bytes";
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }
    // What we sent since the last check, up to a trailer we send after it:
    // proves that nothing more than the expected bytes went out.
    Bytes sentSoFar(size_t expected) {
        EXPECT_EQ(netSend(pair.ours, kTrailer.data(), 4), 4);
        Bytes bytes = peerReceives(static_cast<int32_t>(expected + 4));
        if (bytes.size() >= 4 && Bytes(bytes.end() - 4, bytes.end()) == kTrailer) bytes.resize(bytes.size() - 4);
        return bytes;
    }
    void peerCloses() { ASSERT_EQ(netShutdownSend(pair.theirs), 0) << "socket error " << netLastError(); }

    LoopbackPair pair;
};

// ------------------------------------------------------------ layouts --

struct SendCase {
    const char* name;
    int32_t (*send)(SocketHandle s, SlotIndex slot);
    int32_t result;
    Bytes bytes;
};

const double kClosing[10] = {-100000.0, -100000.0, -100000.0, -100000.0, -100000.0,
                             -100000.0, -100000.0, -100000.0, -100000.0, -100000.0};
const double kRunCount[11] = {-200000.0, -200000.0, -200000.0, -200000.0, -200000.0, -200000.0,
                              -200000.0, -200000.0, -200000.0, -200000.0, 2.0};
const double kPair[2] = {1.0, -2.5};

const SendCase kSendCases[] = {
    {"double 3.0",
     [](SocketHandle s, SlotIndex) { return sendFloatMessage(s, 3.0); },
     1,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40}},
    {"integer 5", [](SocketHandle s, SlotIndex) { return sendInt(s, 5); }, 1, {0x05, 0x00, 0x00, 0x00}},
    {"time step 5e-05",
     [](SocketHandle s, SlotIndex) { return sendFloatMessage(s, 5e-05); },
     1,
     {0x2d, 0x43, 0x1c, 0xeb, 0xe2, 0x36, 0x0a, 0x3f}},
    {"identity 123456789",
     [](SocketHandle s, SlotIndex) { return sendInt(s, 123456789); },
     1,
     {0x15, 0xcd, 0x5b, 0x07}},
    {"identity -123456789",
     [](SocketHandle s, SlotIndex) { return sendInt(s, -123456789); },
     1,
     {0xeb, 0x32, 0xa4, 0xf8}},
    {"program source 1", [](SocketHandle s, SlotIndex) { return sendInt(s, 1); }, 1, {0x01, 0x00, 0x00, 0x00}},
    {"text abc",
     [](SocketHandle s, SlotIndex) { return sendCharMessage(s, "abc", 3); },
     1,
     {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}},
    {"empty text", [](SocketHandle s, SlotIndex) { return sendCharMessage(s, "", 0); }, 1, {0x00, 0x00, 0x00, 0x00}},
    {"array 1.0 -2.5",
     [](SocketHandle, SlotIndex slot) { return sendFloatArray(slot, kPair, 2); },
     16,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0}},
    {"closing message", [](SocketHandle, SlotIndex slot) { return sendFloatArray(slot, kClosing, 10); }, 80,
     repeated({0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0xf8, 0xc0}, 10)},
    {"run-count message with 2", [](SocketHandle, SlotIndex slot) { return sendFloatArray(slot, kRunCount, 11); }, 88,
     concat(repeated({0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x08, 0xc1}, 10),
            {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40})},
    {"array of none", [](SocketHandle, SlotIndex slot) { return sendFloatArray(slot, kPair, 0); }, 0, {}},
    // The senders of the sentinel messages, which shutdown, run-count
    // agreement and the tools use.
    {"sendClosingMessage", [](SocketHandle, SlotIndex slot) { return sendClosingMessage(slot); }, 80,
     repeated({0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0xf8, 0xc0}, 10)},
    {"sendRunCountMessage 2", [](SocketHandle, SlotIndex slot) { return sendRunCountMessage(slot, 2); }, 88,
     concat(repeated({0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x08, 0xc1}, 10),
            {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40})},
    {"sendRunCountMessage 3 as 3.0", [](SocketHandle, SlotIndex slot) { return sendRunCountMessage(slot, 3); }, 88,
     concat(repeated({0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x08, 0xc1}, 10),
            {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40})},
};

TEST_F(WireTest, SendsEveryLayoutAsItsLittleEndianBytes) {
    HostLines host;
    for (const SendCase& c : kSendCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(pair.ours, kSlot), c.result);
        Bytes got = sentSoFar(c.bytes.size());
        EXPECT_EQ(hex(got), hex(c.bytes));
    }
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(WireTest, ReceivesEveryLayoutFromItsBytes) {
    HostLines host;
    Watchdog dog(pair.ours, kWaitMs);  // a receive that takes too much waits for more
    peerSends({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40});
    double d = 0.0;
    EXPECT_EQ(receiveFloatMessage(pair.ours, &d), 8);
    EXPECT_EQ(d, 3.0);

    peerSends({0x2d, 0x43, 0x1c, 0xeb, 0xe2, 0x36, 0x0a, 0x3f});
    EXPECT_EQ(receiveFloatMessage(pair.ours, &d), 8);
    EXPECT_EQ(d, 5e-05);

    int32_t i = 0;
    peerSends({0x05, 0x00, 0x00, 0x00});
    EXPECT_EQ(receiveInt(pair.ours, &i), 4);
    EXPECT_EQ(i, 5);
    peerSends({0xeb, 0x32, 0xa4, 0xf8});
    EXPECT_EQ(receiveInt(pair.ours, &i), 4);
    EXPECT_EQ(i, -123456789);

    char text[kTextAreaBytes];
    peerSends({0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'});
    EXPECT_EQ(receiveCharMessage(pair.ours, text), 3);
    EXPECT_STREQ(text, "abc");

    // A zero byte inside the text ends the copy; the result is still L.
    peerSends({0x05, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 'c', 'd'});
    EXPECT_EQ(receiveCharMessage(pair.ours, text), 5);
    EXPECT_STREQ(text, "ab");

    double values[11];
    peerSends(concat(repeated({0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x08, 0xc1}, 10),
                     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}));
    EXPECT_EQ(receiveFloatArray(kSlot, values, 11, kBlockingMode), 88);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(values[k], -200000.0) << "value " << k;
    EXPECT_EQ(values[10], 2.0);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

// --------------------------------------------------- values in pieces --

// The peer sends the chunks one by one with a pause between them, so that
// the receiver sees the first piece alone.
void sendInPieces(SocketHandle s, std::vector<Bytes> chunks) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) sleepMs(150);
        netSend(s, chunks[i].data(), static_cast<int32_t>(chunks[i].size()));
    }
}

struct PiecesCase {
    const char* name;
    std::vector<Bytes> chunks;
};

TEST_F(WireTest, DoubleThatArrivesInPiecesIsPutTogether) {
    const PiecesCase cases[] = {
        {"1 then 7", {{0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40}}},
        {"7 then 1", {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}, {0x40}}},
        {"3, 2, 3", {{0x00, 0x00, 0x00}, {0x00, 0x00}, {0x00, 0x08, 0x40}}},
    };
    HostLines host;
    for (const PiecesCase& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog dog(pair.ours, kWaitMs);
        std::thread peer(sendInPieces, pair.theirs, c.chunks);
        double d = -1.0;
        EXPECT_EQ(receiveFloatMessage(pair.ours, &d), 8);
        peer.join();
        EXPECT_EQ(d, 3.0);
        EXPECT_FALSE(dog.fired());
    }
    // The stream stays aligned: the next value is read whole.
    peerSends({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f});
    double d = 0.0;
    EXPECT_EQ(receiveFloatMessage(pair.ours, &d), 8);
    EXPECT_EQ(d, 1.0);
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(WireTest, IntegerThatArrivesInPiecesIsPutTogether) {
    const PiecesCase cases[] = {
        {"1 then 3", {{0x15}, {0xcd, 0x5b, 0x07}}},
        {"3 then 1", {{0x15, 0xcd, 0x5b}, {0x07}}},
        {"1, 1, 1, 1", {{0x15}, {0xcd}, {0x5b}, {0x07}}},
    };
    HostLines host;
    for (const PiecesCase& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog dog(pair.ours, kWaitMs);
        std::thread peer(sendInPieces, pair.theirs, c.chunks);
        int32_t i = 0;
        EXPECT_EQ(receiveInt(pair.ours, &i), 4);
        peer.join();
        EXPECT_EQ(i, 123456789);
        EXPECT_FALSE(dog.fired());
    }
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(WireTest, TextThatArrivesInPiecesIsPutTogether) {
    HostLines host;
    Watchdog dog(pair.ours, kWaitMs);
    std::thread peer(
        sendInPieces, pair.theirs,
        std::vector<Bytes>{{0x0b, 0x00}, {0x00, 0x00, 'h', 'e', 'l'}, {'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}});
    char text[kTextAreaBytes];
    EXPECT_EQ(receiveCharMessage(pair.ours, text), 11);
    peer.join();
    EXPECT_STREQ(text, "hello world");
    EXPECT_FALSE(dog.fired());
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

// ------------------------------------------------------- array receives --

TEST_F(WireTest, BlockingReceiveOfAPeerThatClosesPartWay) {
    HostLines host;
    const double sent[3] = {1.5, -2.5, 3.25};
    ASSERT_EQ(sendFloatArray(kPeerSlot, sent, 3), 24);
    peerCloses();
    double got[5] = {777.0, 777.0, 777.0, 777.0, 777.0};
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(receiveFloatArray(kSlot, got, 5, kBlockingMode), 24);
    EXPECT_FALSE(dog.fired());
    EXPECT_EQ(got[0], 1.5);
    EXPECT_EQ(got[1], -2.5);
    EXPECT_EQ(got[2], 3.25);
    EXPECT_EQ(got[3], 777.0);
    EXPECT_EQ(got[4], 777.0);
    // Then the end of the stream, without a word to the host.
    EXPECT_EQ(receiveFloatArray(kSlot, got, 5, kBlockingMode), 0);
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(WireTest, BlockingReceiveOfTwoHundredFiftySixValues) {
    std::vector<double> sent(256), got(256, -1.0);
    for (int i = 0; i < 256; ++i) sent[static_cast<size_t>(i)] = i * 1.25 - 100.0;
    // Sent in two parts: the wait-all receive waits for the second.
    ASSERT_EQ(sendFloatArray(kPeerSlot, sent.data(), 100), 800);
    std::thread peer([&] {
        sleepMs(100);
        sendFloatArray(kPeerSlot, sent.data() + 100, 156);
    });
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(receiveFloatArray(kSlot, got.data(), 256, kBlockingMode), 2048);
    peer.join();
    EXPECT_FALSE(dog.fired());
    EXPECT_TRUE(got == sent) << "the values arrived changed";
}

TEST_F(WireTest, MoreThanTwoHundredFiftySixValuesAreRefusedWithoutAReceive) {
    HostLines host;
    const double sent[3] = {4.0, 5.0, 6.0};
    ASSERT_EQ(sendFloatArray(kPeerSlot, sent, 3), 24);
    std::vector<double> got(300, 9.0);
    {
        FaultPlan counter(kCallRecv, 1000000, 0, 0);  // fails nothing, counts receives
        EXPECT_EQ(receiveFloatArray(kSlot, got.data(), 257, kBlockingMode), -1);
        EXPECT_EQ(receiveFloatArray(kSlot, got.data(), 300, kDrainingMode), -1);
        EXPECT_EQ(counter.callsSeen(), 0);
    }
    const std::string line =
        "** In thread receiveFloatArray, Socket Dimension exceeded - max number of variables is 256...";
    // Before the port's first read, the buffer's file is the one numbered -1.
    EXPECT_EQ(readLines("threaderrors_-1.txt"), (std::vector<std::string>{line, line}));
    EXPECT_TRUE(host.calls().empty()) << "the limit line went to the host: " << host.dump();
    EXPECT_TRUE(got == std::vector<double>(300, 9.0)) << "the destination was written";
    // The bytes are still on the socket.
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(receiveFloatArray(kSlot, got.data(), 3, kBlockingMode), 24);
    EXPECT_EQ(got[0], 4.0);
    EXPECT_EQ(got[1], 5.0);
    EXPECT_EQ(got[2], 6.0);
}

TEST_F(WireTest, DrainingTakesTheWholeValuesWaitingAtMostTwoHundredFiftySix) {
    std::vector<double> sent(300);
    for (int i = 0; i < 300; ++i) sent[static_cast<size_t>(i)] = i + 0.5;
    ASSERT_EQ(sendFloatArray(kPeerSlot, sent.data(), 300), 2400);
    std::vector<double> received;
    Watchdog dog(pair.ours, kWaitMs);
    while (received.size() < 300) {
        double area[256];
        int32_t r = receiveFloatArray(kSlot, area, 256, kDrainingMode);
        ASSERT_GT(r, 0);
        ASSERT_EQ(r % 8, 0) << "a part of a value was taken: " << r;
        ASSERT_LE(r, 2048);
        received.insert(received.end(), area, area + r / 8);
    }
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(dog.fired());
}

TEST_F(WireTest, DrainingWaitsForTheRestOfAValueThatArrivedInPart) {
    // Five whole values and three bytes of a sixth.
    std::vector<double> sent = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    Bytes bytes(48);
    memcpy(bytes.data(), sent.data(), 48);
    peerSends(Bytes(bytes.begin(), bytes.begin() + 43));
    sleepMs(50);
    std::vector<double> received;
    Watchdog dog(pair.ours, kWaitMs);
    std::thread peer([&] {
        sleepMs(200);
        netSend(pair.theirs, bytes.data() + 43, 5);
    });
    while (received.size() < 6) {
        double area[256];
        int32_t r = receiveFloatArray(kSlot, area, 256, kDrainingMode);
        if (r <= 0) break;
        EXPECT_EQ(r % 8, 0) << "a part of a value was taken: " << r;
        received.insert(received.end(), area, area + r / 8);
    }
    peer.join();
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(dog.fired());
}

TEST_F(WireTest, DrainingSeesTheEndOfTheStream) {
    peerCloses();
    double area[256];
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(receiveFloatArray(kSlot, area, 256, kDrainingMode), 0);
    EXPECT_FALSE(dog.fired());
}

// ---------------------------------------------------------------- texts --

TEST_F(WireTest, TextOfLengthZero) {
    HostLines host;
    ASSERT_EQ(sendCharMessage(pair.theirs, "", 0), 1);
    char text[kTextAreaBytes];
    memset(text, 'x', sizeof text);
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(receiveCharMessage(pair.ours, text), 0);
    dog.disarm();
    EXPECT_FALSE(dog.fired());
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(WireTest, TextOfTheLargestLengthFillsTheArea) {
    HostLines host;
    std::string body(kMaxTextBytes, 'a');
    body[0] = 'b';
    body[kMaxTextBytes - 1] = 'z';
    std::thread peer([&] { sendCharMessage(pair.theirs, body.c_str(), kMaxTextBytes); });
    std::vector<char> area(kTextAreaBytes + 64, 'q');
    Watchdog dog(pair.ours, kWaitMs);
    EXPECT_EQ(receiveCharMessage(pair.ours, area.data()), kMaxTextBytes);
    peer.join();
    EXPECT_EQ(std::string(area.data()), body);
    for (size_t i = kTextAreaBytes; i < area.size(); ++i) ASSERT_EQ(area[i], 'q') << "written past the area at " << i;
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(WireTest, TextLengthOutsideTheAreaIsRefused) {
    const int32_t lengths[] = {-1, -2147483647 - 1, kMaxTextBytes + 1, 100000, 2147483647};
    for (int32_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        HostLines host;
        Bytes bytes(4);
        memcpy(bytes.data(), &length, 4);
        peerSends(concat(bytes, Bytes(64, 'y')));
        std::vector<char> area(kTextAreaBytes + 64, 'q');
        Watchdog dog(pair.ours, kWaitMs);
        EXPECT_EQ(receiveCharMessage(pair.ours, area.data()), -1);
        EXPECT_FALSE(dog.fired());
        size_t written = 0;
        while (written < area.size() && area[written] == 'q') ++written;
        EXPECT_EQ(written, area.size()) << "the destination was written at index " << written;
        std::vector<std::string> lines = host.texts();
        ASSERT_EQ(lines.size(), 1u) << host.dump();
        EXPECT_EQ(lines[0].rfind("Error : receiveCharMessage", 0), 0u) << host.dump();
        EXPECT_NE(lines[0].find(std::to_string(length)), std::string::npos) << host.dump();
        // A fresh connection for the next length: this stream is out of step.
        closeLoopbackPair(&pair);
        ASSERT_EQ(openLoopbackPair(&pair), "");
    }
}

// ----------------------------------------------- failures and closes --

enum class Receiver { FloatMessage, Int, CharMessage, FloatArray };
enum class Trouble { FirstReceiveFails, SecondReceiveFails, PeerClosed };

struct TroubleCase {
    const char* name;
    Receiver receiver;
    Trouble trouble;
    Bytes before;  // what the peer sends before the trouble
    int32_t result;
    std::vector<std::string> lines;
};

const TroubleCase kTroubleCases[] = {
    {"double, receive fails",
     Receiver::FloatMessage,
     Trouble::FirstReceiveFails,
     {},
     -1,
     {"Error : receiveFloatMessage : Connection reset by peer"}},
    {"double, peer closed",
     Receiver::FloatMessage,
     Trouble::PeerClosed,
     {},
     0,
     {"Connection closed by peer.", "Error : ClosedMessage : No error"}},
    {"double, peer closed after 3 bytes",
     Receiver::FloatMessage,
     Trouble::PeerClosed,
     {0x00, 0x00, 0x00},
     0,
     {"Connection closed by peer.", "Error : ClosedMessage : No error"}},
    {"double, receive fails after 3 bytes",
     Receiver::FloatMessage,
     Trouble::SecondReceiveFails,
     {0x00, 0x00, 0x00},
     -1,
     {"Error : receiveFloatMessage : Connection reset by peer"}},
    {"integer, receive fails",
     Receiver::Int,
     Trouble::FirstReceiveFails,
     {},
     -1,
     {"Error : receiveInt : Connection reset by peer"}},
    {"integer, peer closed",
     Receiver::Int,
     Trouble::PeerClosed,
     {},
     0,
     {"Connection closed by peer.", "Receive int Error : ClosedMessage : No error"}},
    {"integer, peer closed after 2 bytes",
     Receiver::Int,
     Trouble::PeerClosed,
     {0x01, 0x02},
     0,
     {"Connection closed by peer.", "Receive int Error : ClosedMessage : No error"}},
    {"text, length receive fails",
     Receiver::CharMessage,
     Trouble::FirstReceiveFails,
     {},
     -1,
     {"Error : receiveInt : Connection reset by peer"}},
    {"text, peer closed before the length",
     Receiver::CharMessage,
     Trouble::PeerClosed,
     {},
     0,
     {"Connection closed by peer.", "Receive int Error : ClosedMessage : No error"}},
    {"text, text receive fails",
     Receiver::CharMessage,
     Trouble::SecondReceiveFails,
     {0x05, 0x00, 0x00, 0x00},
     -1,
     {"Error : receiveCharMessage : Connection reset by peer"}},
    {"text, peer closed inside the text",
     Receiver::CharMessage,
     Trouble::PeerClosed,
     {0x05, 0x00, 0x00, 0x00, 'a', 'b'},
     0,
     {"Connection closed by peer.", "Error : ClosedMessage : No error"}},
    {"array, receive fails", Receiver::FloatArray, Trouble::FirstReceiveFails, {}, -1, {}},
    {"array, peer closed", Receiver::FloatArray, Trouble::PeerClosed, {}, 0, {}},
};

TEST_F(WireTest, ReceiveFailuresAndClosedPeersAreToldInTheirOwnWords) {
    for (const TroubleCase& c : kTroubleCases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty()) peerSends(c.before);
        if (c.trouble == Trouble::PeerClosed) peerCloses();
        if (c.trouble == Trouble::SecondReceiveFails) sleepMs(50);  // the first receive takes all that was sent
        int32_t first = c.trouble == Trouble::FirstReceiveFails ? 1 : c.trouble == Trouble::SecondReceiveFails ? 2 : 0;
        HostLines host;
        int32_t result = 12345;
        double d = 777.0;
        int32_t i = 777;
        char text[kTextAreaBytes];
        strcpy(text, "untouched");
        double array[4] = {777.0, 777.0, 777.0, 777.0};
        {
            FaultPlan fault(kCallRecv, first > 0 ? first : 1000000, first > 0 ? -1 : 0, kWsaECONNRESET);
            Watchdog dog(pair.ours, kWaitMs);
            switch (c.receiver) {
                case Receiver::FloatMessage:
                    result = receiveFloatMessage(pair.ours, &d);
                    break;
                case Receiver::Int:
                    result = receiveInt(pair.ours, &i);
                    break;
                case Receiver::CharMessage:
                    result = receiveCharMessage(pair.ours, text);
                    break;
                case Receiver::FloatArray:
                    result = receiveFloatArray(kSlot, array, 4, kBlockingMode);
                    break;
            }
            EXPECT_FALSE(dog.fired());
        }
        EXPECT_EQ(result, c.result) << host.dump();
        EXPECT_EQ(host.texts(), c.lines) << host.dump();
        EXPECT_EQ(d, 777.0);
        EXPECT_EQ(i, 777);
        EXPECT_STREQ(text, "untouched");
        EXPECT_EQ(array[0], 777.0);
        // A fresh connection for the next case.
        closeLoopbackPair(&pair);
        ASSERT_EQ(openLoopbackPair(&pair), "");
        peerRecords[kSlot].socket = pair.ours;
        peerRecords[kPeerSlot].socket = pair.theirs;
    }
}

// ---------------------------------------------------------------- sends --

TEST_F(WireTest, TextWhoseLengthCannotBeSentSendsNoTextByte) {
    {
        FaultPlan fault(kCallSend, 1, 1, kWsaECONNRESET);
        EXPECT_EQ(sendCharMessage(pair.ours, "hello", 5), 0);
        EXPECT_EQ(fault.callsSeen(), 1) << "the text went on after its length failed";
    }
    EXPECT_EQ(hex(sentSoFar(0)), "");
}

TEST_F(WireTest, TextWhoseBytesCannotBeSentFails) {
    {
        FaultPlan fault(kCallSend, 2, 1, kWsaECONNRESET);
        EXPECT_EQ(sendCharMessage(pair.ours, "hello", 5), 0);
    }
    EXPECT_EQ(hex(sentSoFar(4)), hex({0x05, 0x00, 0x00, 0x00}));
}

TEST_F(WireTest, FailedSendsGiveTheirFailureResults) {
    FaultPlan fault(kCallSend, 1, -1, kWsaECONNRESET);
    EXPECT_EQ(sendFloatMessage(pair.ours, 1.0), 0);
    EXPECT_EQ(sendInt(pair.ours, 1), 0);
    EXPECT_EQ(sendCharMessage(pair.ours, "x", 1), 0);
    EXPECT_EQ(sendFloatArray(kSlot, kPair, 2), -1);
    EXPECT_EQ(netLastError(), kWsaECONNRESET);
}

TEST_F(WireTest, SendsThatTheSystemTakesOnlyInPartAreCompleted) {
    std::vector<double> values(100);
    for (int i = 0; i < 100; ++i) values[static_cast<size_t>(i)] = i * -0.75;
    Bytes arrayBytes(800);
    memcpy(arrayBytes.data(), values.data(), 800);
    struct Case {
        int32_t limit;
        int32_t calls;  // send calls needed for all 8 + 4 + (4 + 11) + 800 bytes
    };
    for (Case c : {Case{3, 3 + 2 + (2 + 4) + 267}, Case{7, 2 + 1 + (1 + 2) + 115}}) {
        SCOPED_TRACE("at most " + std::to_string(c.limit) + " bytes per send call");
        platformSetSendLimit(c.limit);
        FaultPlan counter(kCallSend, 1000000, 0, 0);
        EXPECT_EQ(sendFloatMessage(pair.ours, 3.0), 1);
        EXPECT_EQ(sendInt(pair.ours, 123456789), 1);
        EXPECT_EQ(sendCharMessage(pair.ours, "hello world", 11), 1);
        EXPECT_EQ(sendFloatArray(kSlot, values.data(), 100), 800);
        EXPECT_EQ(counter.callsSeen(), c.calls);
        platformSetSendLimit(0);
        Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40, 0x15, 0xcd, 0x5b, 0x07, 0x0b, 0x00,
                          0x00, 0x00, 'h',  'e',  'l',  'l',  'o',  ' ',  'w',  'o',  'r',  'l',  'd'};
        expected = concat(expected, arrayBytes);
        EXPECT_EQ(hex(sentSoFar(expected.size())), hex(expected));
    }
}

TEST_F(WireTest, LargeArrayToASlowReaderArrivesWhole) {
    const int32_t n = 1 << 19;  // 4 MiB: far more than the sockets hold
    std::vector<double> values(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = i * 0.5 - 7.0;
    std::vector<double> received(static_cast<size_t>(n), 0.0);
    int32_t receivedBytes = 0;
    Watchdog dog(pair.theirs, 60000);
    std::thread reader([&] {
        char* p = reinterpret_cast<char*>(received.data());
        int32_t chunks = 0;
        while (receivedBytes < n * 8) {
            int32_t want = n * 8 - receivedBytes < 4096 ? n * 8 - receivedBytes : 4096;
            int32_t r = netRecv(pair.theirs, p + receivedBytes, want, 0);
            if (r <= 0) return;
            receivedBytes += r;
            if (++chunks % 64 == 0) sleepMs(1);
        }
    });
    EXPECT_EQ(sendFloatArray(kSlot, values.data(), n), n * 8);
    reader.join();
    EXPECT_FALSE(dog.fired());
    EXPECT_EQ(receivedBytes, n * 8);
    EXPECT_TRUE(received == values) << "the array arrived changed";
}

// ------------------------------------------------- handles never opened --

TEST_F(WireTest, HandlesOfRecordsNeverOpenedReachNoSocket) {
    HostLines host;
    const SocketHandle handles[] = {0, kNoSocket};
    for (SocketHandle handle : handles) {
        SCOPED_TRACE("handle " + std::to_string(handle));
        host.clear();
        peerRecords[kUnopenedSlot].socket = handle;
        netSetLastError(0);
        EXPECT_EQ(sendFloatArray(kUnopenedSlot, kPair, 2), -1);
        EXPECT_EQ(netLastError(), kWsaENOTSOCK);
        netSetLastError(0);
        EXPECT_EQ(sendFloatMessage(handle, 1.0), 0);
        EXPECT_EQ(netLastError(), kWsaENOTSOCK);
        netSetLastError(0);
        EXPECT_EQ(sendInt(handle, 1), 0);
        EXPECT_EQ(netLastError(), kWsaENOTSOCK);
        EXPECT_EQ(sendCharMessage(handle, "x", 1), 0);
        double array[2] = {5.0, 5.0};
        netSetLastError(0);
        EXPECT_EQ(receiveFloatArray(kUnopenedSlot, array, 2, kBlockingMode), -1);
        EXPECT_EQ(netLastError(), kWsaENOTSOCK);
        EXPECT_EQ(receiveFloatArray(kUnopenedSlot, array, 2, kDrainingMode), -1);
        EXPECT_EQ(array[0], 5.0);
        int32_t i = 0;
        EXPECT_EQ(receiveInt(handle, &i), -1);
        EXPECT_EQ(host.texts(), std::vector<std::string>{"Error : receiveInt : Socket operation on non-socket"})
            << host.dump();
    }
    peerRecords[kUnopenedSlot].socket = 0;
    // Slots outside the table are refused the same way.
    EXPECT_EQ(sendFloatArray(-1, kPair, 2), -1);
    EXPECT_EQ(sendFloatArray(kMaxPeers, kPair, 2), -1);
    double array[2];
    EXPECT_EQ(receiveFloatArray(kMaxPeers, array, 2, kBlockingMode), -1);
}

TEST_F(WireTest, ClosedHandleReachesNoSocket) {
    SocketHandle stale = pair.ours;
    ASSERT_EQ(netClose(stale), 0);
    pair.ours = kNoSocket;
    netSetLastError(0);
    EXPECT_EQ(sendInt(stale, 1), 0);
    EXPECT_EQ(netLastError(), kWsaENOTSOCK);
}

// The scan for markers against the value-by-value test it stands for: two
// values of a table placed at every pair of places of arrays of every
// length up to 19 (so every place of a round of eight, every lane, and the
// values past the last whole round), among data that lies near the bound,
// and from every start. A NaN beside a marker must not hide it.
TEST(MarkerScan, FindsWhatTheTestOfEveryValueFinds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double placed[] = {kClosingMarker,
                             kClosingMarker - 0.0009,
                             kClosingMarker + 0.0009,
                             kClosingMarker - 0.0011,
                             kRunCountMarker,
                             kRunCountMarker + 0.0005,
                             kRunCountMarker - 0.002,
                             kNoMarkerAbove,
                             -inf,
                             nan,
                             -0.0,
                             1.5};
    const double data[] = {1.5, kNoMarkerAbove + 1e-6, inf, 0.0, -1e300};
    auto reference = [](const double* v, int32_t from, int32_t n, bool candidates) {
        for (int32_t i = from; i < n; ++i) {
            bool marker = isMarker(v[i], kRunCountMarker) || isMarker(v[i], kClosingMarker);
            if (candidates ? v[i] <= kNoMarkerAbove : marker) return i;
        }
        return n;
    };
    int32_t checked = 0;
    for (int32_t n = 0; n <= 19; ++n) {
        for (int32_t p = 0; p < (n > 0 ? n : 1); ++p) {
            for (int32_t q = 0; q < (n > 0 ? n : 1); ++q) {
                for (double a : placed) {
                    for (double b : placed) {
                        double v[19];
                        for (int32_t i = 0; i < n; ++i) v[i] = data[(i + p + q) % 5];
                        if (n > 0) {
                            v[p] = a;
                            v[q] = b;
                        }
                        for (int32_t from = 0; from <= n; ++from) {
                            ASSERT_EQ(firstMarkerCandidate(v, from, n), reference(v, from, n, true))
                                << "n " << n << " places " << p << " " << q << " values " << a << " " << b;
                            ASSERT_EQ(firstMarker(v, from, n), reference(v, from, n, false))
                                << "n " << n << " places " << p << " " << q << " values " << a << " " << b;
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

}  // namespace
