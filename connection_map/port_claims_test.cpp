// Port claim verification: each start-up claims its port, the verification
// call reports mapped ports that nobody claimed, and a clean verification
// switches the checks off for good.
#include <stdio.h>

#include "connection_map/map_test_support.h"
#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "state/peer_table.h"

namespace {

// Every expected line is compared whole, so this text and the builders below must match the
// sender's wording character for character.
const char kPointer[] = "ERROR: Check Runtime Messages for Kelva Plus error details.";
// The report continues straight after the line break, with each port followed by one blank: a lone
// pending 5001 gives this head and then "5001 ", trailing blank included.
const char kReportHead[] =
    "*** ERROR in Kelva Plus: These Kelva Plus port(s) successfully connected to the remote case but are missing a "
    "local component to communicate with:\r\n";

std::string claimedTwice(int32_t port) {
    return "*** ERROR in Kelva Plus: The port " + std::to_string(port) +
           " is being used by multiple components. Only a single component may use it.";
}

std::string notMapped(int32_t port) {
    return "*** ERROR in Kelva Plus: The port " + std::to_string(port) +
           " is used in a component but is not listed in the Kelva Plus Computer/Socket Mapping.";
}

class PortClaimsTest : public MapTest {
protected:
    // Loads through the exported call, so the map and pendingPorts fill together as they do in a
    // run. An ASSERT that fails here leaves only this helper; the calling test still goes on.
    void mapPorts(std::initializer_list<int32_t> ports) {
        for (int32_t port : ports) {
            int32_t p = port;
            int32_t unused = 0;
            // A mapping line counts only if it names this computer, hence the local host name. "B"
            // may repeat because duplicates are judged by port.
            ASSERT_EQ(kelva_plus_loadip(&p, local.hostName.c_str(), "B", &unused, &unused), 0) << lines.dump();
        }
        lines.clear();
    }
};

// A granted claim is silent, so messages stays empty with result 0; a refusal gives the pointer
// line first, then the error.
struct ClaimStep {
    int32_t port;
    int32_t result;
    std::vector<std::string> messages;
};

// Both final lists are compared in order: pendingAfter keeps the order of mapping, claimedAfter
// the order of claiming.
struct ClaimCase {
    const char* title;
    std::vector<int32_t> mapped;
    std::vector<ClaimStep> claims;
    std::vector<int32_t> pendingAfter;
    std::vector<int32_t> claimedAfter;
};

TEST_F(PortClaimsTest, ClaimsTakeMappedPortsOnceAndRefuseTheRest) {
    // The first case claims 5001 before 5000 to tell claim order from mapping order. In the
    // second, 5000 has already left pendingPorts when it is claimed again; it is reported as used
    // twice, not as unlisted, because claimPort searches claimedPorts first.
    const std::vector<ClaimCase> cases = {
        {"one claim per mapped port", {5000, 5001}, {{5001, 0, {}}, {5000, 0, {}}}, {}, {5001, 5000}},
        {"a port claimed twice", {5000}, {{5000, 0, {}}, {5000, -1, {kPointer, claimedTwice(5000)}}}, {}, {5000}},
        {"a port not in the mapping", {5000}, {{6000, -1, {kPointer, notMapped(6000)}}}, {5000}, {}},
        {"the pending ports keep their order when one in the middle goes",
         {5000, 5001, 5002},
         {{5001, 0, {}}},
         {5000, 5002},
         {5001}},
        {"claiming with an empty mapping", {}, {{5000, -1, {kPointer, notMapped(5000)}}}, {}, {}},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.title);
        // SetUp runs once per test, not per case. Without this reset the 5000 claimed in the first
        // case would make the second case's first claim fail.
        resetLibraryState();
        lines.clear();
        for (int32_t port : c.mapped) {
            int32_t p = port;
            int32_t unused = 0;
            ASSERT_EQ(kelva_plus_loadip(&p, local.hostName.c_str(), "B", &unused, &unused), 0) << lines.dump();
        }
        for (const ClaimStep& step : c.claims) {
            // Cleared before each claim, so that the comparison sees the lines of this step alone.
            lines.clear();
            EXPECT_EQ(claimPort(step.port), step.result) << "claim " << step.port << "\n" << lines.dump();
            EXPECT_EQ(lines.texts(), step.messages) << "claim " << step.port << "\n" << lines.dump();
        }
        EXPECT_EQ(pendingPorts, c.pendingAfter);
        EXPECT_EQ(claimedPorts, c.claimedAfter);
    }
}

