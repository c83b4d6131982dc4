// A crashed peer is told from a clean finish: a stream that ends without the
// closing message, before this end's own shutdown of the port began, gets
// one line per port with the first host call that meets the end (a read
// that returns 0, or the shutdown); a closing message, or an end during
// this end's shutdown, gets none. A port that no reader read is judged by
// the bytes its shutdown drains, wherever the closing message stands in
// them.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/coupling.h"
#include "kelvaplus.h"
#include "state/receive_buffer.h"
#include "connections/stream_end.h"
#include "support/coupled_ports.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

std::vector<unsigned char> closingBytes(void) {
    std::vector<double> message = closingMessage();
    std::vector<unsigned char> bytes(message.size() * 8);
    memcpy(bytes.data(), message.data(), bytes.size());
    return bytes;
}

// ------------------------------------------------- the byte search --

struct MatchCase {
    const char* name;
    std::vector<unsigned char> before;  // bytes ahead of the message
    int32_t messageBytes;               // how much of the message follows
    int32_t split;                      // fed in two calls, split here (0: one call)
    bool found;
};

TEST(ClosingMessageSearch, FindsTheWholeMessageAtAnyPlace) {
    const MatchCase cases[] = {
        {"alone", {}, 80, 0, true},
        {"after whole values", std::vector<unsigned char>(24, 0x11), 80, 0, true},
        {"after 5 bytes of a text", {5, 0, 0, 0, 'h'}, 80, 0, true},
        {"after zero bytes that look like its start", std::vector<unsigned char>(6, 0x00), 80, 0, true},
        {"after a marker and a stray zero", {0, 0, 0, 0, 0, 0x6A, 0xF8, 0xC0, 0x00}, 80, 0, true},
        {"split across two receives", {}, 80, 37, true},
        {"split inside its first marker", {1, 2, 3}, 80, 5, true},
        {"79 bytes of it", {}, 79, 0, false},
        {"nine markers", std::vector<unsigned char>(8, 0x22), 72, 0, false},
    };
    const std::vector<unsigned char> message = closingBytes();
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> stream = c.before;
        stream.insert(stream.end(), message.begin(), message.begin() + c.messageBytes);
        int32_t n = static_cast<int32_t>(stream.size());
        int32_t matched = 0;
        if (c.split > 0) {
            int32_t first = static_cast<int32_t>(c.before.size()) + c.split;
            matched = matchClosingMessage(matched, stream.data(), first);
            EXPECT_LT(matched, kClosingMessageBytes);
            matched = matchClosingMessage(matched, stream.data() + first, n - first);
        } else {
            matched = matchClosingMessage(0, stream.data(), n);
        }
        EXPECT_EQ(matched == kClosingMessageBytes, c.found) << "matched " << matched;
    }
    // Found once, it stays found whatever follows.
    const unsigned char after[3] = {9, 9, 9};
    EXPECT_EQ(matchClosingMessage(kClosingMessageBytes, after, 3), kClosingMessageBytes);
}

// --------------------------------------------- over a real connection --

class StreamEnd : public CoupledPortsTest {
protected:
    // The lines that are not the drain's "Received ... extra bytes" lines.
    std::vector<std::string> linesBesideTheDrain() const {
        std::vector<std::string> kept;
        for (const std::string& line : host.texts())
            if (line.compare(0, 9, "Received ") != 0) kept.push_back(line);
        return kept;
    }
};

TEST_F(StreamEnd, EndBeforeTheShutdownIsToldOnceByTheFirstCallThatMeetsIt) {
    // The host reads the port, the peer stops without its closing message;
    // either a read meets the end first, or the host goes straight on to
    // its shutdown.
    for (bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "a read meets the end" : "the shutdown meets the end");
        ASSERT_EQ(ports.open({5501}), "");
        initCallCount = 1;
        std::vector<double> values;
        ASSERT_TRUE(ports.peerSend(0, {1.0, 2.0}));
        ASSERT_EQ(read(5501, values, 2), 2);
        ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
        ASSERT_TRUE(ports.waitForReaderEnd(0));
        EXPECT_TRUE(host.texts().empty()) << "nothing from the reader thread: " << host.dump();
        if (readFirst) {
            EXPECT_EQ(read(5501, values, 2), 0) << "reads still give 0";
            EXPECT_EQ(host.texts(), std::vector<std::string>{endWithoutClosingLine(5501)}) << host.dump();
            host.clear();
            EXPECT_EQ(read(5501, values, 2), 0);
            EXPECT_TRUE(host.texts().empty()) << "told once: " << host.dump();
        }
        EXPECT_EQ(teardown(5501), 0);
        std::vector<std::string> told;
        if (!readFirst) told.push_back(endWithoutClosingLine(5501));
        EXPECT_EQ(host.texts(), told) << host.dump();
        ports.close();
        host.clear();
    }
}

