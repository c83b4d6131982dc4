// The connection launch against a peer written with plain sockets: who
// connects and who listens, the lines the host sees, the order of the map,
// the relaunch after a shutdown of the bookkeeping, and the failures that
// end a launch.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "exports/exports.h"
#include "connections/launch.h"
#include "support/coupling_state.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"
#include "support/raw_peer.h"
#include "wire/socket_messages.h"

namespace {

const char kDashes[] = "-------------------------------------------------------------------";
const int32_t kBoundMs = 30000;

struct LaunchCall {
    double ownTimeStep = 5e-05;
    int32_t programSource = 1;
    int32_t result = -99;
};

void callLaunch(void* argument) {
    LaunchCall* call = static_cast<LaunchCall*>(argument);
    call->result = launchConnections(call->ownTimeStep, call->programSource);
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLibraryState();
        local = localNames();
        ASSERT_FALSE(local.addressText.empty());
        address = netParseDotted(local.addressText.c_str());
        lines.clear();
    }
    void TearDown() override { resetLibraryState(); }

    void mapLocal(int32_t port, const char* name2 = "localhost") {
        int32_t unused = 0;
        ASSERT_EQ(kelva_plus_loadip(&port, "localhost", name2, &unused, &unused), 0) << lines.dump();
    }
    void verificationOff() {
        ASSERT_EQ(kelva_plus_verify_mappings_c(), 0) << lines.dump();
        ASSERT_FALSE(verifyPorts);
    }
    InitCall init(int32_t port, std::vector<double> data, int32_t programSource = 1, double ownTimeStep = 5e-05) {
        InitCall call;
        call.port = port;
        call.programSource = programSource;
        call.ownTimeStep = ownTimeStep;
        call.data = data;
        runBounded(callInit, &call, kBoundMs, "kelva_com_init_c", lines);
        return call;
    }
    int32_t launch(int32_t programSource = 1) {
        LaunchCall call;
        call.programSource = programSource;
        indexState = kIndexLaunching;  // as the start-up sets it
        runBounded(callLaunch, &call, kBoundMs, "launchConnections", lines);
        return call.result;
    }

    std::string establishing(int32_t port, const std::string& name = "") const {
        return "Establishing connection with " + (name.empty() ? local.hostName : name) + " on port " +
               std::to_string(port) + "...";
    }
    std::string successful(int32_t port, const std::string& name = "") const {
        return "Connection with " + (name.empty() ? local.hostName : name) + " on port " + std::to_string(port) +
               " successful!";
    }
    std::string sessionLine() const {
        int32_t shown = localsessionid < 0 ? -localsessionid : localsessionid;
        return "localsessionid is " + std::to_string(shown);
    }
    // The bytes of this end's handshake: time step, identity, program source.
    std::string handshakeBytes(double timeStep, int32_t programSource) const {
        return hexBytes(&timeStep, 8) + " " + hexBytes(&localsessionid, 4) + " " + hexBytes(&programSource, 4);
    }

    LocalNames local;
    Ipv4Address address = kInvalidAddress;
    HostLines lines;
};

TEST_F(LaunchTest, ConnectsAsSlaveWhenThePeerListens) {
    mapLocal(5100);
    RawPeerPlan plan;
    plan.initValues = {7.5, 8.5};
    RawPeer peer(RawPeer::kListens, address, 5100, 1, plan);
    ASSERT_EQ(peer.error(), "");

    InitCall call = init(5100, {1.5, 2.5});
    ASSERT_TRUE(peer.finished(kBoundMs)) << peer.error();
    EXPECT_EQ(peer.error(), "") << lines.dump();
    EXPECT_EQ(call.result, 0) << lines.dump();
    EXPECT_EQ(call.peerTimeStep, 2e-05) << "the start-up hands the host the peer's time step";
    EXPECT_EQ(call.data, (std::vector<double>{7.5, 8.5}));

    std::vector<RawPeerConnection> played = peer.connections();
    ASSERT_EQ(played.size(), 1u);
    const RawPeerConnection& seen = played[0];
    EXPECT_EQ(hexBytes(seen.handshake, seen.handshakeBytes), handshakeBytes(5e-05, 1));
    EXPECT_EQ(hexBytes(seen.handshake, 8), "2d 43 1c eb e2 36 0a 3f");
    EXPECT_EQ(seen.initReceived, (std::vector<double>{1.5, 2.5}));

    EXPECT_GT(localsessionid, 0);
    SlotIndex slot = slotForPort(5100);
    ASSERT_EQ(slot, 0);
    const PeerRecord& record = peerRecords[slot];
    EXPECT_EQ(record.listens, 0);
    EXPECT_GT(record.socket, 0);
    EXPECT_EQ(record.ownTimeStep, 5e-05);
    EXPECT_EQ(record.peerTimeStep, 2e-05);
    EXPECT_EQ(connectionMap.peerSessIds[0], 987654321);
    EXPECT_EQ(record.initState, 1);
    EXPECT_TRUE(launched);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{sessionLine(), establishing(5100), successful(5100),
                                                       "Finished launching connections...", kDashes}))
        << lines.dump();
}

