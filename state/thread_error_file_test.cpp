// The thread error file of a buffer: its name, one flushed line per call,
// a fresh file after a reset, and a file that cannot be opened.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/receive_buffer.h"
#include "support/host_lines.h"

namespace {

const SlotIndex kSlot = 950;

std::vector<std::string> readLines(const std::string& name) {
    std::ifstream in(name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string fileName(int32_t id) { return "threaderrors_" + std::to_string(id) + ".txt"; }

class ThreadErrorFileTest : public ::testing::Test {
protected:
    ReceiveBuffer& buffer() { return receiveBuffers[kSlot]; }
    void SetUp() override { remember(fileName(-1)); }
    void TearDown() override {
        resetReceiveBuffer(&buffer());
        std::error_code ignored;
        for (const std::string& name : made) std::filesystem::remove_all(name, ignored);
    }
    // A path that the test makes; removed at the end, and now if it exists.
    std::string remember(const std::string& name) {
        std::error_code ignored;
        std::filesystem::remove_all(name, ignored);
        made.push_back(name);
        return name;
    }
    std::vector<std::string> made;
};

TEST_F(ThreadErrorFileTest, BeforeTheFirstReadTheFileIsNumberedMinusOne) {
    ASSERT_EQ(buffer().id, -1);
    writeThreadError(&buffer(),
                     "** In thread receiveFloatArray, Socket Dimension exceeded - max number of variables is 256...");
    EXPECT_EQ(readLines(fileName(-1)),
              std::vector<std::string>{
                  "** In thread receiveFloatArray, Socket Dimension exceeded - max number of variables is 256..."});
}

TEST_F(ThreadErrorFileTest, LinesAreAppendedAndFlushedOneByOne) {
    buffer().id = kSlot;
    std::string name = remember(fileName(kSlot));
    writeThreadError(&buffer(), "first line");
    // Read while the library still holds the file open: the line is out.
    EXPECT_EQ(readLines(name), std::vector<std::string>{"first line"});
    writeThreadErrorf(&buffer(), "second line for id: %d", kSlot);
    EXPECT_EQ(readLines(name), (std::vector<std::string>{"first line", "second line for id: 950"}));
    EXPECT_FALSE(std::filesystem::exists(fileName(-1)));
}

TEST_F(ThreadErrorFileTest, FirstLineReplacesWhatAnEarlierRunLeft) {
    buffer().id = kSlot;
    std::string name = remember(fileName(kSlot));
    {
        std::ofstream old(name);
        old << "left by an earlier run\nand another line\n";
    }
    writeThreadError(&buffer(), "new run");
    EXPECT_EQ(readLines(name), std::vector<std::string>{"new run"});
}

TEST_F(ThreadErrorFileTest, AfterAResetTheNextLineStartsTheFileAfresh) {
    buffer().id = kSlot;
    std::string name = remember(fileName(kSlot));
    writeThreadError(&buffer(), "first run, line 1");
    writeThreadError(&buffer(), "first run, line 2");
    resetReceiveBuffer(&buffer());
    EXPECT_EQ(buffer().errorFile, nullptr);
    // The file of the finished run is complete and closed.
    EXPECT_EQ(readLines(name), (std::vector<std::string>{"first run, line 1", "first run, line 2"}));
    buffer().id = kSlot;  // the next run's first read numbers it again
    writeThreadError(&buffer(), "second run");
    EXPECT_EQ(readLines(name), std::vector<std::string>{"second run"});
}

TEST_F(ThreadErrorFileTest, TwoWritersNeverMixTheirLines) {
    buffer().id = kSlot;
    std::string name = remember(fileName(kSlot));
    const int kLines = 300;
    auto writer = [this](const char* who) {
        for (int i = 0; i < kLines; ++i) writeThreadErrorf(&buffer(), "%s line %d of a longer text", who, i);
    };
    std::thread reader(writer, "reader");
    std::thread host(writer, "host");
    reader.join();
    host.join();
    std::vector<std::string> lines = readLines(name);
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kLines));
    int nextOfReader = 0, nextOfHost = 0;
    for (const std::string& line : lines) {
        int n = -1;
        if (sscanf(line.c_str(), "reader line %d of a longer text", &n) == 1 &&
            line == "reader line " + std::to_string(n) + " of a longer text") {
            EXPECT_EQ(n, nextOfReader++);
        } else if (sscanf(line.c_str(), "host line %d of a longer text", &n) == 1 &&
                   line == "host line " + std::to_string(n) + " of a longer text") {
            EXPECT_EQ(n, nextOfHost++);
        } else {
            ADD_FAILURE() << "a mixed line: \"" << line << "\"";
        }
    }
}

// The file cannot be created because a directory holds its name; this works
// the same natively and under Wine, and as root.
TEST_F(ThreadErrorFileTest, UnopenableFileGivesOneConsoleLinePerAttemptAndTheCallerGoesOn) {
    const int32_t id = 951;
    buffer().id = id;
    std::string name = remember(fileName(id));
    ASSERT_TRUE(std::filesystem::create_directory(name));
    HostLines host;

    ::testing::internal::CaptureStdout();
    writeThreadError(&buffer(), "lost line");
    writeThreadError(&buffer(), "lost again");
    std::string console = ::testing::internal::GetCapturedStdout();

    std::string expected = "Unable to open file " + name + " for writing...\n";
    EXPECT_EQ(console, expected + expected);
    EXPECT_EQ(buffer().errorFile, nullptr);
    EXPECT_TRUE(host.calls().empty()) << "the console line went to the host: " << host.dump();

    // Once the name is free again, the next line opens the file.
    std::filesystem::remove(name);
    writeThreadError(&buffer(), "written at last");
    EXPECT_EQ(readLines(name), std::vector<std::string>{"written at last"});
}

// The current directory itself cannot take files: it was removed while the
// process sat in it. POSIX allows that; Windows (and Wine) refuse to remove
// a directory that a process has as its current one, which the test finds
// out at run time.
TEST_F(ThreadErrorFileTest, RemovedCurrentDirectoryGivesTheConsoleLine) {
    std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::path gone = home / "removed-current-directory";
    std::error_code error;
    std::filesystem::remove_all(gone, error);
    ASSERT_TRUE(std::filesystem::create_directory(gone));
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone, error);
    bool removed = !error;
    if (!removed) {
        std::filesystem::current_path(home);
        std::filesystem::remove(gone, error);
        GTEST_SKIP() << "this system does not remove a process's current directory (" << error.message() << ")";
    }
    const int32_t id = 952;
    buffer().id = id;
    ::testing::internal::CaptureStdout();
    writeThreadError(&buffer(), "nowhere to go");
    std::string console = ::testing::internal::GetCapturedStdout();
    std::filesystem::current_path(home);
    EXPECT_EQ(console, "Unable to open file " + fileName(id) + " for writing...\n");
    EXPECT_EQ(buffer().errorFile, nullptr);
    EXPECT_FALSE(std::filesystem::exists(home / fileName(id)));
}

}  // namespace
