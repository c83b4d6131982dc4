// The reader thread: the marker classification as a table of value streams
// split into receives, the run count taken from a received value, and the
// thread itself draining real loopback connections into the buffer.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports/exports.h"
#include "kelvaplus.h"
#include "connections/reader_thread.h"
#include "state/receive_buffer.h"
#include "support/coupled_ports.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

// Recognition goes through isMarker, which allows a small tolerance: the table below has
// -99999.9995 taken as a closing marker and -99999.99 stored as data.
const double C = kClosingMarker;   // -100000.0
const double R = kRunCountMarker;  // -200000.0

// The value comes first and the count second. The round parentheses select the fill constructor;
// braces would ask for a list of two elements.
std::vector<double> repeat(double v, int n) { return std::vector<double>(static_cast<size_t>(n), v); }

// Appends the parts in argument order, so a stream reads left to right: join({repeat(R, 4), {C}})
// is four run-count markers followed by one closing marker.
std::vector<double> join(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> all;
    for (const std::vector<double>& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Turns the values into text so that a failed comparison prints both whole streams. Seventeen
// significant digits are enough to tell any two different finite doubles apart; NaN payloads don't
// show in the text, so bits are compared separately where they matter.
std::string show(const std::vector<double>& values) {
    std::ostringstream out;
    out.precision(17);
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << "]";
    return out.str();
}

std::string show(const std::vector<int32_t>& values) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << "]";
    return out.str();
}

// ------------------------------------------------------ classification --

struct ClassifyCase {
    const char* name;
    // Each inner vector becomes one call of classifyValues, with the marker windows carried over
    // from the call before. Where a stream is cut is therefore part of the case.
    std::vector<std::vector<double>> receives;  // the values of each receive, in order
    std::vector<double> stored;                 // what reaches the buffer, in order
    std::vector<int32_t> runCounts;             // run counts handed on, in order
    int closedAfter;                            // receive (0-based) in which the closing message completed; -1 never
    // A closing message that completes stays in its window: ten markers at the end of a stream
    // leave 10 here and nothing stored. They become data only when a later value breaks the run.
    int32_t closingHeldAtEnd;                   // markers left in the windows after the last receive
    int32_t countHeldAtEnd;
};

// The hook is a plain function pointer and cannot capture a local vector, so the counts are
// collected at namespace scope. Each test clears the vector before it classifies a stream.
std::vector<int32_t> reportedCounts;  // filled by the onRunCount hook below (the test's thread only)
void recordRunCount(int32_t count) { reportedCounts.push_back(count); }

const std::vector<ClassifyCase>& classifyCases() {
    // Two cases worth tracing. After ten run-count markers the next value is the count whatever it
    // is: a closing marker gives -100000 + 0.5 = -99999.5, truncated to -99999, and only the nine
    // closing markers behind it enter the closing window, where 2.0 turns them into data. With ten
    // closing markers followed by 4.25, the tenth reports the message complete, yet 4.25 still
    // flushes all ten into the output, so the port closes and the markers are stored as well.
    static const std::vector<ClassifyCase> cases = {
        {"ordinary values are stored in order", {{1.5, -2.25, 0.0}, {7.0}}, {1.5, -2.25, 0.0, 7.0}, {}, -1, 0, 0},
        {"ten closing markers split six and four close the port, none stored",
         {repeat(C, 6), repeat(C, 4)},
         {},
         {},
         1,
         10,
         0},
        {"ten closing markers in one receive", {repeat(C, 10)}, {}, {}, 0, 10, 0},
        {"nine closing markers then 1.5 are all data",
         {join({repeat(C, 9), {1.5}})},
         join({repeat(C, 9), {1.5}}),
         {},
         -1,
         0,
         0},
        {"nine closing markers held across receives, then 1.5",
         {repeat(C, 5), repeat(C, 4), {1.5}},
         join({repeat(C, 9), {1.5}}),
         {},
         -1,
         0,
         0},
        {"four run-count markers then a closing marker: the four stored, the closing marker held",
         {join({repeat(R, 4), {C}})},
         repeat(R, 4),
         {},
         -1,
         1,
         0},
        {"the held closing marker is stored ahead of the value that breaks it",
         {join({repeat(R, 4), {C}}), {8.0}},
         join({repeat(R, 4), {C, 8.0}}),
         {},
         -1,
         0,
         0},
        {"three closing markers broken by a run-count marker: the three stored, the run-count marker held",
         {join({repeat(C, 3), {R}})},
         repeat(C, 3),
         {},
         -1,
         0,
         1},
        {"ten run-count markers then 3.4: run count 3, nothing stored",
         {join({repeat(R, 10), {3.4}})},
         {},
         {3},
         -1,
         0,
         0},
        {"ten run-count markers then 3.5: run count 4", {join({repeat(R, 10), {3.5}})}, {}, {4}, -1, 0, 0},
        {"run-count markers at the end of one receive, the count first in the next",
         {join({{1.0}, repeat(R, 10)}), {6.0, 2.0}},
         {1.0, 2.0},
         {6},
         -1,
         0,
         0},
        {"run-count message split in the middle of its markers",
         {repeat(R, 4), join({repeat(R, 6), {9.0}})},
         {},
         {9},
         -1,
         0,
         0},
        {"after ten run-count markers a run-count marker is the count itself",
         {join({repeat(R, 10), {R}, {5.0}})},
         {5.0},
         {-199999},
         -1,
         0,
         0},
        {"eleven run-count markers: the eleventh is the count", {repeat(R, 11)}, {}, {-199999}, -1, 0, 0},
        {"after ten run-count markers a closing marker is the count and opens no closing window",
         {join({repeat(R, 10), {C}, repeat(C, 9), {2.0}})},
         join({repeat(C, 9), {2.0}}),
         {-99999},
         -1,
         0,
         0},
        {"a run count of 2 is handed on as 2 (raising is the caller's)",
         {join({repeat(R, 10), {2.0}})},
         {},
         {2},
         -1,
         0,
         0},
        {"NaN as the run count hands nothing on and ends the message",
         {join({repeat(R, 10), {NAN}, {4.0}})},
         {4.0},
         {},
         -1,
         0,
         0},
        {"1e30 as the run count is clamped to the 32-bit range",
         {join({repeat(R, 10), {1e30}})},
         {},
         {INT32_MAX},
         -1,
         0,
         0},
        {"-1e30 as the run count is clamped to the 32-bit range",
         {join({repeat(R, 10), {-1e30}})},
         {},
         {INT32_MIN},
         -1,
         0,
         0},
        {"nine run-count markers then a value are data",
         {join({repeat(R, 9), {0.5}})},
         join({repeat(R, 9), {0.5}}),
         {},
         -1,
         0,
         0},
        {"-99999.9995 counts as a closing marker", {repeat(-99999.9995, 10)}, {}, {}, 0, 10, 0},
        {"-99999.99 is no closing marker", {repeat(-99999.99, 10)}, repeat(-99999.99, 10), {}, -1, 0, 0},
        {"-200000.0009 counts as a run-count marker", {join({repeat(-200000.0009, 10), {12.0}})}, {}, {12}, -1, 0, 0},
        {"-199999.99 is no run-count marker", {repeat(-199999.99, 10)}, repeat(-199999.99, 10), {}, -1, 0, 0},
        {"after the tenth closing marker the rest of the receive is still classified",
         {join({{1.0}, repeat(C, 10), {4.25}})},
         join({{1.0}, repeat(C, 10), {4.25}}),
         {},
         0,
         0,
         0},
        {"closing markers beyond the tenth stay held", {repeat(C, 12)}, {}, {}, 0, 12, 0},
        {"a run-count message after the closing message in the same receive still counts",
         {join({repeat(C, 10), repeat(R, 10), {7.0}})},
         repeat(C, 10),
         {7},
         0,
         0,
         0},
        {"two run-count messages back to back",
         {join({repeat(R, 10), {3.0}, repeat(R, 10), {8.0}})},
         {},
         {3, 8},
         -1,
         0,
         0},
    };
    return cases;
}

// Runs each case as the reader would: one pair of windows for the whole stream, one output area
// per receive, sized from the new values plus the markers held at that moment.
TEST(ReaderClassify, TableOfValueStreams) {
    for (const ClassifyCase& c : classifyCases()) {
        SCOPED_TRACE(c.name);
        MarkerWindows windows;
        // Only the two counts need a start value, because classifyValues reads no more window
        // entries than they say are held.
        windows.closingHeld = 0;
        windows.countHeld = 0;
        reportedCounts.clear();
        std::vector<double> stored;
        int closedAfter = -1;
        for (size_t r = 0; r < c.receives.size(); ++r) {
            const std::vector<double>& in = c.receives[r];
            int32_t n = static_cast<int32_t>(in.size());
            // The reader makes room for n values plus the held markers; a
            // guard after that room shows any write past it.
            int32_t room = n + windows.closingHeld + windows.countHeld;
            const double guard = -1.2345e-250;  // no value of any case
            const uint64_t guardBits = bitsOf(guard);
            // Four guard slots follow the permitted room. They are compared as bits, so any write
            // that changes a slot shows up, even one that leaves a NaN.
            std::vector<double> out(static_cast<size_t>(room) + 4, guard);
            // Starts as false for each receive because classifyValues only ever sets the flag.
            // Without a fresh flag, the receive that completed the message could not be told from
            // those after it.
            bool closing = false;
            int32_t count = classifyValues(&windows, in.data(), n, out.data(), recordRunCount, &closing);
            ASSERT_GE(count, 0);
            // Each stored value is either one of this receive's or a marker held from earlier,
            // which bounds the count. The bound can be reached: with nine closing markers held, a
            // receive of just 1.5 has room for 1 + 9 = 10 values and stores all ten.
            ASSERT_LE(count, room) << "receive " << r << " stored more than the room the reader makes";
            for (size_t g = static_cast<size_t>(room); g < out.size(); ++g)
                ASSERT_EQ(bitsAt(&out[g]), guardBits) << "receive " << r << " wrote past its room at " << g;
            stored.insert(stored.end(), out.begin(), out.begin() + count);
            // Keeps the first receive that completed the message; a further closing marker would
            // set the flag again while the window is still full.
            if (closing && closedAfter == -1) closedAfter = static_cast<int>(r);
        }
        EXPECT_EQ(show(stored), show(c.stored));
        // A differing length has already failed in the text comparison; the size check keeps the
        // loop from indexing past the shorter vector.
        if (stored.size() == c.stored.size()) {
            for (size_t i = 0; i < stored.size(); ++i)
                EXPECT_EQ(bitsAt(&stored[i]), bitsAt(&c.stored[i])) << "stored value " << i << " changed its bits";
        }
        EXPECT_EQ(show(reportedCounts), show(c.runCounts));
        EXPECT_EQ(closedAfter, c.closedAfter);
        EXPECT_EQ(windows.closingHeld, c.closingHeldAtEnd);
        EXPECT_EQ(windows.countHeld, c.countHeldAtEnd);
        // Each kind of marker flushes the other window before it is held, so at most one window is
        // in use. The stored order depends on this: with both filled, nothing would record which
        // markers came first.
        EXPECT_FALSE(windows.closingHeld > 0 && windows.countHeld > 0) << "both windows hold markers";
    }
}

// The stream has 32 values, so there are 33 cuts. The first and last leave one part empty, which
// must return 0 and leave the windows as they were.
TEST(ReaderClassify, EverySplitOfAStreamGivesTheSameResult) {
    // A message split across receives at any point is still recognised: the
    // same stream cut at every position classifies the same.
    const std::vector<double> stream =
        join({{1.0}, repeat(C, 4), {2.0}, repeat(R, 10), {6.4}, repeat(R, 3), {3.0}, repeat(C, 10), {5.0}});
    // The run-count message (ten markers and 6.4) is missing because it is consumed. The ten
    // closing markers are present because 5.0 follows them and flushes the window.
    const std::vector<double> expected = join({{1.0}, repeat(C, 4), {2.0}, repeat(R, 3), {3.0}, repeat(C, 10), {5.0}});
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut after value " + std::to_string(cut));
        MarkerWindows windows;
        windows.closingHeld = 0;
        windows.countHeld = 0;
        reportedCounts.clear();
        std::vector<double> stored;
        // Declared outside the loop over the parts, unlike in the table test: the message may
        // complete in either part, and a later call does not clear the flag.
        bool closing = false;
        // With the cut at the very end, the second pointer is one past the last value. That is a
        // valid pointer, and its length of 0 means it is not read.
        const double* parts[2] = {stream.data(), stream.data() + cut};
        int32_t lengths[2] = {static_cast<int32_t>(cut), static_cast<int32_t>(stream.size() - cut)};
        for (int p = 0; p < 2; ++p) {
            // The extra element gives an empty part with no held markers a real output address
            // too.
            std::vector<double> out(static_cast<size_t>(lengths[p] + windows.closingHeld + windows.countHeld) + 1);
            int32_t n = classifyValues(&windows, parts[p], lengths[p], out.data(), recordRunCount, &closing);
            stored.insert(stored.end(), out.begin(), out.begin() + n);
        }
        EXPECT_EQ(show(stored), show(expected));
        // 6.4 + 0.5 = 6.9 truncates to 6, and it must be handed on exactly once wherever the cut
        // falls.
        EXPECT_EQ(show(reportedCounts), show(std::vector<int32_t>{6}));
        EXPECT_TRUE(closing);
    }
}

