// Mapping files and mapping lines that no site should write, beyond what the
// connection map tests already cover (comments, blanks, colons, ports with
// letters or too many digits, names of 512 bytes, a full map, a missing
// file): binary bytes and zero bytes, an empty file, a file of line ends
// alone, a line of thousands of characters without a line feed, names as
// long as a piece, empty names, and a directory named as the file. Each
// gives its result and its lines; none reads or writes past a piece or an
// entry (the asan preset runs these too).
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connection_map/map_test_support.h"
#include "exports/exports.h"

namespace {

struct BadFile {
    const char* title;
    std::string content;                // {H}: local host name, {A}: its address text
    std::vector<MapEntry> entries;      // names may hold {H}/{A} too
    std::vector<std::string> messages;  // every line the host sees
};

std::vector<BadFile> badFiles(const LocalNames& local) {
    const std::string host = withLocalNames("{H} ", local);
    // Room left in a piece of 79 characters after the host name and a blank.
    size_t room = host.size() < 75 ? 79 - host.size() : 4;
    std::string endless = withLocalNames("{H} B 5000", local) + std::string(10000, 'x');
    return {
        {"an empty file", "", {}, {}},
        {"line ends only", "\n\n\r\n\n", {}, {}},
        {"a zero byte ends the piece: what follows it up to the line feed is dropped",
         withLocalNames("{H} B 50", local) + std::string(1, '\0') + "00\n{H} C 5001\n",
         {{"B", 50}, {"C", 5001}},
         {}},
        {"a zero byte first: the piece is empty", std::string(1, '\0') + "{H} B 5000\n{H} C 5001\n", {{"C", 5001}}, {}},
        {"bytes above 127 are kept as they are in a name", "{H} \xff\xfe\x80 5000\n", {{"\xff\xfe\x80", 5000}}, {}},
        {"control bytes in a name are kept", "{H} b\x01\x7f 5000\n", {{"b\x01\x7f", 5000}}, {}},
        {"binary bytes in the port field are passed over",
         "{H} B 5\x01\xff"
         "0\x7f"
         "0\x80"
         "0\n",
         {{"B", 5000}},
         {}},
        {"ten thousand characters without a line feed: only the first piece is local", endless, {{"B", 5000}}, {}},
        // The line feed left over is a piece of its own, with the port 0 again,
        // which the duplicate rule reports before the host filter looks.
        {"a name that reaches the 79th character: no port, and its line feed is the next line",
         host + std::string(room, 'm') + "\n",
         {{std::string(room, 'm'), 0}},
         {kPointerLine,
          "*** ERROR in Kelva Plus: The port 0 is listed in the Kelva Plus Computer/Socket Mapping component twice."}},
        {"the 79th character cuts the port field: the rest is a piece of its own",
         host + std::string(room - 3, 'n') + " 5000\n",
         {{std::string(room - 3, 'n'), 50}},
         {}},
        {"the host name alone keeps its line feed and is not this computer", "{H}\n", {}, {}},
        {"two colons: the second name is empty and the rest is the port field", "{H}::5000\n", {{"", 5000}}, {}},
    };
}

class BadMappingTest : public MapTest {};

TEST_F(BadMappingTest, EachBadFileGivesItsEntriesAndLines) {
    for (const BadFile& c : badFiles(local)) {
        SCOPED_TRACE(c.title);
        resetLibraryState();
        lines.clear();
        std::string path = writeMappingFile(withLocalNames(c.content, local), "bad_mapping_test.txt");
        EXPECT_EQ(kelva_plus_fileread(path.c_str()), 0) << lines.dump();
        std::vector<MapEntry> expected;
        for (const MapEntry& e : c.entries) expected.emplace_back(withLocalNames(e.first, local), e.second);
        EXPECT_EQ(mapEntries(), expected)
            << "got " << describeEntries(mapEntries()) << "\nwanted " << describeEntries(expected) << "\n"
            << lines.dump();
        EXPECT_EQ(lines.texts(), c.messages) << lines.dump();
    }
}

TEST_F(BadMappingTest, ADirectoryNamedAsTheFileAddsNothing) {
    std::filesystem::create_directory("a_directory_not_a_file");
    // Some systems open a directory for reading and find nothing in it,
    // others refuse to open it: 0 or 1, and never an entry or a line.
    int32_t result = kelva_plus_fileread("a_directory_not_a_file");
    EXPECT_TRUE(result == 0 || result == 1) << result;
    EXPECT_EQ(connectionMap.numips, 0);
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
    std::filesystem::remove("a_directory_not_a_file");
}

int32_t loadip(int32_t port, const std::string& name1, const std::string& name2) {
    int32_t unused = 0;
    return kelva_plus_loadip(&port, name1.c_str(), name2.c_str(), &unused, &unused);
}

struct BadLine {
    const char* title;
    int32_t port;
    std::string name1;  // {H} for the local host name
    std::string name2;
    int32_t result;
    std::vector<MapEntry> entries;
};

TEST_F(BadMappingTest, BadMappingLinesGiveTheirResults) {
    const std::string h = local.hostName;
    const std::vector<BadLine> cases = {
        {"an empty second name is kept as it is", 5000, h, "", 0, {{"", 5000}}},
        {"two empty names involve no computer", 5000, "", "", 0, {}},
        {"binary bytes in a name", 5000, h, "\x01\xff\x80 \t:", 0, {{"\x01\xff\x80 \t:", 5000}}},
        {"a name with a line feed is not this computer", 5000, h + "\n", "B", 0, {}},
        {"a name of 600 bytes on a line that is not this computer's is no error",
         5000,
         std::string(600, 'q'),
         "C",
         0,
         {}},
        {"a kept name of 600 bytes is refused", 5000, std::string(600, 'q'), h, -1, {}},
        {"the largest port", 2147483647, h, "B", 0, {{"B", 2147483647}}},
        {"the smallest port", -2147483647 - 1, h, "B", 0, {{"B", -2147483647 - 1}}},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.title);
        resetLibraryState();
        lines.clear();
        EXPECT_EQ(loadip(c.port, c.name1, c.name2), c.result) << lines.dump();
        EXPECT_EQ(mapEntries(), c.entries) << describeEntries(mapEntries()) << "\n" << lines.dump();
        if (c.result == 0) {
            EXPECT_TRUE(lines.texts().empty()) << lines.dump();
        } else {
            ASSERT_EQ(lines.texts().size(), 2u) << lines.dump();
            EXPECT_EQ(lines.texts()[0], kPointerLine);
        }
    }
}

}  // namespace
