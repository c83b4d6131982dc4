// The one path of text to the host: the registered callback, MessageSink,
// sinkPrintf's line limit, and the small exports of the host interface.
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "exports/exports.h"
#include "sink/message_sink.h"
#include "state/peer_table.h"
#include "support/host_lines.h"
#include "support/process_end.h"

namespace {

// A second and a third callback, to tell registrations apart.
std::vector<std::string> linesOfFirst;
std::vector<std::string> linesOfSecond;
void KELVA_CALL firstCallback(int32_t, int32_t, const char* text, int32_t) { linesOfFirst.push_back(text); }
void KELVA_CALL secondCallback(int32_t, int32_t, const char* text, int32_t) { linesOfSecond.push_back(text); }

class MessageSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        linesOfFirst.clear();
        linesOfSecond.clear();
        kelva_plus_write_callback(nullptr);
    }
    void TearDown() override { kelva_plus_write_callback(nullptr); }
};

TEST_F(MessageSinkTest, CallsTheCallbackWithKindSixAndTheLengthTwice) {
    HostLines host;
    const char* text = "abc";
    EXPECT_TRUE(MessageSink(text));
    std::vector<HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 1u) << host.dump();
    EXPECT_EQ(calls[0].kind, 6);
    EXPECT_EQ(calls[0].length, 3);
    EXPECT_EQ(calls[0].text, "abc");
    EXPECT_EQ(calls[0].length2, 3);
    EXPECT_TRUE(calls[0].terminated);
}

TEST_F(MessageSinkTest, PassesTheCallersTextItselfWithoutALineEnd) {
    // The text reaches the callback as given: no copy with a line end added.
    static const char* seen = nullptr;
    struct Probe {
        static void KELVA_CALL callback(int32_t, int32_t, const char* text, int32_t) { seen = text; }
    };
    kelva_plus_write_callback(&Probe::callback);
    const char text[] = "one line";
    EXPECT_TRUE(MessageSink(text));
    EXPECT_EQ(seen, text);
}

TEST_F(MessageSinkTest, EmptyTextStillReachesTheCallback) {
    HostLines host;
    EXPECT_TRUE(MessageSink(""));
    std::vector<HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 1u) << host.dump();
    EXPECT_EQ(calls[0].kind, 6);
    EXPECT_EQ(calls[0].length, 0);
    EXPECT_EQ(calls[0].text, "");
    EXPECT_EQ(calls[0].length2, 0);
    EXPECT_TRUE(calls[0].terminated);
}