TEST_F(PortClaimsTest, TheReportListsUnclaimedPortsInOneMessage) {
    mapPorts({5000, 5001});
    // Moves 5000 from pendingPorts to claimedPorts, which leaves 5001 as the one port to report.
    ASSERT_EQ(claimPort(5000), 0);
    EXPECT_EQ(kelva_plus_verify_mappings_c(), -1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{kPointer, std::string(kReportHead) + "5001 "})) << lines.dump();
    // Nothing changes: a second call reports the same.
    EXPECT_TRUE(verifyPorts);
    EXPECT_EQ(pendingPorts, std::vector<int32_t>{5001});
    EXPECT_EQ(claimedPorts, std::vector<int32_t>{5000});
    lines.clear();
    EXPECT_EQ(kelva_plus_verify_mappings_c(), -1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{kPointer, std::string(kReportHead) + "5001 "})) << lines.dump();
}

TEST_F(PortClaimsTest, TheReportKeepsTheOrderOfTheMappingLines) {
    // The ports are out of numeric order, so a sorted report would fail. 70000 is above 65535 and
    // shows that a port is not held to 16 bits here.
    mapPorts({5002, 5000, 5001, 70000});
    EXPECT_EQ(kelva_plus_verify_mappings_c(), -1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{kPointer, std::string(kReportHead) + "5002 5000 5001 70000 "}))
        << lines.dump();
}

TEST_F(PortClaimsTest, AReportOfAThousandPortsIsNotCut) {
    std::string expected = kReportHead;
    // A thousand ports of five digits and a blank make 6000 bytes, far past a 600-byte line, while
    // staying below the map's limit of 1024 entries.
    for (int32_t i = 0; i < 1000; ++i) {
        int32_t port = 10000 + i;
        int32_t unused = 0;
        ASSERT_EQ(kelva_plus_loadip(&port, local.hostName.c_str(), "B", &unused, &unused), 0);
        expected += std::to_string(port) + " ";
    }
    lines.clear();
    EXPECT_EQ(kelva_plus_verify_mappings_c(), -1);
    std::vector<std::string> got = lines.texts();
    // An ASSERT, because got[1] below must exist: the pointer line is got[0] and the whole report
    // is one message after it.
    ASSERT_EQ(got.size(), 2u) << lines.dump();
    EXPECT_EQ(got[1], expected);
}

TEST_F(PortClaimsTest, ACleanVerificationSwitchesTheChecksOffForGood) {
    mapPorts({5000, 5001});
    ASSERT_EQ(claimPort(5000), 0);
    ASSERT_EQ(claimPort(5001), 0);
    EXPECT_EQ(kelva_plus_verify_mappings_c(), 0);
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
    EXPECT_FALSE(verifyPorts);
    // From now on the mapping fills no list and checks no duplicate.
    int32_t port = 5000;
    int32_t unused = 0;
    // Port 5000 is already mapped to B. With verification on, this line would be refused as listed
    // twice; now it is accepted and leaves pendingPorts empty.
    EXPECT_EQ(kelva_plus_loadip(&port, local.hostName.c_str(), "C", &unused, &unused), 0);
    EXPECT_TRUE(pendingPorts.empty());
    EXPECT_EQ(claimedPorts, (std::vector<int32_t>{5000, 5001}));
    EXPECT_EQ(kelva_plus_verify_mappings_c(), 0);
    EXPECT_FALSE(verifyPorts);
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
}