TEST_F(LaunchTest, ListensAndBecomesMasterWhenNobodyListens) {
    mapLocal(5200);
    RawPeerPlan plan;
    plan.timeStep = 2e-05;
    plan.identity = -4444;
    plan.programSource = 2;
    plan.initValues = {9.25};
    RawPeer peer(RawPeer::kConnects, address, 5200, 1, plan);

    InitCall call = init(5200, {3.0}, 1, 5e-05);
    ASSERT_TRUE(peer.finished(kBoundMs)) << peer.error();
    EXPECT_EQ(peer.error(), "") << lines.dump();
    EXPECT_EQ(call.result, 0) << lines.dump();
    EXPECT_EQ(call.peerTimeStep, 2e-05);
    EXPECT_EQ(call.data, std::vector<double>{9.25});
    std::vector<RawPeerConnection> played = peer.connections();
    ASSERT_EQ(played.size(), 1u);
    const RawPeerConnection& seen = played[0];
    EXPECT_EQ(hexBytes(seen.handshake, seen.handshakeBytes), handshakeBytes(5e-05, 1));
    // The listener is bound to this computer's address, not to any address.
    const PeerRecord& record = peerRecords[slotForPort(5200)];
    EXPECT_EQ(record.listens, 1);
    ASSERT_GT(record.listenSocket, 0);
    EXPECT_EQ(netLocalAddress(record.listenSocket), address);
    EXPECT_EQ(netLocalPort(record.listenSocket), 5200);
    EXPECT_EQ(record.ownTimeStep, 5e-05);
    EXPECT_EQ(record.peerTimeStep, 2e-05);
    EXPECT_EQ(connectionMap.peerSessIds[0], -4444);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{sessionLine(), establishing(5200), successful(5200),
                                                       "Finished launching connections...", kDashes}))
        << lines.dump();
}

// Program source 2 never listens: nine connects one second apart, then the
// ERROR!! line, and the launch goes on; the port is left unconnected.
TEST_F(LaunchTest, ProgramSource2TriesNineTimesAgainstNobody) {
    mapLocal(5300);
    uint32_t started = tickCountMs();
    InitCall call = init(5300, {1.0}, 2);
    uint32_t elapsed = tickCountMs() - started;
    EXPECT_EQ(call.result, 3) << lines.dump();
    EXPECT_EQ(call.peerTimeStep, -1.0);
    EXPECT_LT(localsessionid, 0) << "program source 2 makes the identity negative";
    std::vector<std::string> expected = {sessionLine(), establishing(5300)};
    for (int32_t attempt = 2; attempt <= 9; ++attempt)
        expected.push_back("Establishing connection with " + local.hostName + " on port 5300, attempt " +
                           std::to_string(attempt) + "...");
    expected.push_back("ERROR!! Failed to establish connection with " + local.hostName +
                       " on port 5300. Please ensure the cases are running and the computer names and ports are set "
                       "correctly.");
    expected.push_back("Finished launching connections...");
    expected.push_back(kDashes);
    expected.push_back("accepting connection : Connection refused");
    EXPECT_EQ(lines.texts(), expected) << lines.dump();
    EXPECT_EQ(peerRecords[slotForPort(5300)].socket, kNoSocket);
    EXPECT_EQ(peerRecords[slotForPort(5300)].listens, 0);
    // A pause of one second follows each of the nine attempts.
    EXPECT_GE(elapsed, 8500u);
}

