// Bad arguments to the per-step, fetch, time, shutdown, run-count and
// start-up exports: ports outside 1..99999 and counts of 0, -1, 257 and
// 100000. Each gets its defined result and, where the call refuses, one
// clear line; none touches a record it has no business with, sends a byte
// it should not, or reads or writes past the arrays it was given (the asan
// preset runs these too). Counts above 256 in the blocking receive of the
// start-up or the fetch end the process, as they must: exit status 1 about
// a second after the two lines.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "kelvaplus.h"
#include "state/peer_table.h"
#include "connections/reader_thread.h"
#include "support/coupled_ports.h"
#include "support/host_lines.h"
#include "wire/socket_messages.h"

namespace {

const int32_t kPort = 5401;                   // the one coupled port, slot 0
// Free records hold port 0, as recordsInUse shows, so port 0 is the case where a bare search for
// an equal port would hit a free record. 100000 is one past the largest valid port. The negative
// value is -5 and not -1 because -1 is the immediate form of the shutdown call.
const int32_t kBadPorts[] = {0, -5, 100000};  // no record for any of them

// Steps of 0.5 are exact in a double, so the values can be compared bit for bit after a trip over
// the socket: ramp(257, 7.0) runs from 7.0 to 135.0. A negative n would turn into a huge size, so
// callers clamp it to 0 first.
std::vector<double> ramp(int32_t n, double from) {
    std::vector<double> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i * 0.5;
    return v;
}

// Taken before and after a refused call, this count shows whether the call claimed a free record
// for the bad port.
int32_t recordsInUse(void) {
    int32_t n = 0;
    for (const PeerRecord& r : peerRecords) n += r.port != 0 ? 1 : 0;
    return n;
}

// Builds the full expected text, compared for equality, so a change of wording in the library has
// to be made here too. The last word is "sent" for a write and "read" for a read.
std::string noRecordLine(const char* call, int32_t port, const char* what) {
    return std::string(call) + ": port " + std::to_string(port) +
           " has no coupling record (ports run from 1 to 99999, at most 1024 in use); nothing was " + what + ".";
}

// Couples one port for each test and puts back the two globals that tests change, verifyPorts and
// the number of map entries. The write and read helpers take the count apart from the array, so
// that a test can pass a count which does not match it.
class BadArguments : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the ASSERT below: if the port cannot be opened, the test body is skipped
        // but TearDown still runs, and it must restore real values and not the members' defaults.
        savedVerify = verifyPorts;
        savedCount = connectionMap.numips;
        ASSERT_EQ(ports.open({kPort}, 0.5), "");
        // Drops the lines gathered while the port was being opened, so that tests can compare the
        // host's texts with exactly what their own calls caused.
        host.clear();
    }
    void TearDown() override {
        ports.close();
        verifyPorts = savedVerify;
        connectionMap.numips = savedCount;
        // The host's lines are added to the report just when something else has already failed; a
        // passing test stays quiet.
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    int32_t write(int32_t port, const std::vector<double>& values, int32_t count) {
        double delt = 0.25;
        // An empty vector may give either a null or a non-null data pointer; passing nullptr
        // outright makes the cases with count 0 and -1 the same on every library.
        return kelva_com_write_c(&port, values.empty() ? nullptr : values.data(), &count, &delt);
    }
    int32_t read(int32_t port, double* values, int32_t count) {
        double time = 0.0;
        double endTime = 100.0;
        return kelva_com_read_c(&port, values, &count, &time, &endTime);
    }
    bool savedVerify = true;
    int32_t savedCount = 0;
    // Declared before ports, which keeps its address: members are built in this order and
    // destroyed in reverse, so host outlives the ports that refer to it.
    HostLines host;
    CoupledPorts ports{&host};
};

// ------------------------------------------------------------------ write --

TEST_F(BadArguments, WriteToAPortWithoutARecordIsRefusedWithOneLine) {
    int32_t before = recordsInUse();
    for (int32_t port : kBadPorts) {
        SCOPED_TRACE("port " + std::to_string(port));
        host.clear();
        // Array and count are valid here, so the port is the one thing the call can object to.
        EXPECT_EQ(write(port, ramp(3, 1.0), 3), -1);
        EXPECT_EQ(host.texts(), std::vector<std::string>{noRecordLine("kelva_com_write_c", port, "sent")})
            << host.dump();
    }
    EXPECT_EQ(recordsInUse(), before);
    EXPECT_TRUE(ports.nothingSentBefore(0));
}