TEST_F(StreamEnd, ClosingMessageIsACleanCloseAtTheReadAndAtTheShutdown) {
    ASSERT_EQ(ports.open({5502}), "");
    initCallCount = 1;
    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, {1.0}));
    ASSERT_EQ(read(5502, values, 1), 1);
    ASSERT_TRUE(ports.peerSend(0, closingMessage()));
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    EXPECT_EQ(read(5502, values, 1), 0);
    EXPECT_EQ(teardown(5502), 0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(StreamEnd, EndAfterThisEndsShutdownOfThePortBeganIsNoCrash) {
    // The port's own shutdown call has sent its closing message; the peer
    // answers by ending its stream without one (as a case that stops when
    // its reads give 0 would). The reads that meet it and the last
    // shutdown call say nothing.
    ASSERT_EQ(ports.open({5503, 5504}), "");
    initCallCount = 2;
    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, {1.0}));
    ASSERT_EQ(read(5503, values, 1), 1);
    EXPECT_EQ(teardown(5503), 1);
    std::vector<double> closing = ports.peerReceive(0, 10);
    ASSERT_EQ(closing, closingMessage());
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    ASSERT_TRUE(ports.waitForReaderEnd(0));
    EXPECT_EQ(read(5503, values, 1), 0);
    ASSERT_TRUE(ports.peerSend(1, closingMessage()));
    ASSERT_EQ(netShutdownSend(ports[1].peer()), 0);
    EXPECT_EQ(teardown(5504), 0);
    EXPECT_EQ(linesBesideTheDrain(), std::vector<std::string>{}) << host.dump();
}

TEST_F(StreamEnd, ClosingMessageOffTheGridOfAReadPortIsAnEndWithoutIt) {
    // Four bytes ahead of the closing message, as a failed integer receive
    // of the handshake leaves them: the reader takes whole doubles, none of
    // them a marker, so to this end the stream ends without the message.
    ASSERT_EQ(ports.open({5506}), "");
    initCallCount = 1;
    std::vector<double> values;
    ASSERT_TRUE(ports.peerSend(0, {1.0}));
    ASSERT_EQ(read(5506, values, 1), 1);
    std::vector<unsigned char> shifted = {1, 0, 0, 0};
    std::vector<unsigned char> closing = closingBytes();
    shifted.insert(shifted.end(), closing.begin(), closing.end());
    ASSERT_TRUE(ports.peerSendBytes(0, shifted.data(), static_cast<int32_t>(shifted.size())));
    ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
    ASSERT_TRUE(ports.waitForReaderEnd(0));
    EXPECT_EQ(ports.unread(0), 10) << "the 84 bytes hold ten whole values, kept as data";
    EXPECT_EQ(teardown(5506), 0);
    EXPECT_EQ(linesBesideTheDrain(), std::vector<std::string>{endWithoutClosingLine(5506)}) << host.dump();
}

struct NeverReadCase {
    const char* name;
    std::vector<unsigned char> sent;  // what the peer sends before it ends its stream
    bool told;                        // the line is due
};

TEST_F(StreamEnd, PortNeverReadIsJudgedByTheBytesItsShutdownDrains) {
    std::vector<unsigned char> values(24, 0x33);
    std::vector<unsigned char> closing = closingBytes();
    std::vector<unsigned char> valuesThenClosing = values;
    valuesThenClosing.insert(valuesThenClosing.end(), closing.begin(), closing.end());
    // A text of 5 bytes left on the socket: the closing message comes 9
    // bytes into the stream, off the 8-byte grid.
    std::vector<unsigned char> textThenClosing = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    textThenClosing.insert(textThenClosing.end(), closing.begin(), closing.end());
    std::vector<unsigned char> nineMarkers(closing.begin(), closing.begin() + 72);
    const NeverReadCase cases[] = {
        {"arrays, then the closing message", valuesThenClosing, false},
        {"a text left unread, then the closing message", textThenClosing, false},
        {"arrays and no closing message", values, true},
        {"nothing at all", {}, true},
        {"nine of the ten markers", nineMarkers, true},
    };
    for (const NeverReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ports.open({5505}), "");
        initCallCount = 1;
        if (!c.sent.empty()) {
            ASSERT_TRUE(ports.peerSendBytes(0, c.sent.data(), static_cast<int32_t>(c.sent.size())));
        }
        ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
        EXPECT_EQ(teardown(5505), 0);
        std::vector<std::string> told;
        if (c.told) told.push_back(endWithoutClosingLine(5505));
        EXPECT_EQ(linesBesideTheDrain(), told) << host.dump();
        ports.close();
        host.clear();
    }
}

}  // namespace