TEST_F(LaunchTest, OpensUnsortedAndRepeatedPortsInSortedOrderSharingARecord) {
    verificationOff();
    mapLocal(5402);
    mapLocal(5400, "127.0.0.1");  // keeps the address text: the first of the two 5400 entries
    mapLocal(5401);
    mapLocal(5400);  // keeps the host name
    RawPeerPlan plan;
    plan.identity = 100;
    RawPeer peer5400(RawPeer::kListens, address, 5400, 1, plan);
    plan.identity = 200;
    RawPeer peer5401(RawPeer::kListens, address, 5401, 1, plan);
    plan.identity = 300;
    RawPeer peer5402(RawPeer::kListens, address, 5402, 1, plan);

    EXPECT_EQ(launch(), 0) << lines.dump();
    for (RawPeer* peer : {&peer5400, &peer5401, &peer5402}) {
        EXPECT_TRUE(peer->finished(kBoundMs));
        EXPECT_EQ(peer->error(), "");
    }
    // One connection per port: the second entry must not overwrite the first.
    sleepMs(200);
    EXPECT_EQ(peer5400.connectionCount(), 1);
    std::vector<std::string> names, expectedNames = {local.addressText, local.hostName, local.hostName, local.hostName};
    std::vector<int32_t> ports, expectedPorts = {5400, 5400, 5401, 5402};
    for (int32_t i = 0; i < connectionMap.numips; ++i) {
        names.push_back(connectionMap.names[i]);
        ports.push_back(connectionMap.ports[i]);
    }
    EXPECT_EQ(ports, expectedPorts);
    EXPECT_EQ(names, expectedNames) << "entries with the same port keep their order";
    // Identities are stored by position in the sorted map; the repeated
    // entry has the identity of the one connection it shares.
    EXPECT_EQ(std::vector<int32_t>(connectionMap.peerSessIds, connectionMap.peerSessIds + 5),
              (std::vector<int32_t>{100, 100, 200, 300, 0}));
    // Records are claimed in map order; the two 5400 entries share one.
    EXPECT_EQ(slotForPort(5400), 0);
    EXPECT_EQ(slotForPort(5401), 1);
    EXPECT_EQ(slotForPort(5402), 2);
    EXPECT_EQ(peerRecords[3].port, 0);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{sessionLine(), establishing(5400, local.addressText),
                                                       successful(5400, local.addressText),
                                                       "The mapping lists port 5400 again, for " + local.hostName +
                                                           ": that entry shares the port's one connection.",
                                                       establishing(5401), successful(5401), establishing(5402),
                                                       successful(5402), "Finished launching connections...", kDashes}))
        << lines.dump();
}

// A port listed again for another computer cannot couple that computer too:
// the port's one connection goes to the first. An error says so, rather than
// a line that the entry shares the connection.
TEST_F(LaunchTest, APortListedAgainForAnotherComputerIsAnError) {
    verificationOff();
    mapLocal(5450);
    mapLocal(5450, "10.250.0.9");  // no traffic goes there: the name only has to differ
    RawPeerPlan plan;
    plan.identity = 100;
    RawPeer peer(RawPeer::kListens, address, 5450, 1, plan);
    EXPECT_EQ(launch(), 0) << lines.dump();
    EXPECT_TRUE(peer.finished(kBoundMs));
    EXPECT_EQ(peer.error(), "");
    sleepMs(200);
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_EQ(connectionMap.peerSessIds[0], 100);
    EXPECT_EQ(connectionMap.peerSessIds[1], 0) << "the other computer sent no identity";
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{sessionLine(), establishing(5450), successful(5450),
                                        "ERROR: Check Runtime Messages for Kelva Plus error details.",
                                        "The mapping lists port 5450 for both " + local.hostName +
                                            " and 10.250.0.9: a port couples one pair of cases, so 10.250.0.9 gets no "
                                            "connection on it. Give each pair of cases a port of its own.",
                                        "Finished launching connections...", kDashes}))
        << lines.dump();
}