struct RunCountCase {
    double value;
    bool taken;
    int32_t count;
};

// The rows near the limits check that clamping happens before the cast, since casting a double
// outside the int32_t range is undefined. For example, 2147483646.6 + 0.5 = 2147483647.1 truncates
// to 2147483647 and takes the upper clamp, while -2147483648.0 + 0.5 truncates to -2147483647 and
// is cast normally.
TEST(ReaderClassify, RunCountFromValueTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const RunCountCase cases[] = {
        {3.0, true, 3},
        {3.4, true, 3},
        {3.5, true, 4},
        {0.0, true, 0},
        {-0.4, true, 0},  // -0.4 + 0.5 = 0.1, truncated
        {-0.6, true, 0},  // -0.1 truncates toward zero, not down
        {-1.5, true, -1},
        {-2.6, true, -2},
        {-200000.0, true, -199999},  // a run-count marker read as a count
        {2147483646.6, true, INT32_MAX},
        {2147483647.0, true, INT32_MAX},
        {2147483648.0, true, INT32_MAX},
        {1e30, true, INT32_MAX},
        {inf, true, INT32_MAX},
        {-2147483648.0, true, -2147483647},  // -2147483647.5 truncates toward zero
        {-2147483649.0, true, INT32_MIN},
        {-1e30, true, INT32_MIN},
        {-inf, true, INT32_MIN},
        {NAN, false, 0},
    };
    for (const RunCountCase& c : cases) {
        // An arbitrary value that no row expects, so that the NaN row can show that the output is
        // left untouched when no count is taken.
        int32_t count = 424242;
        bool taken = runCountFromValue(c.value, &count);
        EXPECT_EQ(taken, c.taken) << "value " << c.value;
        if (c.taken) {
            EXPECT_EQ(count, c.count) << "value " << c.value;
        } else {
            EXPECT_EQ(count, 424242) << "value " << c.value << " wrote a count";
        }
    }
}

