// The start-up against a peer written with plain sockets: which call
// launches, what the by-port calls give outside a coupling and that the
// start-up that follows them still launches, a start-up tried again after a
// failed first launch, and a port that the map lists twice.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "kelvaplus.h"
#include "connections/launch.h"
#include "connections/reader_thread.h"
#include "support/coupling_state.h"
#include "support/host_lines.h"
#include "support/raw_peer.h"

namespace {

const int32_t kBoundMs = 30000;

struct TeardownCall {
    int32_t port;
    int32_t result;
};

void callTeardown(void* argument) {
    TeardownCall* call = static_cast<TeardownCall*>(argument);
    call->result = kelva_com_teardown_c(&call->port);
}

// Thread error files of the first slots; none may appear outside a coupling.
std::vector<std::string> errorFilesPresent(void) {
    std::vector<std::string> found;
    for (int32_t slot = 0; slot < 4; ++slot) {
        std::string name = "threaderrors_" + std::to_string(slot) + ".txt";
        FILE* file = fopen(name.c_str(), "r");
        if (file == nullptr) continue;
        fclose(file);
        found.push_back(name);
    }
    return found;
}

void removeErrorFiles(void) {
    for (int32_t slot = 0; slot < 4; ++slot) remove(("threaderrors_" + std::to_string(slot) + ".txt").c_str());
}

// Entries of a /proc/self directory: open descriptors or threads. -1 where
// there is no such directory to read (the Windows build).
int32_t entriesOf(const char* directory) {
    if (strlen(KELVA_TEST_EXE_SUFFIX) != 0) return -1;
    DIR* dir = opendir(directory);
    if (dir == nullptr) return -1;
    int32_t n = 0;
    while (struct dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        resetLibraryState();
        local = localNames();
        ASSERT_FALSE(local.addressText.empty());
        address = netParseDotted(local.addressText.c_str());
        removeErrorFiles();
        lines.clear();
    }
    void TearDown() override {
        int32_t immediate = -1;
        kelva_com_teardown_c(&immediate);
        resetLibraryState();
        removeErrorFiles();
    }

    void mapLine(int32_t port, const char* name1, const char* name2) {
        int32_t unused = 0;
        ASSERT_EQ(kelva_plus_loadip(&port, name1, name2, &unused, &unused), 0) << lines.dump();
    }
    void verificationOff() { ASSERT_EQ(kelva_plus_verify_mappings_c(), 0) << lines.dump(); }
    InitCall init(int32_t port, std::vector<double> data) {
        InitCall call;
        call.port = port;
        call.data = data;
        runBounded(callInit, &call, kBoundMs, "kelva_com_init_c", lines);
        return call;
    }
    int32_t teardown(int32_t port) {
        TeardownCall call = {port, -99};
        runBounded(callTeardown, &call, kBoundMs, "kelva_com_teardown_c", lines);
        return call.result;
    }
    bool sawLine(const std::string& text) const {
        for (const std::string& line : lines.texts()) {
            if (line == text) return true;
        }
        return false;
    }
    int32_t linesContaining(const std::string& part) const {
        int32_t n = 0;
        for (const std::string& line : lines.texts()) n += line.find(part) != std::string::npos;
        return n;
    }
    std::string successful(int32_t port, const std::string& name) const {
        return "Connection with " + name + " on port " + std::to_string(port) + " successful!";
    }

    LocalNames local;
    Ipv4Address address = kInvalidAddress;
    HostLines lines;
};

// ------------------------------------------------- calls outside a coupling --

// One by-port call made outside a coupling: its result as a double, and the
// one line it must give ("" for none).
struct OutsideCall {
    const char* name;
    double (*call)(int32_t port, std::string* line);
    double result;
};

std::string notStarted(const char* call, int32_t port) {
    return std::string(call) + ": port " + std::to_string(port) +
           " is not coupled: the coupling is not started (call kelva_com_init_c first).";
}

double gettimeCall(int32_t port, std::string* line) {
    *line = notStarted("kelva_com_gettime_c", port);
    return kelva_com_gettime_c(&port);
}

double writeCall(int32_t port, std::string* line) {
    *line = notStarted("kelva_com_write_c", port);
    double values[2] = {1.25, 2.25};
    int32_t count = 2;
    double delt = 0.001;
    return kelva_com_write_c(&port, values, &count, &delt);
}

double readCall(int32_t port, std::string* line) {
    *line = notStarted("kelva_com_read_c", port);
    double values[2] = {9.0, 9.0};
    int32_t count = 2;
    double time = 0.0, endTime = 100.0;
    int32_t r = kelva_com_read_c(&port, values, &count, &time, &endTime);
    if (values[0] != 9.0 || values[1] != 9.0) return -1000.0;  // the values must stay as they were
    return r;
}

double fetchValuesCall(int32_t port, std::string* line) {
    *line = notStarted("kelva_com_getdata_c", port);
    double values[2] = {9.0, 9.0};
    double peerTimeStep = -1.0;
    int32_t count = 2;
    int32_t r = kelva_com_getdata_c(&port, &peerTimeStep, values, &count);
    if (values[0] != 9.0 || peerTimeStep != -1.0) return -1000.0;
    return r;
}

double fetchTextCall(int32_t port, std::string* line) {
    *line = notStarted("kelva_com_getdata_c", port);
    static char area[12000];
    memset(area, 'x', sizeof area);
    double peerTimeStep = -1.0;
    int32_t count = 0;
    int32_t r = kelva_com_getdata_c(&port, &peerTimeStep, area, &count);
    if (area[0] != 'x' || peerTimeStep != -1.0) return -1000.0;
    return r;
}

double runCountCall(int32_t, std::string* line) {
    int32_t v = NrunMax + 1;
    *line = "kelva_plus_sync_nrun_c: the coupling is not started (call kelva_com_init_c first): the run count " +
            std::to_string(v) + " is kept and announced to no peer.";
    int32_t r = kelva_plus_sync_nrun_c(&v);
    if (NrunMax != v) return -1000.0;
    return r;
}

double shutdownCall(int32_t port, std::string* line) {
    line->clear();
    return kelva_com_teardown_c(&port);
}

const OutsideCall kOutsideCalls[] = {
    {"gettime", gettimeCall, 0.0},
    {"write", writeCall, -1.0},
    {"read", readCall, -1.0},
    {"fetchValues", fetchValuesCall, 4.0},
    {"fetchText", fetchTextCall, 4.0},
    {"runCount", runCountCall, 0.0},
    {"singlePortShutdown", shutdownCall, 0.0},
};

enum Moment { kBeforeAnyStartUp, kAfterACompletedShutdown };

class CallOutsideACoupling : public StartUp, public ::testing::WithParamInterface<std::tuple<size_t, Moment>> {};

// The call gives its failure result at once with its one line, creates no
// file and ends nothing; the start-up that follows launches and couples.
TEST_P(CallOutsideACoupling, FailsAtOnceAndTheNextStartUpLaunches) {
    const OutsideCall& outside = kOutsideCalls[std::get<0>(GetParam())];
    Moment moment = std::get<1>(GetParam());
    int32_t port = 5700 + 10 * static_cast<int32_t>(std::get<0>(GetParam())) + static_cast<int32_t>(moment);
    mapLine(port, "localhost", "localhost");
    RawPeerPlan plan;
    plan.initValues = {7.5};
    plan.halfClose = true;
    int32_t connections = moment == kAfterACompletedShutdown ? 2 : 1;
    RawPeer peer(RawPeer::kListens, address, port, connections, plan);
    ASSERT_EQ(peer.error(), "");
    if (moment == kAfterACompletedShutdown) {
        ASSERT_EQ(init(port, {1.5}).result, 0) << lines.dump();
        // The port is claimed for good: its next start-up is not refused.
        verificationOff();
        ASSERT_EQ(teardown(port), 0) << lines.dump();
        ASSERT_FALSE(couplingLaunched);
    }
    lines.clear();

    std::string expectedLine;
    EXPECT_EQ(outside.call(port, &expectedLine), outside.result) << lines.dump();
    if (expectedLine.empty()) {
        EXPECT_TRUE(lines.texts().empty()) << lines.dump();
    } else {
        EXPECT_EQ(lines.texts(), std::vector<std::string>{expectedLine});
    }
    EXPECT_EQ(errorFilesPresent(), std::vector<std::string>{});
    EXPECT_FALSE(couplingLaunched);

    lines.clear();
    InitCall call = init(port, {1.5});
    EXPECT_EQ(call.result, 0) << lines.dump();
    EXPECT_EQ(call.data, std::vector<double>{7.5}) << "the peer's initial value";
    EXPECT_TRUE(sawLine("Finished launching connections...")) << "the start-up did not launch\n" << lines.dump();
    ASSERT_TRUE(peer.finished(kBoundMs)) << peer.error();
    EXPECT_EQ(peer.error(), "");
    std::vector<RawPeerConnection> played = peer.connections();
    ASSERT_EQ(played.size(), static_cast<size_t>(connections));
    EXPECT_EQ(played.back().initReceived, std::vector<double>{1.5}) << "what reached the peer before its values";
    // A shutdown call outside the coupling counted nothing: this one matches
    // the one start-up and completes.
    EXPECT_EQ(teardown(port), 0) << lines.dump();
    EXPECT_EQ(errorFilesPresent(), std::vector<std::string>{});
}

std::string outsideName(const ::testing::TestParamInfo<std::tuple<size_t, Moment>>& info) {
    return std::string(kOutsideCalls[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) == kBeforeAnyStartUp ? "BeforeAnyStartUp" : "AfterACompletedShutdown");
}

INSTANTIATE_TEST_SUITE_P(Calls, CallOutsideACoupling,
                         ::testing::Combine(::testing::Range<size_t>(0, sizeof kOutsideCalls / sizeof kOutsideCalls[0]),
                                            ::testing::Values(kBeforeAnyStartUp, kAfterACompletedShutdown)),
                         outsideName);

TEST_F(StartUp, TheLaunchingCallIsTheFirstSinceLoadOrACompletedShutdown) {
    mapLine(5790, "localhost", "localhost");
    mapLine(5791, "localhost", "localhost");
    RawPeerPlan plan;
    plan.initValues = {7.5};
    plan.halfClose = true;
    RawPeer peer0(RawPeer::kListens, address, 5790, 1, plan);
    RawPeer peer1(RawPeer::kListens, address, 5791, 1, plan);
    EXPECT_EQ(init(5790, {1.5}).result, 0) << lines.dump();
    EXPECT_TRUE(couplingLaunched);
    EXPECT_EQ(linesContaining("Finished launching connections..."), 1);
    // A lookup of the index changes nothing about whether a call launches.
    indexState = kIndexFresh;
    EXPECT_EQ(init(5791, {1.5}).result, 0) << lines.dump();
    EXPECT_EQ(linesContaining("Finished launching connections..."), 1) << "the second start-up call launched again";
    EXPECT_EQ(teardown(5790), 1);
    EXPECT_EQ(teardown(5791), 0);
    EXPECT_FALSE(couplingLaunched);
}

// --------------------------------------------- start-up tried again --

// A first launch that fails on a later entry (a remote computer without an
// address) keeps the listener it opened for an earlier port; the host shuts
// down and tries again.
struct RetryShape {
    const char* name;
    const char* remote;     // the remote computer of the entry that works
    bool thisEndListens;    // false: the peer listens and this end connects
    bool lineAddedBetween;  // the host adds a line for a lower port after the first attempt
};

const RetryShape kRetryShapes[] = {
    {"RemoteIsThisComputer", "localhost", true, false},
    {"RemoteElsewhere", "127.0.0.2", true, false},
    {"LineAddedBetweenAttempts", "127.0.0.2", true, true},
    {"ThisEndConnected", "localhost", false, false},
};

class RetriedStartUp : public StartUp, public ::testing::WithParamInterface<size_t> {};

int32_t retryCycles(void) {
    const char* wanted = getenv("KELVA_RETRY_CYCLES");
    int32_t n = wanted != nullptr ? atoi(wanted) : 0;
    return n >= 2 ? n : 3;
}

TEST_P(RetriedStartUp, AcceptsOnItsKeptListenerAndLeaksNothing) {
    const RetryShape& shape = kRetryShapes[GetParam()];
    int32_t port = 5810 + 10 * static_cast<int32_t>(GetParam());
    Ipv4Address source = strcmp(shape.remote, "localhost") == 0 ? kInvalidAddress : netParseDotted(shape.remote);
    std::string shown = strcmp(shape.remote, "localhost") == 0 ? local.hostName : shape.remote;
    verificationOff();
    mapLine(port, "localhost", shape.remote);
    mapLine(port + 1, "localhost", "nosuch.invalid");
    std::vector<int32_t> served = {port};
    int32_t cycles = retryCycles();
    int32_t baselineFds = -1, baselineThreads = -1;
    SocketHandle keptListener = kNoSocket;
    for (int32_t cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("attempt " + std::to_string(cycle));
        if (cycle == 2 && shape.lineAddedBetween) {
            mapLine(port - 1, "localhost", shape.remote);
            served.insert(served.begin(), port - 1);
        }
        RawPeerPlan plan;
        plan.halfClose = true;
        std::vector<RawPeer*> peers;
        for (int32_t p : served)
            peers.push_back(new RawPeer(shape.thisEndListens ? RawPeer::kConnects : RawPeer::kListens,
                                        shape.thisEndListens ? address : netParseDotted(local.addressText.c_str()), p,
                                        1, plan, shape.thisEndListens ? source : kInvalidAddress));
        lines.clear();
        EXPECT_EQ(init(port, {1.5}).result, 10) << lines.dump();
        for (int32_t p : served) EXPECT_TRUE(sawLine(successful(p, shown))) << p << "\n" << lines.dump();
        EXPECT_EQ(linesContaining("establish listener"), 0) << lines.dump();
        EXPECT_EQ(linesContaining("ERROR!!"), 0) << lines.dump();
        for (RawPeer* peer : peers) {
            EXPECT_TRUE(peer->finished(kBoundMs));
            EXPECT_EQ(peer->error(), "");
            EXPECT_EQ(peer->connectionCount(), 1);
        }
        const PeerRecord& record = peerRecords[slotForPort(port)];
        EXPECT_EQ(record.listens, shape.thisEndListens ? 1 : 0);
        if (shape.thisEndListens) {
            if (keptListener == kNoSocket) keptListener = record.listenSocket;
            EXPECT_EQ(record.listenSocket, keptListener) << "the port's one listener serves every attempt";
            EXPECT_EQ(netLocalPort(record.listenSocket), port);
        }
        // Every failed start-up still needs its shutdown call.
        EXPECT_EQ(teardown(port), 0) << lines.dump();
        for (RawPeer* peer : peers) delete peer;
        int32_t fds = entriesOf("/proc/self/fd");
        int32_t threads = entriesOf("/proc/self/task");
        int32_t baselineCycle = shape.lineAddedBetween ? 2 : 1;
        if (cycle == baselineCycle) {
            baselineFds = fds;
            baselineThreads = threads;
        } else if (cycle > baselineCycle) {
            EXPECT_EQ(fds, baselineFds) << "open descriptors";
            EXPECT_EQ(threads, baselineThreads) << "threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RetriedStartUp,
                         ::testing::Range<size_t>(0, sizeof kRetryShapes / sizeof kRetryShapes[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kRetryShapes[info.param].name; });

// ------------------------------------------------------- a repeated port --

// Two entries for one port while this end listens: the second shares the
// one connection; a connect of its own would reach this process's listener
// and the launch would wait there for ever.
TEST_F(StartUp, RepeatedPortWhereThisEndListensOpensOneConnection) {
    verificationOff();
    mapLine(5860, "localhost", "localhost");
    mapLine(5860, "localhost", "127.0.0.1");
    RawPeerPlan plan;
    plan.initValues = {7.5};
    plan.halfClose = true;
    RawPeer peer(RawPeer::kConnects, address, 5860, 1, plan);
    InitCall call = init(5860, {1.5});
    EXPECT_EQ(call.result, 0) << lines.dump();
    EXPECT_EQ(call.data, std::vector<double>{7.5});
    ASSERT_TRUE(peer.finished(kBoundMs));
    EXPECT_EQ(peer.error(), "");
    EXPECT_EQ(linesContaining("Connection with "), 1) << lines.dump();
    EXPECT_TRUE(sawLine("The mapping lists port 5860 again, for " + local.addressText +
                        ": that entry shares the port's one connection."))
        << lines.dump();
    EXPECT_EQ(connectionMap.peerSessIds[0], connectionMap.peerSessIds[1]);
    EXPECT_EQ(teardown(5860), 0) << lines.dump();
}

}  // namespace