// Ports 70536 and 5000 both bind the socket port 5000. A listener that a
// failed first launch kept for 70536 stays with 70536 when the host then
// adds 5000: it is not 5000's listener.
TEST_F(LaunchTest, AKeptListenerStaysWithItsOwnPortNotWithOneOfTheSameLow16Bits) {
    verificationOff();
    mapLocal(70536);
    {
        FaultPlan failAccept(kCallAccept, 1, 1, 10054);
        EXPECT_EQ(launch(), 3) << lines.dump();
    }
    SocketHandle kept = peerRecords[slotForPort(70536)].listenSocket;
    ASSERT_GT(kept, 0);
    ASSERT_EQ(netLocalPort(kept), 5000);
    mapLocal(5000);
    // The peer's connection waits on the kept listener before the launch
    // starts: the seam below refuses the connects of this whole process.
    RawPeer connecting(RawPeer::kConnects, address, 5000, 1, RawPeerPlan());
    for (int32_t waited = 0; connecting.connectionCount() < 1 && waited < kBoundMs; waited += 10) sleepMs(10);
    ASSERT_EQ(connecting.connectionCount(), 1) << connecting.error();
    lines.clear();
    {
        // 5000 finds no listener of its own and cannot bind the socket port
        // that 70536's listener holds: it gives up after nine attempts.
        FaultPlan refuseConnects(kCallConnect, 1, -1, 10061);
        EXPECT_EQ(launch(), 0) << lines.dump();
    }
    EXPECT_TRUE(connecting.finished(kBoundMs)) << connecting.error();
    EXPECT_EQ(connecting.error(), "");
    EXPECT_EQ(peerRecords[slotForPort(70536)].listenSocket, kept);
    EXPECT_EQ(peerRecords[slotForPort(70536)].listens, 1);
    EXPECT_GT(peerRecords[slotForPort(70536)].socket, 0);
    EXPECT_NE(peerRecords[slotForPort(5000)].listenSocket, kept);
    EXPECT_EQ(peerRecords[slotForPort(5000)].socket, kNoSocket);
    EXPECT_EQ(peerRecords[slotForPort(5000)].listens, 0);
    std::vector<std::string> seen = lines.texts();
    ASSERT_GE(seen.size(), 4u) << lines.dump();
    EXPECT_EQ(seen[seen.size() - 4], establishing(70536)) << lines.dump();
    EXPECT_EQ(seen[seen.size() - 3], successful(70536)) << lines.dump();
    int32_t givenUp = 0;
    for (const std::string& line : seen)
        if (line.find("ERROR!! Failed to establish connection with " + local.hostName + " on port 5000.") == 0)
            ++givenUp;
    EXPECT_EQ(givenUp, 1) << lines.dump();
}

TEST_F(LaunchTest, AnEmptyMapSendsItsTwoClosingLinesAndReturnsZero) {
    EXPECT_EQ(launch(), 0);
    EXPECT_TRUE(launched);
    EXPECT_NE(localsessionid, 0);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{sessionLine(), "Finished launching connections...", kDashes}))
        << lines.dump();
    // A second launch chooses no new identity and says only the two lines.
    int32_t identity = localsessionid;
    lines.clear();
    EXPECT_EQ(launch(), 0);
    EXPECT_EQ(localsessionid, identity);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{"Finished launching connections...", kDashes})) << lines.dump();
}

