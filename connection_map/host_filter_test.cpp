// The host filter behind kelva_plus_loadip: which lines name this computer,
// what is kept of them, the duplicate rule while verification is on, and the
// refusals of what the map cannot hold.
#include <string.h>

#include "connection_map/map_test_support.h"
#include "exports/exports.h"

namespace {

// Feeds mapping lines through the exported load call and checks the return value, the map entries,
// the message texts and the port lists that result. Most name combinations sit in one table walked
// by a single test, which resets the library state for each case and fills in this computer's real
// names. Separate tests cover what depends on state: claimed ports, verification switched off, the
// closed map, and the limits on name length and entry count. The last test calls the case-blind
// comparison directly.
const char kPointer[] = "ERROR: Check Runtime Messages for Kelva Plus error details.";

// The export takes its integers by address, so the port needs a variable of its own; both unused
// arguments can share one because the tests never look at it.
int32_t loadip(int32_t port, const std::string& name1, const std::string& name2) {
    int32_t unused = 0;
    return kelva_plus_loadip(&port, name1.c_str(), name2.c_str(), &unused, &unused);
}

struct Line {
    int32_t port;
    const char* name1;  // {H}, {A} as in the mapping file tests
    const char* name2;
    int32_t result;
};

// The messages must match exactly and in order over all lines of the case, so an empty list also
// asserts silence. Placeholders are expanded in the line names and the entries, but not in the
// messages.
struct FilterCase {
    const char* title;
    std::vector<Line> lines;
    std::vector<MapEntry> entries;
    std::vector<std::string> messages;
};

const std::string twice5000 =
    "*** ERROR in Kelva Plus: The port 5000 is listed in the Kelva Plus Computer/Socket Mapping component twice.";

// The duplicate check runs before the host filter, which is why order matters in the foreign-line
// cases: a foreign line never stores its port, so a local line may follow with 5000, yet once a
// local line has stored 5000 even a foreign line with that port gets -1.
std::vector<FilterCase> filterCases() {
    return {
        {"host name first keeps the second name", {{5000, "{H}", "B", 0}}, {{"B", 5000}}, {}},
        {"host name second keeps the first name", {{5000, "B", "{H}", 0}}, {{"B", 5000}}, {}},
        {"host name in other letter case", {{5000, "{HU}", "B", 0}}, {{"B", 5000}}, {}},
        {"address text of this computer", {{5000, "B", "{A}", 0}}, {{"B", 5000}}, {}},
        {"LocalHost in mixed case", {{5000, "LocalHost", "B", 0}}, {{"B", 5000}}, {}},
        {"127.0.0.1 is substituted by the address text", {{5000, "B", "127.0.0.1", 0}}, {{"B", 5000}}, {}},
        {"both names local: the second, substituted, is kept", {{5000, "{H}", "127.0.0.1", 0}}, {{"{A}", 5000}}, {}},
        {"localhost localhost keeps the host name", {{5000, "localhost", "localhost", 0}}, {{"{H}", 5000}}, {}},
        {"a kept name keeps its letter case", {{5000, "{H}", "MachineB", 0}}, {{"MachineB", 5000}}, {}},
        {"a longer name that starts like the host name is not local", {{5000, "{H}x", "B", 0}}, {}, {}},
        {"neither name local", {{5000, "C", "D", 0}}, {}, {}},
        {"foreign line, then a local line with its port",
         {{5000, "C", "D", 0}, {5000, "{H}", "B", 0}},
         {{"B", 5000}},
         {}},
        {"local line, then a foreign line with its port",
         {{5000, "{H}", "B", 0}, {5000, "C", "D", -1}},
         {{"B", 5000}},
         {kPointer, twice5000}},
        {"local line twice", {{5000, "{H}", "B", 0}, {5000, "{H}", "B", -1}}, {{"B", 5000}}, {kPointer, twice5000}},
        {"entries keep the order of the lines",
         {{5002, "{H}", "B", 0}, {5000, "{H}", "C", 0}, {5001, "D", "{H}", 0}},
         {{"B", 5002}, {"C", 5000}, {"D", 5001}},
         {}},
        {"port 0 and ports outside 1..99999 are kept",
         {{0, "{H}", "B", 0}, {100000, "{H}", "C", 0}, {-7, "{H}", "D", 0}},
         {{"B", 0}, {"C", 100000}, {"D", -7}},
         {}},
    };
}

class HostFilterTest : public MapTest {};

TEST_F(HostFilterTest, EachCaseGivesItsEntriesResultsAndLines) {
    std::string upper = local.hostName;
    for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    for (const FilterCase& c : filterCases()) {
        SCOPED_TRACE(c.title);
        // Nearly every case uses port 5000, so state left over from the case before would turn its
        // first line into a duplicate.
        resetLibraryState();
        lines.clear();
        std::vector<int32_t> keptPorts;
        for (const Line& line : c.lines) {
            auto names = [&](const char* n) {
                std::string s = n;
                for (size_t at; (at = s.find("{HU}")) != std::string::npos;) s.replace(at, 4, upper);
                return withLocalNames(s, local);
            };
            int32_t result = loadip(line.port, names(line.name1), names(line.name2));
            EXPECT_EQ(result, line.result) << "line " << line.port << " " << line.name1 << " " << line.name2 << "\n"
                                           << lines.dump();
        }
        // Entries are compared in order, since the map only appends. The same loop gathers the
        // ports that must be pending: one for each kept line, none for foreign or refused ones.
        std::vector<MapEntry> expected;
        for (const MapEntry& e : c.entries) {
            expected.emplace_back(withLocalNames(e.first, local), e.second);
            keptPorts.push_back(e.second);
        }
        EXPECT_EQ(mapEntries(), expected)
            << "got " << describeEntries(mapEntries()) << "\nwanted " << describeEntries(expected) << "\n"
            << lines.dump();
        EXPECT_EQ(lines.texts(), c.messages) << lines.dump();
        EXPECT_EQ(pendingPorts, keptPorts);
    }
}

TEST_F(HostFilterTest, EveryCallWhileVerifyingEmptiesTheClaimedPorts) {
    ASSERT_EQ(loadip(5000, local.hostName, "B"), 0);
    claimedPorts = {5000, 7000};
    // Even a foreign line, and even a refused duplicate, empties the list.
    EXPECT_EQ(loadip(6000, "C", "D"), 0);
    EXPECT_TRUE(claimedPorts.empty());
    // The list is filled again because the call before has just emptied it; the clearing comes
    // ahead of the duplicate check, so the -1 path empties it too.
    claimedPorts = {7000};
    EXPECT_EQ(loadip(5000, local.hostName, "B"), -1);
    EXPECT_TRUE(claimedPorts.empty());
}

TEST_F(HostFilterTest, WithVerificationOffDuplicatesAreKeptAndNoListIsFilled) {
    ASSERT_EQ(kelva_plus_verify_mappings_c(), 0);  // empty map: verification goes off
    ASSERT_FALSE(verifyPorts);
    // This value must survive the three calls below: both the clearing and the duplicate check
    // happen only while verification is on.
    claimedPorts = {7000};
    EXPECT_EQ(loadip(5000, local.hostName, "B"), 0);
    EXPECT_EQ(loadip(5000, local.hostName, "C"), 0);
    EXPECT_EQ(loadip(5000, "C", "D"), 0);
    EXPECT_EQ(mapEntries(), (std::vector<MapEntry>{{"B", 5000}, {"C", 5000}})) << describeEntries(mapEntries());
    EXPECT_TRUE(pendingPorts.empty());
    EXPECT_EQ(claimedPorts, std::vector<int32_t>{7000});
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
}

TEST_F(HostFilterTest, AfterTheFirstLaunchNothingChanges) {
    ASSERT_EQ(loadip(5000, local.hostName, "B"), 0);
    // A closed map returns 0 before anything else is looked at, so the claimed ports stay and a
    // repeated port 5000 goes unreported.
    launched = true;
    claimedPorts = {5000};
    EXPECT_EQ(loadip(5001, local.hostName, "C"), 0);
    EXPECT_EQ(loadip(5000, local.hostName, "B"), 0);  // no duplicate report either
    EXPECT_EQ(connectionMap.numips, 1);
    EXPECT_EQ(pendingPorts, std::vector<int32_t>{5000});
    EXPECT_EQ(claimedPorts, std::vector<int32_t>{5000});
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
}

TEST_F(HostFilterTest, KeptNamesUpTo511BytesFitLongerOnesAreRefused) {
    // A name field has 512 bytes including the terminating zero: 511 characters just fit, 512 do
    // not.
    std::string fits(511, 'n');
    std::string tooLong(512, 'n');
    EXPECT_EQ(loadip(5000, local.hostName, fits), 0) << lines.dump();
    // Here the local name comes second, so the long name is kept from the first position and the
    // length check sees it.
    EXPECT_EQ(loadip(5001, tooLong, local.hostName), -1);
    ASSERT_EQ(connectionMap.numips, 1);
    EXPECT_EQ(std::string(connectionMap.names[0]), fits);
    EXPECT_EQ(pendingPorts, std::vector<int32_t>{5000});
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{kPointer,
                                        "*** ERROR in Kelva Plus: The computer name in the mapping line for port "
                                        "5001 is 512 bytes long; at most 511 bytes are allowed. The line was not "
                                        "added."}))
        << lines.dump();
    // The refused port was never kept, so it is free for a later line.
    EXPECT_EQ(loadip(5001, local.hostName, "B"), 0) << lines.dump();
}