TEST(ReaderClassify, RaiseNrunMaxOnlyRaises) {
    // NrunMax only grows in a process: work relative to what it holds now.
    lockEnter(GlobalLock());
    // Earlier tests in the same process may already have raised the maximum, so a fixed expected
    // number would depend on test order.
    int32_t base = NrunMax;
    lockLeave(GlobalLock());
    raiseNrunMax(base + 4);
    EXPECT_EQ(NrunMax, base + 4);
    raiseNrunMax(2);  // a run count of 2 while NrunMax is larger leaves it
    EXPECT_EQ(NrunMax, base + 4);
    raiseNrunMax(-199999);  // a marker taken as a count never raises it
    EXPECT_EQ(NrunMax, base + 4);
    raiseNrunMax(base + 4);
    EXPECT_EQ(NrunMax, base + 4);
}

// ------------------------------------------------- over a real connection --

class ReaderLoopback : public ::testing::Test {
protected:
    void TearDown() override {
        ports.close();
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    // Grows the vector when needed but does not shrink it, so it may be longer than the count just
    // read. Count and times are by-value copies whose addresses go to the call, so the caller's
    // variables stay unchanged. The default time lies before the end time, which makes this an
    // ordinary read.
    int32_t read(int32_t port, std::vector<double>& values, int32_t count, double time = 0.0, double endTime = 100.0) {
        if (count > 0 && values.size() < static_cast<size_t>(count)) values.resize(static_cast<size_t>(count));
        return kelva_com_read_c(&port, values.data(), &count, &time, &endTime);
    }
    // Must stay declared before the ports, which receive its address: members are constructed in
    // declaration order and destroyed in reverse, so this object outlives them.
    HostLines host;
    CoupledPorts ports{&host};
};

TEST_F(ReaderLoopback, ValuesArrivingOneBytePerSendArriveWholeInOrderBitForBit) {
    ASSERT_EQ(ports.open({5001}), "");
    lockEnter(GlobalLock());
    // Seven above the present maximum, so that the message visibly raises it whatever earlier
    // tests left behind.
    int32_t announced = NrunMax + 7;
    lockLeave(GlobalLock());
    // The stream as bit patterns, so that no copy in this test can change
    // them: values whose bits are easy to damage, markers that are data, a
    // run-count message and, at the end, the closing message.
    std::vector<uint64_t> stream;
    std::vector<uint64_t> expected;
    // Adds a value to both the sent stream and the expected result. The message helper below adds
    // to the stream alone, because messages must not reach the host.
    auto data = [&](uint64_t bits) {
        stream.push_back(bits);
        expected.push_back(bits);
    };
    auto message = [&](const std::vector<double>& values) {
        for (double v : values) stream.push_back(bitsOf(v));
    };
    data(bitsOf(1.0));
    data(0x8000000000000000ull);  // -0.0
    data(0x0000000000000001ull);  // smallest denormal
    data(0x000FFFFFFFFFFFFFull);  // largest denormal
    data(0x7FF8000000ABCDEFull);  // quiet NaN with a payload
    data(0x7FF0000000000001ull);  // signalling NaN
    data(0xFFF4000000001234ull);  // negative signalling NaN with a payload
    data(0xFFF0000000000000ull);  // -infinity
    data(bitsOf(1.7976931348623157e308));
    data(bitsOf(-99999.99));
    data(bitsOf(3.141592653589793));
    // Nine is one short of a message, so 2.5 has to release them all as data. The three run-count
    // markers further down are released by -7.75 in the same way.
    for (int i = 0; i < 9; ++i) data(bitsOf(C));
    data(bitsOf(2.5));
    message(runCountMessage(announced));
    for (int i = 0; i < 3; ++i) data(bitsOf(R));
    data(bitsOf(-7.75));
    message(closingMessage());

    std::vector<double> values;
    ASSERT_EQ(read(5001, values, 0), 0) << "count 0 starts the reader and returns at once";
    // The sending needs its own thread, because the read below waits until all 25 expected values
    // have arrived.
    JoinedThread sender([&] {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(stream.data());
        for (size_t i = 0; i < stream.size() * 8; ++i) {
            if (!ports.peerSendBytes(0, bytes + i, 1)) return;
            // A pause at every third byte, against eight bytes to a value, falls at shifting
            // places within the values, so the receiving side meets partial values of different
            // lengths.
            if (i % 3 == 0) sleepMs(1);
        }
    });
    int32_t n = static_cast<int32_t>(expected.size());
    int32_t r = read(5001, values, n);
    sender.join();
    ASSERT_EQ(r, n);
    // Compared as bits because == fails for the NaNs and would accept 0.0 in place of -0.0.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bitsAt(&values[i]), expected[i]) << "value " << i;
    EXPECT_EQ(NrunMax, announced) << "the run-count message raised NrunMax";
    // The 25 values are complete before the closing message is, so the read may return first.
    // Waiting for the thread to end also means it no longer changes the flags checked next.
    ASSERT_TRUE(ports.waitForReaderEnd(0)) << "the closing message ends the reader thread";
    EXPECT_TRUE(ports.buffer(0).closed);
    EXPECT_FALSE(ports.buffer(0).failed);
    std::vector<double> after(1, 99.0);
    EXPECT_EQ(read(5001, after, 1), 0) << "closed with nothing left";
    EXPECT_EQ(after[0], 99.0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(ReaderLoopback, ManyArraysSentAsFastAsPossibleReachASlowReaderComplete) {
    ASSERT_EQ(ports.open({5002}), "");
    const int32_t perArray = 37;
    const int32_t arrays = 3000;
    std::vector<double> values;
    int32_t zero = 0;
    ASSERT_EQ(read(5002, values, zero), 0);
    std::atomic<bool> sent{false};
    JoinedThread sender([&] {
        // Sends of an odd number of bytes, so that values straddle the sends
        // and the reader often finds part of a value waiting.
        std::vector<double> all(static_cast<size_t>(perArray * arrays));
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<double>(i) + 0.25;
        const char* bytes = reinterpret_cast<const char*>(all.data());
        int32_t total = static_cast<int32_t>(all.size() * 8);
        for (int32_t at = 0; at < total;) {
            // 1001 bytes are 125 values and one byte, so each send starts one byte further into a
            // value than the last. The 888000 bytes go out as 887 full pieces and a final one of
            // 113.
            int32_t piece = total - at < 1001 ? total - at : 1001;
            if (!ports.peerSendBytes(0, bytes + at, piece)) return;
            at += piece;
        }
        std::vector<double> closing = closingMessage();
        sent = ports.peerSend(0, closing);
    });
    int32_t wrong = 0;
    for (int32_t a = 0; a < arrays; ++a) {
        int32_t r = read(5002, values, perArray);
        ASSERT_EQ(r, perArray) << "array " << a;
        for (int32_t k = 0; k < perArray; ++k) {
            // Rebuilds the sent value from its position in the stream: array 2, value 5 is index 2
            // * 37 + 5 = 79, hence 79.25. A lost, repeated or shifted value makes the comparison
            // fail.
            double want = static_cast<double>(a * perArray + k) + 0.25;
            // The counter moves only on a mismatch, and only the first five are reported; one lost
            // value would otherwise produce a failure for nearly every value after it.
            if (values[static_cast<size_t>(k)] != want && wrong++ < 5)
                ADD_FAILURE() << "array " << a << " value " << k << " is " << values[static_cast<size_t>(k)]
                              << ", sent " << want;
        }
        if (a % 100 == 0) sleepMs(2);  // the host lags behind the peer
    }
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(read(5002, values, perArray), 0) << "the closing message follows the last array";
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

struct EndingCase {
    const char* name;
    bool valuesBefore;   // two whole values precede the stray bytes
    int32_t strayBytes;  // bytes of a value that never completes
};

TEST_F(ReaderLoopback, ConnectionEndingWithPartOfAValueWaitingClosesThePort) {
    const EndingCase cases[] = {
        {"3 bytes alone, then the end of the stream", false, 3},
        {"two values and 7 bytes, then the end of the stream", true, 7},
        {"one byte, then the end of the stream", false, 1},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ports.open({5003}), "");
        std::vector<double> values(2, 99.0);
        int32_t zero = 0;
        ASSERT_EQ(read(5003, values, zero), 0);
        if (c.valuesBefore) {
            ASSERT_TRUE(ports.peerSend(0, {1.25, 2.5}));
        }
        const unsigned char stray[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(ports.peerSendBytes(0, stray, c.strayBytes));
        // Ends only the peer's sending direction. The host side then meets the end of the stream
        // behind the stray bytes, which is a receive result of 0 and not an error.
        ASSERT_EQ(netShutdownSend(ports[0].peer()), 0);
        if (c.valuesBefore) {
            // Succeeds even if the port has already closed by now: takeStoredValues checks for
            // enough stored values before it looks at the closed flag.
            ASSERT_EQ(read(5003, values, 2), 2);
            EXPECT_EQ(values[0], 1.25);
            EXPECT_EQ(values[1], 2.5);
        }
        // Puts the marker value 99.0 back, so that the check after the next read shows that a read
        // returning 0 copies nothing.
        values.assign(2, 99.0);
        EXPECT_EQ(read(5003, values, 1), 0) << "the port has closed";
        EXPECT_EQ(values[0], 99.0);
        ASSERT_TRUE(ports.waitForReaderEnd(0));
        EXPECT_TRUE(ports.buffer(0).closed);
        EXPECT_FALSE(ports.buffer(0).failed);
        EXPECT_EQ(ports.unread(0), 0) << "the stray bytes are no value";
        EXPECT_EQ(host.texts(), std::vector<std::string>{endWithoutClosingLine(5003)}) << host.dump();
        // Each case opens the same port number again and expects exactly one host line, so both
        // the connection and the collected lines have to go before the next case.
        ports.close();
        host.clear();
    }
}

TEST_F(ReaderLoopback, CapacityDoublesFromOneTo256) {
    ASSERT_EQ(ports.open({5004}), "");
    std::vector<double> sent(256);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = 1000.0 + static_cast<double>(i);
    // Waiting before the reader starts: its first receive finds all 256.
    ASSERT_TRUE(ports.peerSend(0, sent));
    std::vector<double> values;
    ASSERT_EQ(read(5004, values, 0), 0) << "a count of 0 starts the reader without sizing the buffer";
    // The read of count 0 took nothing out, so the write position alone tells how many values have
    // arrived.
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos == 256; }));
    lockBuffer(&ports.buffer(0));
    int32_t capacity = ports.buffer(0).capacity;
    unlockBuffer(&ports.buffer(0));
    // For a buffer without storage, makeRoom asks directly for the incoming count plus the held
    // markers, here 256 + 0, so one full receive needs no further growth.
    EXPECT_EQ(capacity, 256);
    ASSERT_EQ(read(5004, values, 256), 256);
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(values[i], sent[i]) << "value " << i;
}

TEST_F(ReaderLoopback, BufferIsCompactedNotGrownWhenMuchHasBeenRead) {
    ASSERT_EQ(ports.open({5005}), "");
    std::vector<double> first(2048);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<double>(i);
    ASSERT_TRUE(ports.peerSend(0, first));
    // A first read at the end time starts the reader and sizes the buffer to
    // two arrays of 1024 without taking anything.
    std::vector<double> values;
    ASSERT_EQ(read(5005, values, 1024, 1.0, 1.0), 1);
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos == 2048; }));
    // Leaves 548 values unread. The read position has to pass 1000, since makeRoom compacts only
    // beyond that, and it goes back to 0 by itself only when the buffer is emptied.
    ASSERT_EQ(read(5005, values, 1500), 1500);
    {
        ReceiveBuffer& b = ports.buffer(0);
        lockBuffer(&b);
        EXPECT_EQ(b.readPos, 1500);
        EXPECT_EQ(b.writePos, 2048);
        EXPECT_EQ(b.capacity, 2048);
        unlockBuffer(&b);
    }
    // 2048 + 100 exceeds the capacity of 2048, which forces makeRoom to act. Compacting moves the
    // 548 unread values to the front, and 548 + 100 = 648 then fits without growing.
    std::vector<double> more(100);
    for (size_t i = 0; i < more.size(); ++i) more[i] = 2048.0 + static_cast<double>(i);
    ASSERT_TRUE(ports.peerSend(0, more));
    // Waits on the difference of the positions because compaction moves both; the number of unread
    // values is unaffected by it.
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == 648; }));
    {
        ReceiveBuffer& b = ports.buffer(0);
        lockBuffer(&b);
        EXPECT_EQ(b.readPos, 0);
        EXPECT_EQ(b.writePos, 648);
        EXPECT_EQ(b.capacity, 2048) << "compacted, not grown";
        unlockBuffer(&b);
    }
    ASSERT_EQ(read(5005, values, 648), 648);
    // The values run on from 1500 to 2147 across the join between the moved remainder and the new
    // arrivals, so a wrong move would show here.
    for (int32_t i = 0; i < 648; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], 1500.0 + i) << "value " << i;
}

}  // namespace