// After the bookkeeping is reset (port -1), the next start-up launches again:
// the slave connects once more, the master accepts on the listener it kept.
TEST_F(LaunchTest, ARelaunchRepeatsEachEndsRole) {
    verificationOff();
    mapLocal(5501);  // the raw peer listens: this end is the slave
    mapLocal(5502);  // nobody listens: this end becomes the master
    RawPeerPlan plan;
    plan.initValues = {4.0};
    RawPeer listening(RawPeer::kListens, address, 5501, 2, plan);
    plan.identity = 700;
    RawPeer connecting(RawPeer::kConnects, address, 5502, 2, plan);

    EXPECT_EQ(init(5501, {1.0}).result, 0) << lines.dump();
    EXPECT_EQ(init(5502, {2.0}).result, 0) << lines.dump();
    SocketHandle keptListener = peerRecords[slotForPort(5502)].listenSocket;
    ASSERT_GT(keptListener, 0);
    EXPECT_EQ(peerRecords[slotForPort(5501)].listens, 0);
    EXPECT_EQ(peerRecords[slotForPort(5502)].listens, 1);
    int32_t identity = localsessionid;

    int32_t minusOne = -1;
    EXPECT_EQ(kelva_com_teardown_c(&minusOne), 0);
    lines.clear();
    InitCall again = init(5501, {1.0});
    EXPECT_EQ(again.result, 0) << lines.dump();
    EXPECT_EQ(again.data, std::vector<double>{4.0});
    EXPECT_EQ(init(5502, {2.0}).result, 0) << lines.dump();
    EXPECT_TRUE(listening.finished(kBoundMs)) << listening.error();
    EXPECT_TRUE(connecting.finished(kBoundMs)) << connecting.error();
    EXPECT_EQ(listening.error(), "");
    EXPECT_EQ(connecting.error(), "");
    EXPECT_EQ(listening.connectionCount(), 2);
    EXPECT_EQ(connecting.connectionCount(), 2);
    EXPECT_EQ(localsessionid, identity) << "the identity is chosen once";
    EXPECT_EQ(peerRecords[slotForPort(5502)].listenSocket, keptListener);
    EXPECT_EQ(peerRecords[slotForPort(5502)].listens, 1);
    EXPECT_EQ(peerRecords[slotForPort(5501)].listens, 0);
    EXPECT_EQ(connectionMap.peerSessIds[0], 987654321 + 1);
    EXPECT_EQ(connectionMap.peerSessIds[1], 700 + 1);
    for (const RawPeerConnection& seen : connecting.connections())
        EXPECT_EQ(hexBytes(seen.handshake, seen.handshakeBytes), handshakeBytes(5e-05, 1));
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{establishing(5501), successful(5501), establishing(5502),
                                                       successful(5502), "Finished launching connections...", kDashes}))
        << lines.dump();
}

TEST_F(LaunchTest, AfterAShutdownASlaveConnectsExactlyOnce) {
    mapLocal(5600);
    {
        RawPeer listening(RawPeer::kListens, address, 5600, 1, RawPeerPlan{2e-05, 1, 1, {4.0}});
        ASSERT_EQ(init(5600, {1.0}).result, 0) << lines.dump();
    }
    // The peer is gone: the single connect of the relaunch fails, without a
    // second attempt, a turn to listening or a message of the launch's own.
    int32_t minusOne = -1;
    EXPECT_EQ(kelva_com_teardown_c(&minusOne), 0);
    ASSERT_EQ(kelva_plus_verify_mappings_c(), 0) << lines.dump();
    lines.clear();
    InitCall again = init(5600, {1.0});
    EXPECT_EQ(again.result, 3) << lines.dump();
    EXPECT_EQ(peerRecords[slotForPort(5600)].socket, kNoSocket);
    EXPECT_EQ(peerRecords[slotForPort(5600)].listens, 0);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{establishing(5600), "Finished launching connections...", kDashes,
                                                       "accepting connection : Connection refused"}))
        << lines.dump();
}

// A listener that cannot be opened sends the end back to connecting; when
// that connect succeeds the end is a slave, and a relaunch connects again.
TEST_F(LaunchTest, AConnectThatSucceedsOnARetryMakesTheEndASlave) {
    verificationOff();
    mapLocal(5700);
    RawPeer listening(RawPeer::kListens, address, 5700, 2, RawPeerPlan());
    {
        // The first connect fails; the listener then cannot bind the port
        // that the raw peer holds.
        FaultPlan refuseFirstConnect(kCallConnect, 1, 1, 10061);
        EXPECT_EQ(launch(), 0) << lines.dump();
    }
    EXPECT_EQ(peerRecords[0].listens, 0);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{
                                 sessionLine(), establishing(5700), "establish listener : Address already in use",
                                 "Establishing connection with " + local.hostName + " on port 5700, attempt 2...",
                                 successful(5700), "Finished launching connections...", kDashes}))
        << lines.dump();
    lines.clear();
    EXPECT_EQ(launch(), 0) << lines.dump();
    EXPECT_TRUE(listening.finished(kBoundMs)) << listening.error();
    EXPECT_EQ(listening.connectionCount(), 2);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{establishing(5700), successful(5700),
                                                       "Finished launching connections...", kDashes}))
        << lines.dump();
}