TEST_F(HostFilterTest, TheMapHolds1024EntriesAndRefusesThe1025th) {
    // Ports 20000 to 21023 are all different; a repeated one would be refused as a duplicate
    // before the table is full.
    for (int32_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(loadip(20000 + i, local.hostName, "B" + std::to_string(i)), 0) << lines.dump();
    }
    // A copy of the whole map, over half a megabyte, so that the byte comparison also catches a
    // stray write into names, ports or the entry count.
    ConnectionMap before = connectionMap;
    lines.clear();
    EXPECT_EQ(loadip(30000, local.hostName, "Z"), -1);
    EXPECT_EQ(memcmp(&before, &connectionMap, sizeof before), 0) << "the map changed";
    EXPECT_EQ(pendingPorts.size(), 1024u);
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{kPointer,
                                        "*** ERROR in Kelva Plus: The Kelva Plus Computer/Socket Mapping holds at "
                                        "most 1024 entries; the line for computer Z with port 30000 was not "
                                        "added."}))
        << lines.dump();
    // A foreign line is still no error: it would add nothing.
    lines.clear();
    // The filter drops a foreign line before the entry count is checked, hence 0 even with a full
    // map.
    EXPECT_EQ(loadip(30001, "C", "D"), 0);
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
}

struct NamePair {
    const char* a;
    const char* b;
    bool equal;
};

TEST(EqualsIgnoreCase, ComparesLettersWithoutCaseAndNeedsTheSameLength) {
    // "[" and "{", like "@" and "`", lie 32 apart just outside the letter range, as upper and
    // lower case letters do inside it, so they catch a range that is one too wide. The bytes c4
    // and e4 are also 32 apart, but only A to Z are folded. The "abc" and "abcd" pairs need the
    // final check that both strings ended together.
    const NamePair pairs[] = {
        {"machine-a", "MACHINE-A", true},
        {"Machine-A", "machine-a", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"abc", "", false},
        {"a-b", "a_b", false},
        {"[", "{", false},
        {"@", "`", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"\xc4", "\xe4", false},
    };
    for (const NamePair& p : pairs) {
        EXPECT_EQ(equalsIgnoreCase(p.a, p.b), p.equal) << "\"" << p.a << "\" vs \"" << p.b << "\"";
    }
}

}  // namespace