// verifyMappings looks only at whether pendingPorts is empty, so a mapping that was never loaded
// passes just like one whose ports are all claimed.
TEST_F(PortClaimsTest, WithNoMappedPortTheFirstVerificationSwitchesOff) {
    EXPECT_EQ(kelva_plus_verify_mappings_c(), 0);
    EXPECT_FALSE(verifyPorts);
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
}

// The start-up claims first: a refused claim returns -1 before anything is
// launched, and still counts as a start-up call.
TEST_F(PortClaimsTest, AStartUpForAnUnmappedPortIsRefusedBeforeTheLaunch) {
    mapPorts({5000});
    int32_t port = 6000, later = 0, source = 1, spare = 0, count = 1;
    // peerTimeStep starts at -1.0 as a marker: finding it unchanged after the call shows that the
    // refused start-up wrote nothing there.
    double ownTimeStep = 5e-05, peerTimeStep = -1.0, data = 1.5;
    EXPECT_EQ(kelva_com_init_c(&port, &later, &source, &ownTimeStep, &peerTimeStep, &spare, &data, &count), -1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{kPointer, notMapped(6000)})) << lines.dump();
    EXPECT_EQ(initCallCount, 1);
    EXPECT_EQ(indexState, 0) << "nothing may be launched";
    EXPECT_FALSE(launched);
    EXPECT_EQ(peerTimeStep, -1.0);
    // A refused claim takes nothing from the list, so 5000 can still be claimed by its own
    // component.
    EXPECT_EQ(pendingPorts, std::vector<int32_t>{5000});
    EXPECT_TRUE(claimedPorts.empty());
}

TEST_F(PortClaimsTest, ASecondStartUpForAClaimedPortIsRefused) {
    mapPorts({5000});
    // Sets both lists by hand to what a granted claim of 5000 leaves behind. No earlier start-up
    // runs, so initCallCount below counts the refused call alone.
    claimedPorts = {5000};
    pendingPorts.clear();
    int32_t port = 5000, later = 0, source = 1, spare = 0, count = 1;
    double ownTimeStep = 5e-05, peerTimeStep = -1.0, data = 1.5;
    EXPECT_EQ(kelva_com_init_c(&port, &later, &source, &ownTimeStep, &peerTimeStep, &spare, &data, &count), -1);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{kPointer, claimedTwice(5000)})) << lines.dump();
    EXPECT_EQ(initCallCount, 1);
    EXPECT_EQ(indexState, 0);
}

// Once verification is off, a start-up for an unmapped port claims nothing:
// it goes on to the launch, which here fails to find the remote computer.
TEST_F(PortClaimsTest, WithVerificationOffAnUnmappedPortIsNotRefused) {
    mapPorts({5000});
    // The claim has to come before the verification: with 5000 still pending, verifyMappings would
    // return -1 and leave the checks on.
    ASSERT_EQ(claimPort(5000), 0);
    ASSERT_EQ(kelva_plus_verify_mappings_c(), 0);
    // The map's only entry names a computer that does not resolve.
    snprintf(connectionMap.names[0], kMapNameBytes, "%s", "kelva-no-such-computer.invalid");
    int32_t port = 6000, later = 0, source = 1, spare = 0, count = 1;
    double ownTimeStep = 5e-05, peerTimeStep = -1.0, data = 1.5;
    // The 10 comes from the launch; a refused claim would have given -1.
    EXPECT_EQ(kelva_com_init_c(&port, &later, &source, &ownTimeStep, &peerTimeStep, &spare, &data, &count), 10)
        << lines.dump();
    // The failed launch may send lines of its own, so the test does not ask for silence. It looks
    // for the opening words that both of claimPort's refusals share.
    for (const std::string& line : lines.texts()) {
        EXPECT_EQ(line.find("*** ERROR in Kelva Plus: The port"), std::string::npos) << lines.dump();
    }
    EXPECT_EQ(claimedPorts, std::vector<int32_t>{5000});
    EXPECT_TRUE(pendingPorts.empty());
}

}  // namespace