TEST_F(LaunchTest, AnEndThatNeverOpenedAListenerConnectsOnTheRelaunch) {
    verificationOff();
    mapLocal(5750);
    RawPeer listening(RawPeer::kListens, address, 5750, 1, RawPeerPlan());
    {
        // Nine refused connects, and every listener fails to bind the port
        // that the raw peer holds: the end never listened.
        FaultPlan refuseConnects(kCallConnect, 1, 9, 10061);
        EXPECT_EQ(launch(), 0) << lines.dump();
    }
    EXPECT_EQ(peerRecords[0].socket, kNoSocket);
    EXPECT_EQ(peerRecords[0].listens, 0) << "a relaunch would accept on a listener that does not exist";
    lines.clear();
    EXPECT_EQ(launch(), 0) << lines.dump();
    EXPECT_TRUE(listening.finished(kBoundMs)) << listening.error();
    EXPECT_EQ(listening.connectionCount(), 1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{establishing(5750), successful(5750),
                                                       "Finished launching connections...", kDashes}))
        << lines.dump();
}

TEST_F(LaunchTest, AFailedAcceptEndsTheLaunchWithThree) {
    mapLocal(5800);
    {
        FaultPlan failAccept(kCallAccept, 1, 1, 10054);
        EXPECT_EQ(init(5800, {1.0}).result, 10) << lines.dump();
    }
    EXPECT_FALSE(launched);
    EXPECT_EQ(peerRecords[0].listens, 1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{sessionLine(), establishing(5800),
                                                       "accepting connection : Connection reset by peer"}))
        << lines.dump();
}

TEST_F(LaunchTest, AFailedAcceptOfARelaunchIsReportedAndEndsItWithThree) {
    verificationOff();
    mapLocal(5900);
    {
        RawPeer connecting(RawPeer::kConnects, address, 5900, 1, RawPeerPlan());
        ASSERT_EQ(launch(), 0) << lines.dump();
        ASSERT_TRUE(connecting.finished(kBoundMs));
    }
    ASSERT_EQ(peerRecords[0].listens, 1);
    lines.clear();
    FaultPlan failAccept(kCallAccept, 1, 1, 10054);
    EXPECT_EQ(launch(), 3);
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{establishing(5900),
                                        "Error while accepting connection: accepting connection : Connection reset by "
                                        "peer"}))
        << lines.dump();
}

// A port field of 0 is kept by the map, but no record can serve it.
TEST_F(LaunchTest, APortWithoutARecordFailsTheStartUpWithTen) {
    mapLocal(0);
    InitCall call = init(0, {1.0});
    EXPECT_EQ(call.result, 10) << lines.dump();
    EXPECT_FALSE(launched);
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{sessionLine(), establishing(0), "could not find id for port: 0"}))
        << lines.dump();
}

TEST_F(LaunchTest, ARemoteComputerWithoutAnAddressFailsTheLaunchWithTwo) {
    int32_t port = 6000, unused = 0;
    ASSERT_EQ(kelva_plus_loadip(&port, "localhost", "kelva-no-such-computer.invalid", &unused, &unused), 0);
    EXPECT_EQ(launch(), 2);
    EXPECT_FALSE(launched);
    std::vector<std::string> got = lines.texts();
    ASSERT_EQ(got.size(), 4u) << lines.dump();
    EXPECT_EQ(got[1], establishing(6000, "kelva-no-such-computer.invalid"));
    EXPECT_EQ(got[2], "Error - failed to translate hostname: kelva-no-such-computer.invalid to an IP address.");
    const std::string label = "An error occurred while looking up the address:  : ";
    EXPECT_EQ(got[3].compare(0, label.size(), label), 0) << lines.dump();
}