TEST_F(MessageSinkTest, WithoutACallbackTheTextIsDropped) {
    EXPECT_FALSE(MessageSink("nobody listens"));
    sinkPrintf("nor to %d formatted lines", 2);
    // A callback registered afterwards does not get the dropped texts.
    HostLines host;
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

TEST_F(MessageSinkTest, SecondRegistrationReplacesTheFirst) {
    kelva_plus_write_callback(&firstCallback);
    EXPECT_TRUE(MessageSink("to the first"));
    kelva_plus_write_callback(&secondCallback);
    EXPECT_TRUE(MessageSink("to the second"));
    EXPECT_EQ(linesOfFirst, std::vector<std::string>{"to the first"}) << describeLines(linesOfFirst);
    EXPECT_EQ(linesOfSecond, std::vector<std::string>{"to the second"}) << describeLines(linesOfSecond);
}

TEST_F(MessageSinkTest, RegistrationDoesNotCallTheCallback) {
    kelva_plus_write_callback(&firstCallback);
    kelva_plus_write_callback_(&secondCallback);
    EXPECT_TRUE(linesOfFirst.empty()) << describeLines(linesOfFirst);
    EXPECT_TRUE(linesOfSecond.empty()) << describeLines(linesOfSecond);
}

TEST_F(MessageSinkTest, NullUnregisters) {
    kelva_plus_write_callback(&firstCallback);
    kelva_plus_write_callback(nullptr);
    EXPECT_FALSE(MessageSink("dropped"));
    sinkPrintf("dropped too");
    EXPECT_TRUE(linesOfFirst.empty()) << describeLines(linesOfFirst);
}

TEST_F(MessageSinkTest, UnderscoreTwinRegistersAndUnregistersTheSame) {
    kelva_plus_write_callback_(&firstCallback);
    EXPECT_TRUE(MessageSink("through the twin"));
    kelva_plus_write_callback_(&secondCallback);
    EXPECT_TRUE(MessageSink("replaced through the twin"));
    kelva_plus_write_callback_(nullptr);
    EXPECT_FALSE(MessageSink("dropped"));
    EXPECT_EQ(linesOfFirst, std::vector<std::string>{"through the twin"}) << describeLines(linesOfFirst);
    EXPECT_EQ(linesOfSecond, std::vector<std::string>{"replaced through the twin"}) << describeLines(linesOfSecond);
    // And the two exports replace each other's registration.
    kelva_plus_write_callback(&firstCallback);
    kelva_plus_write_callback_(&secondCallback);
    EXPECT_TRUE(MessageSink("last"));
    EXPECT_EQ(linesOfSecond.back(), "last");
    EXPECT_EQ(linesOfFirst.size(), 1u) << describeLines(linesOfFirst);
}

TEST_F(MessageSinkTest, SynchronizeReturnsZeroAndChangesNothing) {
    HostLines host;
    int32_t indexBefore = indexState;
    EXPECT_EQ(kelva_synchronize(), 0);
    EXPECT_EQ(kelva_synchronize(), 0);
    EXPECT_EQ(indexState, indexBefore);
    EXPECT_TRUE(host.calls().empty()) << host.dump();
    // The callback is still the registered one.
    EXPECT_TRUE(MessageSink("still here"));
    EXPECT_EQ(host.texts(), std::vector<std::string>{"still here"}) << host.dump();
}

TEST_F(MessageSinkTest, SinkPrintfFormatsOneLine) {
    HostLines host;
    sinkPrintf("port %d, step %g, %s", 4711, 0.25, "text");
    ASSERT_EQ(host.calls().size(), 1u) << host.dump();
    EXPECT_EQ(host.calls()[0].text, "port 4711, step 0.25, text");
    EXPECT_EQ(host.calls()[0].length, static_cast<int32_t>(strlen("port 4711, step 0.25, text")));
}

struct LineLengthCase {
    size_t formatted;  // bytes that the format would produce
    size_t delivered;  // bytes that reach the host
};

class SinkPrintfLineLength : public MessageSinkTest, public ::testing::WithParamInterface<LineLengthCase> {};

TEST_P(SinkPrintfLineLength, CutsAtFiveHundredNinetyNineBytes) {
    const LineLengthCase& c = GetParam();
    std::string body;
    for (size_t i = 0; i < c.formatted; ++i) body += static_cast<char>('a' + i % 26);
    HostLines host;
    sinkPrintf("%s", body.c_str());
    std::vector<HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 1u) << host.dump();
    EXPECT_EQ(calls[0].length, static_cast<int32_t>(c.delivered)) << "formatted " << c.formatted << " bytes";
    EXPECT_EQ(calls[0].length2, static_cast<int32_t>(c.delivered));
    EXPECT_EQ(calls[0].text, body.substr(0, c.delivered));
    EXPECT_TRUE(calls[0].terminated);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SinkPrintfLineLength,
                         ::testing::Values(LineLengthCase{598, 598}, LineLengthCase{599, 599}, LineLengthCase{600, 599},
                                           LineLengthCase{601, 599}, LineLengthCase{5000, 599}));

TEST_F(MessageSinkTest, SinkPrintfCutsALongComputerNameInsideALine) {
    // The case that can reach the limit: a message that embeds a long name.
    std::string name(700, 'h');
    HostLines host;
    sinkPrintf("Unable to resolve host %s on port %d", name.c_str(), 5001);
    std::vector<HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 1u) << host.dump();
    std::string whole = "Unable to resolve host " + name + " on port 5001";
    EXPECT_EQ(calls[0].length, 599);
    EXPECT_EQ(calls[0].text, whole.substr(0, 599));
}

TEST_F(MessageSinkTest, GettimeReturnsTheTimeValueAsItsResult) {
    static_assert(std::is_same<decltype(kelva_com_gettime_c(nullptr)), double>::value,
                  "kelva_com_gettime_c returns a double");
    HostLines host;
    // Outside a coupling: 0.0 and the one line that says so.
    int32_t port = 4321;
    EXPECT_EQ(kelva_com_gettime_c(&port), 0.0);
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"kelva_com_gettime_c: port 4321 is not coupled: the coupling is "
                                                      "not started (call kelva_com_init_c first)."}));
    host.clear();
    // In a coupling, a port that no launch opened has the zero time value
    // of the table.
    couplingLaunched = true;
    EXPECT_EQ(kelva_com_gettime_c(&port), 0.0);
    SlotIndex slot = slotForPort(port);
    ASSERT_GE(slot, 0);
    peerRecords[slot].timeValue = 2.75;
    EXPECT_EQ(kelva_com_gettime_c(&port), 2.75);
    peerRecords[slot].timeValue = 0.0;
    // No record can exist for port 0.
    int32_t noPort = 0;
    EXPECT_EQ(kelva_com_gettime_c(&noPort), 0.0);
    couplingLaunched = false;
    EXPECT_TRUE(host.calls().empty()) << host.dump();
}

// The end after a failure, seen through the platform's end hook: the lines
// out, a second's sleep, status 1, and the call never returns.
TEST_F(MessageSinkTest, EndAfterFailureSleepsASecondThenEndsWithStatusOne) {
    WatchedEnd seen = watchProcessEnd([] { endProcessAfterFailure(); });
    EXPECT_TRUE(seen.threadEnded);
    EXPECT_EQ(seen.status, 1);
    EXPECT_FALSE(seen.wentOn);
    // The tick count may step by the system's timer period.
    EXPECT_GE(seen.elapsedMs, 980u);
}

}  // namespace