struct WriteCountCase {
    int32_t count;
    int32_t result;
    bool refused;  // one line, nothing on the wire
};

TEST_F(BadArguments, WriteCountsGiveTheirResults) {
    // A count of 0 is a successful write of nothing, while -1 is refused. 257 and 100000 succeed
    // because the limit of 256 belongs to the initial values and not to the per-step write.
    const WriteCountCase cases[] = {{0, 1, false}, {-1, -1, true}, {257, 1, false}, {100000, 1, false}};
    for (const WriteCountCase& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        host.clear();
        // Exactly count values: a send that read one past them would be seen by asan.
        std::vector<double> values = ramp(c.count > 0 ? c.count : 0, 3.0);
        std::vector<double> got;
        {
            // Large arrays fill the socket: the peer takes them while the write sends.
            JoinedThread peer([&] {
                // Nothing is sent for 0 or -1, so a receive here would have nothing to take. got
                // is looked at only after the enclosing block, when the thread object is gone.
                if (c.count > 0) got = ports.peerReceive(0, c.count);
            });
            EXPECT_EQ(write(kPort, values, c.count), c.result);
        }
        if (c.refused) {
            EXPECT_EQ(host.texts(),
                      std::vector<std::string>{"kelva_com_write_c: refused a count of " + std::to_string(c.count) +
                                               " on port " + std::to_string(kPort) + "; nothing was sent."})
                << host.dump();
        } else {
            EXPECT_TRUE(host.texts().empty()) << host.dump();
            ASSERT_EQ(got.size(), values.size());
            // Comparing bits is stricter than comparing doubles: 0.0 and -0.0 would count as
            // different, and a NaN would equal itself.
            for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(bitsOf(got[k]), bitsOf(values[k])) << "value " << k;
        }
        EXPECT_TRUE(ports.nothingSentBefore(0)) << "bytes beyond the array";
    }
}

// ------------------------------------------------------------------- read --

TEST_F(BadArguments, ReadOfAPortWithoutARecordIsRefusedWithOneLine) {
    int32_t before = recordsInUse();
    for (int32_t port : kBadPorts) {
        SCOPED_TRACE("port " + std::to_string(port));
        host.clear();
        // The 42.0 values are a filler that a refused read must leave alone; one stored value
        // would show in the comparison below.
        std::vector<double> values(3, 42.0);
        EXPECT_EQ(read(port, values.data(), 3), -1);
        EXPECT_EQ(values, std::vector<double>(3, 42.0));
        EXPECT_EQ(host.texts(), std::vector<std::string>{noRecordLine("kelva_com_read_c", port, "read")})
            << host.dump();
    }
    EXPECT_EQ(recordsInUse(), before);
}

TEST_F(BadArguments, ReadCountsGiveTheirResults) {
    // A count of 0 needs no array at all, and starts the port's reader.
    EXPECT_EQ(read(kPort, nullptr, 0), 0);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
    // Even a read of no values starts the reader, so the larger reads further down find it already
    // running.
    EXPECT_TRUE(ports.buffer(0).started);

    std::vector<double> untouched(2, 42.0);
    EXPECT_EQ(read(kPort, untouched.data(), -1), -1);
    EXPECT_EQ(untouched, std::vector<double>(2, 42.0));
    EXPECT_EQ(host.texts(), std::vector<std::string>{"kelva_com_read_c: refused a count of -1 on port " +
                                                     std::to_string(kPort) + "; nothing was read."})
        << host.dump();

    for (int32_t count : {257, 100000}) {
        SCOPED_TRACE("count " + std::to_string(count));
        host.clear();
        std::vector<double> sent = ramp(count, 7.0);
        // Sent from a second thread because 100000 doubles are 800000 bytes, which the socket may
        // not hold at once; the read below takes them while the peer is still sending.
        JoinedThread peer([&] { ports.peerSend(0, sent); });
        // Exactly count places: asan sees a copy past them.
        std::vector<double> values(static_cast<size_t>(count), -1.0);
        EXPECT_EQ(read(kPort, values.data(), count), count);
        peer.join();
        for (size_t k = 0; k < values.size(); ++k) ASSERT_EQ(bitsOf(values[k]), bitsOf(sent[k])) << "value " << k;
        EXPECT_TRUE(host.texts().empty()) << host.dump();
        // Nothing may be left unread, or the next round would begin with values of this one.
        EXPECT_EQ(ports.unread(0), 0);
    }
}

