// The mapping file reader: pieces of at most 79 characters, "!" comments,
// blanks and colons between the fields, a port field that takes every digit
// up to a blank or line feed; each piece goes through the host filter.
#include <stdio.h>

#include "connection_map/map_test_support.h"
#include "exports/exports.h"

namespace {

const char kPointer[] = "ERROR: Check Runtime Messages for Kelva Plus error details.";

struct FileCase {
    const char* title;
    std::string content;                // {H}: local host name, {A}: its address text
    std::vector<MapEntry> entries;      // names may hold {H}/{A} too
    std::vector<std::string> messages;  // every line the host sees, in order
};

std::string padTo(std::string text, size_t width) {
    text.resize(width, ' ');
    return text;
}

std::vector<FileCase> fileCases(const LocalNames& local) {
    // Exactly 79 characters, then the next line's text without a line feed
    // between: only a cut after the 79th character gives the entry (G, 6000).
    std::string longLine = padTo(withLocalNames("{H} B 5000", local), 79) + withLocalNames("{H} G 6000\n", local);
    // A line of 78 characters that ends in a name, written on Windows: its
    // CR LF is one line feed, so the piece is whole and the name keeps the
    // line feed alone, as on Windows.
    std::string prefix = withLocalNames("{H} ", local);
    std::string name78(78 - prefix.size(), 'N');
    return {
        {"a Windows line end is one line feed",
         "{H} B 5000\r\n{H} C\r\n{H} D:5002\r\n",
         {{"B", 5000}, {"C\n", 0}, {"D", 5002}},
         {}},
        {"a 78-character line with a Windows line end is one piece",
         prefix + name78 + "\r\n{H} E 5001\r\n",
         {{name78 + "\n", 0}, {"E", 5001}},
         {}},
        {"a 79-character line with a Windows line end is cut after its 79th character",
         padTo(withLocalNames("{H} B 5000", local), 79) + "\r\n{H} E 5001\r\n",
         {{"B", 5000}, {"E", 5001}},
         {}},
        {"a carriage return alone stays in the piece", "{H} B\rC 5000\n", {{"B\rC", 5000}}, {}},
        {"comment line, three blanks before each field, colon before the port",
         "! comment\n   {H}   B   5000\n{H} B:5001\n",
         {{"B", 5000}, {"B", 5001}},
         {}},
        {"empty lines and a blank line add nothing", "\n{H} B 5000\n   \n\n", {{"B", 5000}}, {}},
        {"colon after the first name: empty second name, port 0", "{H}:B 5000\n", {{"", 0}}, {}},
        {"letters in the port field are passed over", "{H} B 50x00\n", {{"B", 5000}}, {}},
        {"the port field ends at a blank", "{H} B 5000 rest\n", {{"B", 5000}}, {}},
        {"no port: the name keeps the line feed, port 0", "{H} B\n", {{"B\n", 0}}, {}},
        {"no line feed at the end of the file", "{H} B 5000", {{"B", 5000}}, {}},
        {"carriage return before the line feed is passed over by the port field", "{H} B 5000\r\n", {{"B", 5000}}, {}},
        {"upper-case LOCALHOST stands for this computer", "LOCALHOST B 5000\n", {{"B", 5000}}, {}},
        {"127.0.0.1 stands for this computer", "127.0.0.1 B 5000\n", {{"B", 5000}}, {}},
        {"localhost on both sides keeps the local host name", "localhost localhost 5000\n", {{"{H}", 5000}}, {}},
        {"this computer second: the first name is kept",
         "B localhost 5000\nC {H} 5001\n",
         {{"B", 5000}, {"C", 5001}},
         {}},
        {"this computer by its address text", "{A} B 5000\n", {{"B", 5000}}, {}},
        {"lines that do not involve this computer add nothing", "C D 5000\nE F 5001\n", {}, {}},
        {"a tab is not a blank", "{H}\tB 5000\n", {}, {}},
        {"an exclamation mark inside a line is a plain character", "{H} B! 5000\n", {{"B!", 5000}}, {}},
        {"a line starting with a blank then ! is not a comment", " !{H} B 5000\n{H} C 5001\n", {{"C", 5001}}, {}},
        {"a foreign line first does not block a local line with the same port",
         "C D 5000\n{H} B 5000\n",
         {{"B", 5000}},
         {}},
        {"a foreign line after a local one with the same port is listed twice",
         "{H} B 5000\nC D 5000\n{H} E 5001\n",
         {{"B", 5000}, {"E", 5001}},
         {kPointer,
          "*** ERROR in Kelva Plus: The port 5000 is listed in the Kelva Plus Computer/Socket Mapping component twice."}},
        {"a second local line with the same port is refused and reading goes on",
         "{H} B 5000\n{H} E 5000\n{H} F 5001\n",
         {{"B", 5000}, {"F", 5001}},
         {kPointer,
          "*** ERROR in Kelva Plus: The port 5000 is listed in the Kelva Plus Computer/Socket Mapping component twice."}},
        {"a line longer than 79 characters is cut; its rest is the next line",
         longLine,
         {{"B", 5000}, {"G", 6000}},
         {}},
        {"port 0 and a port without digits are kept",
         "{H} B 0\n{H} C abc\n",
         {{"B", 0}},
         {kPointer,
          "*** ERROR in Kelva Plus: The port 0 is listed in the Kelva Plus Computer/Socket Mapping component twice."}},
        {"more than 11 digits that fit in 32 bits", "{H} B 0000000000005000\n", {{"B", 5000}}, {}},
        {"the largest 32-bit port is kept", "{H} B 2147483647\n", {{"B", 2147483647}}, {}},
        {"digits that do not fit in 32 bits are refused and reading goes on",
         "{H} B 2147483648\n{H} C 5001\n",
         {{"C", 5001}},
         {kPointer,
          "*** ERROR in Kelva Plus: The port field of the mapping line for {H} and B does not fit in a 32-bit integer. "
          "The line was not added."}},
        {"a run of digits far past 32 bits is refused",
         "{H} B 99999999999999999999999\n",
         {},
         {kPointer,
          "*** ERROR in Kelva Plus: The port field of the mapping line for {H} and B does not fit in a 32-bit integer. "
          "The line was not added."}},
    };
}

class MappingFileTest : public MapTest {};

TEST_F(MappingFileTest, EachCaseGivesItsEntriesAndLines) {
    for (const FileCase& c : fileCases(local)) {
        SCOPED_TRACE(c.title);
        resetLibraryState();
        lines.clear();
        std::string path = writeMappingFile(withLocalNames(c.content, local));
        int32_t result = kelva_plus_fileread(path.c_str());

        std::vector<MapEntry> expected;
        for (const MapEntry& e : c.entries) expected.emplace_back(withLocalNames(e.first, local), e.second);
        std::vector<std::string> expectedMessages;
        for (const std::string& m : c.messages) expectedMessages.push_back(withLocalNames(m, local));

        EXPECT_EQ(result, 0) << lines.dump();
        EXPECT_EQ(mapEntries(), expected)
            << "got " << describeEntries(mapEntries()) << "\nwanted " << describeEntries(expected) << "\n"
            << lines.dump();
        EXPECT_EQ(lines.texts(), expectedMessages) << lines.dump();
        // With verification on, every kept port waits for its component.
        std::vector<int32_t> keptPorts;
        for (const MapEntry& e : expected) keptPorts.push_back(e.second);
        EXPECT_EQ(pendingPorts, keptPorts) << lines.dump();
    }
}

TEST_F(MappingFileTest, FileThatCannotBeOpenedGivesOneAndSaysNothing) {
    int32_t result = kelva_plus_fileread("no_such_directory/no_such_mapping.txt");
    EXPECT_EQ(result, 1) << lines.dump();
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
    EXPECT_EQ(connectionMap.numips, 0);
}

TEST_F(MappingFileTest, AfterTheFirstLaunchTheFileChangesNothing) {
    std::string path = writeMappingFile(withLocalNames("{H} B 5000\n", local));
    ASSERT_EQ(kelva_plus_fileread(path.c_str()), 0) << lines.dump();
    launched = true;
    path = writeMappingFile(withLocalNames("{H} C 5001\n{H} B 5000\n{H} D 99999999999999999999\n", local));
    EXPECT_EQ(kelva_plus_fileread(path.c_str()), 0) << lines.dump();
    EXPECT_EQ(mapEntries(), (std::vector<MapEntry>{{"B", 5000}})) << describeEntries(mapEntries());
    EXPECT_EQ(pendingPorts, std::vector<int32_t>{5000});
    // Not even the duplicate or the port that does not fit is reported: the
    // map is closed.
    EXPECT_TRUE(lines.texts().empty()) << lines.dump();
    EXPECT_EQ(kelva_plus_fileread("no_such_mapping.txt"), 1);
}

TEST_F(MappingFileTest, TheReaderGoesOnPastAFullMap) {
    // 1024 kept lines fill the map; the 1025th and 1026th are refused, each
    // with its two lines, and the file is still read to its end.
    std::string content;
    for (int32_t i = 0; i < 1026; ++i)
        content += withLocalNames("{H} B" + std::to_string(i) + " " + std::to_string(10000 + i) + "\n", local);
    content += "C D 5000\n";
    std::string path = writeMappingFile(content);
    EXPECT_EQ(kelva_plus_fileread(path.c_str()), 0);
    ASSERT_EQ(connectionMap.numips, 1024) << lines.dump();
    EXPECT_STREQ(connectionMap.names[1023], "B1023");
    EXPECT_EQ(connectionMap.ports[1023], 11023);
    EXPECT_EQ(pendingPorts.size(), 1024u);
    std::vector<std::string> expected;
    for (int32_t i = 1024; i < 1026; ++i) {
        expected.push_back(kPointer);
        expected.push_back(
            "*** ERROR in Kelva Plus: The Kelva Plus Computer/Socket Mapping holds at most 1024 entries; "
            "the line for computer B" +
            std::to_string(i) + " with port " + std::to_string(10000 + i) + " was not added.");
    }
    EXPECT_EQ(lines.texts(), expected) << lines.dump();
}

}  // namespace