// "localhost:6001" keeps an empty remote name; on Windows name resolution
// would take it for this computer, and the case would wait on itself.
TEST_F(LaunchTest, AnEmptyRemoteNameHasNoAddressOnEveryPlatform) {
    int32_t port = 6001, unused = 0;
    ASSERT_EQ(kelva_plus_loadip(&port, "localhost", "", &unused, &unused), 0) << lines.dump();
    EXPECT_EQ(launch(), 2);
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{sessionLine(), "Establishing connection with  on port 6001...",
                                        "Error - failed to translate hostname:  to an IP address.",
                                        "An error occurred while looking up the address:  : Host not found"}))
        << lines.dump();
}

// A rerun right after a run must be able to listen on the port again, even
// while the last run's connection lingers in TIME_WAIT on this side.
TEST_F(LaunchTest, AListenerRebindsItsPortRightAfterAClosedConnection) {
    SocketHandle listener = openListener(local.addressText.c_str(), 6100);
    ASSERT_GT(listener, 0) << socketErrorMeaning(netLastError());
    SocketHandle client = connectTo(address, 6100);
    ASSERT_GT(client, 0);
    SocketHandle accepted = acceptOn(listener);
    ASSERT_GT(accepted, 0);
    // The listening side closes first, so its end of the connection waits.
    netClose(accepted);
    char byte;
    EXPECT_EQ(netRecv(client, &byte, 1, 0), 0);
    netClose(client);
    netClose(listener);
    SocketHandle again = openListener(local.addressText.c_str(), 6100);
    EXPECT_GT(again, 0) << "rebinding failed: " << socketErrorMeaning(netLastError());
    if (again > 0) netClose(again);
}

TEST_F(LaunchTest, AListenerNeedsADottedAddress) {
    netSetLastError(0);
    EXPECT_EQ(openListener(local.hostName.c_str(), 6200), kNoSocket);
    EXPECT_EQ(netLastError(), 10022);
    EXPECT_EQ(openListener("", 6200), kNoSocket);
}

TEST_F(LaunchTest, ADottedAddressIsTakenAsItIsAndANameIsResolved) {
    EXPECT_EQ(resolveAddress("10.1.2.3"), netParseDotted("10.1.2.3"));
    EXPECT_EQ(resolveAddress(local.hostName.c_str()), address);
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
    EXPECT_EQ(resolveAddress("kelva-no-such-computer.invalid"), kInvalidAddress);
    EXPECT_EQ(lines.texts(),
              std::vector<std::string>{
                  "Error - failed to translate hostname: kelva-no-such-computer.invalid to an IP address."})
        << lines.dump();
}

TEST(SortConnectionMap, SortsByPortKeepingTheOrderOfEqualPorts) {
    struct Case {
        std::vector<std::pair<std::string, int32_t>> before;
        std::vector<std::pair<std::string, int32_t>> after;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"a", 5000}}, {{"a", 5000}}},
        {{{"a", 5002}, {"b", 5000}, {"c", 5001}, {"d", 5000}}, {{"b", 5000}, {"d", 5000}, {"c", 5001}, {"a", 5002}}},
        {{{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {{{"a", 3}, {"b", 2}, {"c", 1}}, {{"c", 1}, {"b", 2}, {"a", 3}}},
        {{{"a", 1}, {"b", -1}, {"c", 0}, {"d", -2147483647 - 1}},
         {{"d", -2147483647 - 1}, {"b", -1}, {"c", 0}, {"a", 1}}},
        {{{"x", 7}, {"y", 7}, {"z", 7}}, {{"x", 7}, {"y", 7}, {"z", 7}}},
    };
    for (const Case& c : cases) {
        resetLibraryState();
        for (const auto& entry : c.before) {
            snprintf(connectionMap.names[connectionMap.numips], kMapNameBytes, "%s", entry.first.c_str());
            connectionMap.ports[connectionMap.numips++] = entry.second;
        }
        sortConnectionMap();
        std::vector<std::pair<std::string, int32_t>> got;
        for (int32_t i = 0; i < connectionMap.numips; ++i)
            got.emplace_back(connectionMap.names[i], connectionMap.ports[i]);
        EXPECT_EQ(got, c.after);
    }
    resetLibraryState();
}

}  // namespace