// --------------------------------------------------------------- gettime --

TEST_F(BadArguments, TimeOfAPortWithoutARecordIsZeroAndClaimsNothing) {
    int32_t before = recordsInUse();
    for (int32_t port : kBadPorts) {
        EXPECT_EQ(kelva_com_gettime_c(&port), 0.0) << "port " << port;
    }
    int32_t port = kPort;
    // The coupled port also gives 0.0, as no read has stored a time yet. A caller therefore cannot
    // tell a port without a record from one that has not been read by this result.
    EXPECT_EQ(kelva_com_gettime_c(&port), 0.0);
    EXPECT_EQ(recordsInUse(), before);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

// --------------------------------------------------------------- getdata --

TEST_F(BadArguments, FetchForAPortWithoutARecordGivesFourAndWritesNothing) {
    int32_t before = recordsInUse();
    for (int32_t port : kBadPorts) {
        SCOPED_TRACE("port " + std::to_string(port));
        double peerStep = -3.0;
        std::vector<double> data(3, 42.0);
        int32_t count = 3;
        // Unlike the per-step read and write, which return -1 with a line to the host, the fetch
        // answers with 4 and stays silent. The fillers -3.0 and 42.0 show that neither output was
        // touched.
        EXPECT_EQ(kelva_com_getdata_c(&port, &peerStep, data.data(), &count), 4);
        EXPECT_EQ(peerStep, -3.0);
        EXPECT_EQ(data, std::vector<double>(3, 42.0));
    }
    EXPECT_EQ(recordsInUse(), before);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
    EXPECT_TRUE(ports.nothingSentBefore(0));
}

TEST_F(BadArguments, FetchCountsOfZeroOrLessReceiveAText) {
    for (int32_t count : {0, -1}) {
        SCOPED_TRACE("count " + std::to_string(count));
        // State 0 means nothing is cached, so the fetch has to receive from the socket. It must be
        // set again each round, because a text received leaves the state at 2 and the next fetch
        // would then be served from the cache.
        peerRecords[ports[0].slot].initState = 0;
        peerRecords[ports[0].slot].peerTimeStep = 0.125;
        std::string text = count == 0 ? "abc" : "";
        int32_t length = static_cast<int32_t>(text.size());
        // A text travels as a four-byte length followed by its letters, without a terminator:
        // "abc" takes 4 + 3 bytes, and the empty text just the 4 bytes of its length.
        ASSERT_TRUE(ports.peerSendBytes(0, &length, 4));
        if (length > 0) {
            ASSERT_TRUE(ports.peerSendBytes(0, text.data(), length));
        }
        // Filled with 'x' so that the terminating zero can only come from the call; without it the
        // string comparison would run on into the filler.
        std::vector<char> area(kTextAreaBytes, 'x');
        double peerStep = -3.0;
        int32_t port = kPort;
        EXPECT_EQ(kelva_com_getdata_c(&port, &peerStep, area.data(), &count), 0);
        EXPECT_STREQ(area.data(), text.c_str());
        EXPECT_EQ(peerStep, 0.125);
        EXPECT_EQ(peerRecords[ports[0].slot].initState, 2);
    }
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(BadArguments, FetchFromCachedValuesCopiesAtMostTheCache) {
    PeerRecord& record = peerRecords[ports[0].slot];
    // State 1 marks cached values, which the fetch copies without using the socket; the check
    // after the loop confirms that nothing was sent.
    record.initState = 1;
    record.peerTimeStep = 0.5;
    for (int32_t k = 0; k < kMaxInitValues; ++k) record.initValues[k] = 100.0 + k;
    struct FetchCase {
        int32_t count;
        int32_t copied;
        bool line;
    };
    // A request above the cache still succeeds with 0, but is cut to 256 values and reported. For
    // 257, place 255 holds 355.0 and place 256 keeps its filler of -1.0.
    const FetchCase cases[] = {{0, 0, false}, {-1, 0, false}, {257, 256, true}, {100000, 256, true}};
    for (const FetchCase& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        host.clear();
        // At least one place even for counts of 0 and -1, so that a stray copy of a first value
        // would be noticed.
        size_t places = c.count > 0 ? static_cast<size_t>(c.count) : 1;
        std::vector<double> data(places, -1.0);
        double peerStep = -3.0;
        int32_t port = kPort;
        int32_t count = c.count;
        EXPECT_EQ(kelva_com_getdata_c(&port, &peerStep, data.data(), &count), 0);
        EXPECT_EQ(peerStep, 0.5);
        for (size_t k = 0; k < places; ++k) {
            double want = static_cast<int32_t>(k) < c.copied ? 100.0 + static_cast<double>(k) : -1.0;
            ASSERT_EQ(data[k], want) << "place " << k;
        }
        if (c.line) {
            EXPECT_EQ(host.texts(),
                      std::vector<std::string>{"kelva_com_getdata_c: port " + std::to_string(kPort) +
                                               " caches at most 256 initial values; " + std::to_string(c.count) +
                                               " were asked for, 256 were copied."})
                << host.dump();
        } else {
            EXPECT_TRUE(host.texts().empty()) << host.dump();
        }
    }
    EXPECT_TRUE(ports.nothingSentBefore(0));
}

TEST_F(BadArguments, FetchFromACachedTextFitsTheAreaTheCountNames) {
    PeerRecord& record = peerRecords[ports[0].slot];
    record.initState = 2;
    memset(record.initText, 0, sizeof record.initText);
    // For a count of 257 the area is 257 * 8 = 2056 bytes, so the text is cut to 2056 letters. For
    // 0 and -1 the area is a whole text area, and the zero after letter 3000 is checked when there
    // is room for it.
    memset(record.initText, 't', 3000);  // longer than 257 doubles
    for (int32_t count : {257, 0, -1}) {
        SCOPED_TRACE("count " + std::to_string(count));
        // A count above 0 names an area of count doubles; otherwise a text area.
        size_t room = count > 0 ? static_cast<size_t>(count) * 8 : static_cast<size_t>(kTextAreaBytes);
        std::vector<char> area(room, 'x');
        double peerStep = -3.0;
        int32_t port = kPort;
        int32_t n = count;
        EXPECT_EQ(kelva_com_getdata_c(&port, &peerStep, area.data(), &n), 0);
        size_t letters = room < 3000 ? room : 3000;
        // Built with an explicit length, because an area filled to its last byte need not hold a
        // terminator.
        EXPECT_EQ(std::string(area.data(), letters), std::string(letters, 't'));
        if (room > 3000) {
            EXPECT_EQ(area[3000], '\0');
        }
    }
}

// Both blocking receives of initial values end the process for more than 256.
class EndsTheProcess : public BadArguments {
protected:
    // Death tests match the standard error of the child process, so the host's lines are sent
    // there with a prefix that tells them from other output. Flushed so that they are out before
    // the process ends.
    static void KELVA_CALL toStandardError(int32_t, int32_t, const char* text, int32_t) {
        fprintf(stderr, "[host] %s\n", text);
        fflush(stderr);
    }
    // Runs the call in a child process and checks the two lines, the exit
    // status 1, the second's pause and the limit line in the error file.
    void expectEnd(void (*call)(int32_t count), int32_t count, const std::string& linesPattern) {
        SCOPED_TRACE("count " + std::to_string(count));
        // In this style the child starts the test program again and runs the test up to the
        // statement, SetUp included, so it couples ports of its own and does not inherit the
        // parent's threads in a half-copied state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The buffer still has the id -1, as no per-step read has numbered it. Any old file is
        // removed first, so that the line found afterwards must be the child's.
        const char* file = "threaderrors_-1.txt";
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        uint32_t before = tickCountMs();
        EXPECT_EXIT(
            {
                kelva_plus_write_callback(toStandardError);
                call(count);
                fprintf(stderr, "the call came back\n");
            },
            ::testing::ExitedWithCode(1), linesPattern);
        uint32_t took = tickCountMs() - before;
        // The time includes starting the child and coupling its port, so only a lower bound makes
        // sense; 900 ms leaves some slack for the clock below the full second.
        EXPECT_GE(took, 900u) << "the process ends a second after its lines";
        EXPECT_EQ(readTextFile(file),
                  "** In thread receiveFloatArray, Socket Dimension exceeded - max number of variables is 256...\n");
        std::filesystem::remove(file, ignored);
    }
};

// A plain function, since expectEnd takes a function pointer. The peer sends no values in these
// tests, so the count has to be rejected without waiting for them. The array has room for the full
// count all the same.
void fetchValues(int32_t count) {
    int32_t port = kPort;
    double peerStep = 0.0;
    std::vector<double> data(static_cast<size_t>(count), 1.0);
    kelva_com_getdata_c(&port, &peerStep, data.data(), &count);
}

void startWithValues(int32_t count) {
    // With verification on, a port that is not in the mapping is refused with -1 before any
    // receive. This runs in the child process, so the parent's setting is not changed.
    verifyPorts = false;
    int32_t port = kPort;
    // Zero asks for the initial values to be received within this call, which is where the limit
    // of 256 applies; with 1 the call sends its own values and leaves the receive for a later
    // fetch.
    int32_t later = 0;
    int32_t source = 1;
    double ownStep = 0.5;
    double peerStep = 0.0;
    int32_t spare = 0;
    std::vector<double> data(static_cast<size_t>(count), 1.0);
    kelva_com_init_c(&port, &later, &source, &ownStep, &peerStep, &spare, data.data(), &count);
}

TEST_F(EndsTheProcess, FetchOfMoreThan256ValuesWithNothingCached) {
    for (int32_t count : {257, 100000}) {
        // The pattern is a regular expression, hence the escaped brackets and stars. It has to
        // follow the library's wording letter for letter, and the line break in it requires the
        // two lines to come directly after each other.
        expectEnd(
            fetchValues, count,
            "\\[host\\] \\*\\* In KELVA_COM_GETDATA_Cpp, Error returned from receiveFloatArray for id: 0, port 5401\n"
            "\\[host\\] In KELVA_COM_GETDATA_Cpp, Recieving : ");
    }
}

TEST_F(EndsTheProcess, StartUpWithMoreThan256Values) {
    for (int32_t count : {257, 100000}) {
        expectEnd(
            startWithValues, count,
            "\\[host\\] \\*\\* In KELVA_COM_INIT_Cpp, Error returned from receiveFloatArray for id: 0, port 5401\n"
            "\\[host\\] In KELVA_COM_INIT_Cpp, Recieving : ");
    }
}

// --------------------------------------------------------------- init --

TEST_F(BadArguments, StartUpWithMoreThan256ValuesAndReceiveLaterSendsThemAll) {
    verifyPorts = false;
    for (int32_t count : {257, 100000}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::vector<double> data = ramp(count, 2.0);
        std::vector<double> got;
        int32_t port = kPort;
        int32_t later = 1;
        int32_t source = 1;
        double ownStep = 0.5;
        double peerStep = -1.0;
        int32_t spare = 0;
        // Put into the record by hand, so that the 0.75 found in peerStep afterwards, in place of
        // -1.0, must have been copied from there.
        peerRecords[ports[0].slot].peerTimeStep = 0.75;
        {
            JoinedThread peer([&] { got = ports.peerReceive(0, count); });
            EXPECT_EQ(kelva_com_init_c(&port, &later, &source, &ownStep, &peerStep, &spare, data.data(), &count), 0);
        }
        EXPECT_EQ(peerStep, 0.75);
        ASSERT_EQ(got.size(), data.size());
        for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(bitsOf(got[k]), bitsOf(data[k])) << "value " << k;
        // Still 0: sending its own values caches nothing, and the peer's initial values remain to
        // be fetched.
        EXPECT_EQ(peerRecords[ports[0].slot].initState, 0);
    }
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

TEST_F(BadArguments, StartUpForAPortWithoutARecordGivesFourOrIsRefused) {
    for (bool verifying : {false, true}) {
        // The same bad port ends differently by this switch: without verification the result is 4
        // and no line, with it -1 and two lines, the pointer line first. In both cases peerStep
        // and the data keep their values.
        verifyPorts = verifying;
        for (int32_t port : kBadPorts) {
            SCOPED_TRACE("port " + std::to_string(port) + (verifying ? ", verifying" : ""));
            host.clear();
            int32_t p = port;
            int32_t later = 0;
            int32_t source = 1;
            double ownStep = 0.5;
            double peerStep = -1.0;
            int32_t spare = 0;
            double data[2] = {1.0, 2.0};
            int32_t count = 2;
            int32_t result = kelva_com_init_c(&p, &later, &source, &ownStep, &peerStep, &spare, data, &count);
            EXPECT_EQ(peerStep, -1.0);
            EXPECT_EQ(data[0], 1.0);
            if (verifying) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(host.texts(), (std::vector<std::string>{
                                            kPointerLine, "*** ERROR in Kelva Plus: The port " + std::to_string(port) +
                                                              " is used in a component but is not listed in the Kelva "
                                                              "Plus Computer/Socket Mapping."}))
                    << host.dump();
            } else {
                EXPECT_EQ(result, 4);
                EXPECT_TRUE(host.texts().empty()) << host.dump();
            }
        }
    }
    EXPECT_TRUE(ports.nothingSentBefore(0));
    // This counter is shared by the whole process and TearDown does not restore it, so it is
    // cleared here for the tests that follow.
    initCallCount = 0;
}

// -------------------------------------------------------------- teardown --

TEST_F(BadArguments, ShutdownCallsForPortsWithoutARecordCountAndSendNothing) {
    int32_t before = recordsInUse();
    // One more than the three shutdown calls of the loop, which therefore stay short of the number
    // of start-ups. The results 1, 2, 3 also rely on the shutdown count being 0 at this point.
    initCallCount = 4;
    int32_t expected = 1;
    for (int32_t port : kBadPorts) {
        int32_t p = port;
        EXPECT_EQ(kelva_com_teardown_c(&p), expected) << "port " << port;
        ++expected;
    }
    EXPECT_EQ(teardownCallCount, 3);
    EXPECT_EQ(recordsInUse(), before);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
    EXPECT_TRUE(ports.nothingSentBefore(0)) << "a closing message went out on the coupled port";
    // The immediate form ends the bookkeeping and touches no connection.
    int32_t immediate = -1;
    EXPECT_EQ(kelva_com_teardown_c(&immediate), 0);
    EXPECT_EQ(initCallCount, 0);
    EXPECT_EQ(teardownCallCount, 0);
    EXPECT_TRUE(ports.nothingSentBefore(0));
}

// -------------------------------------------------------------- run count --

TEST_F(BadArguments, RunCountsBelowAboveAndFarAboveTheLargest) {
    // Map entries whose ports have no record are passed over.
    connectionMap.numips = 0;
    // The coupled port stands between entries without a record, so the call must skip the first
    // one and carry on, and must also get past the last two. The old number of entries comes back
    // in TearDown.
    for (int32_t port : {0, kPort, -5, 100000}) connectionMap.ports[connectionMap.numips++] = port;
    // Reads the shared maximum under the global lock and lets go of it before returning, so the
    // lock is not held when the export is called.
    auto largest = [] {
        lockEnter(GlobalLock());
        int32_t v = NrunMax;
        lockLeave(GlobalLock());
        return v;
    };
    // Starting from a largest of 0, the results are 0, 0, 257, 100000 and 100000. The first call
    // matches the largest and sends nothing; the second and last send although the largest stays
    // the same. Reading the largest anew each round keeps the test independent of the starting
    // value.
    for (int32_t given : {0, -1, 257, 100000, 0}) {
        SCOPED_TRACE("run count " + std::to_string(given));
        host.clear();
        int32_t before = largest();
        int32_t v = given;
        EXPECT_EQ(kelva_plus_sync_nrun_c(&v), 0);
        int32_t wanted = given > before ? given : before;
        EXPECT_EQ(v, wanted);
        EXPECT_EQ(largest(), wanted);
        if (given == before) {
            EXPECT_TRUE(ports.nothingSentBefore(0));
        } else {
            // A message is a run of markers followed by one value, the largest run count and not
            // the one given: the final call passes 0 and the peer receives 100000.
            std::vector<double> got = ports.peerReceive(0, kMarkersPerMessage + 1);
            ASSERT_EQ(got.size(), static_cast<size_t>(kMarkersPerMessage + 1));
            for (int k = 0; k < kMarkersPerMessage; ++k) EXPECT_EQ(got[static_cast<size_t>(k)], kRunCountMarker);
            EXPECT_EQ(got[kMarkersPerMessage], static_cast<double>(wanted));
            EXPECT_TRUE(ports.nothingSentBefore(0));
        }
        EXPECT_TRUE(host.texts().empty()) << host.dump();
    }
}

}  // namespace