// Where the process may not end (the library inside an FMU): a buffer that
// cannot grow asks for the replacement once on the reader thread, writes
// its line to the error file and fails the port; the read gives -1 and the
// process lives on.
namespace {

// Atomic because the reader thread adds to it while the test thread resets and reads it.
std::atomic<int32_t> processEndsAsked{0};
// Returns instead of ending the process, which lets the failed allocation travel back through
// makeRoom as false and fail the port.
void countProcessEnd(void) { processEndsAsked.fetch_add(1); }

TEST_F(ReaderLoopback, BufferThatCannotGrowFailsThePortWhereTheProcessMayNotEnd) {
    ASSERT_EQ(ports.open({5007}), "");
    const SlotIndex slot = ports[0].slot;
    std::string name = "threaderrors_" + std::to_string(slot) + ".txt";
    std::error_code ignored;
    // Removes a file left by an earlier run, so that the first line read below comes from this
    // test. The error_code overload reports problems without throwing.
    std::filesystem::remove(name, ignored);
    std::vector<double> values;
    ASSERT_EQ(read(5007, values, 0), 0) << "a count of 0 starts the reader";
    processEndsAsked = 0;
    // Installed before the allocations start to fail, as the real process end would otherwise take
    // the test program down with it.
    replaceProcessEnd(countProcessEnd);
    {
        FaultPlan noMemory(kCallAlloc, 1, -1, 1);
        ASSERT_TRUE(ports.peerSend(0, std::vector<double>(256, 4.5)));
        // The store marks the port failed as well as closed; closed alone would make the read
        // return 0.
        EXPECT_EQ(read(5007, values, 256), -1);
        // Waits inside the block so that the fault plan stays in force until the reader thread has
        // finished.
        ASSERT_TRUE(ports.waitForReaderEnd(0));
    }
    replaceProcessEnd(nullptr);
    // One request is enough: once the store fails, it reports the port as ended and the reader
    // thread returns, so no second receive tries to allocate.
    EXPECT_EQ(processEndsAsked.load(), 1);
    EXPECT_TRUE(ports.buffer(0).failed);
    EXPECT_TRUE(ports.buffer(0).closed);
    std::ifstream file(name);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "**********  ERROR - realloc in resizeBuffer returned NULL!");
    // Closed before the removal because Windows does not normally delete a file that is still
    // open.
    file.close();
    std::filesystem::remove(name, ignored);
}

}  // namespace
