// POSIX only: a removal that follows no link out of the folder, and the
// interrupt that removes a folder before the process ends.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

bool isThere(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

TEST(PosixFolders, RemovalFollowsNoLinkOutOfTheFolder) {
    char outside[1024];
    char removed[1024];
    ASSERT_TRUE(folderMakeTemporary("kelva-test.", outside, sizeof outside));
    ASSERT_TRUE(folderMakeTemporary("kelva-test.", removed, sizeof removed));
    std::string kept = std::string(outside) + "/kept.txt";
    FILE* file = fopen(kept.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    std::string link = std::string(removed) + "/link";
    ASSERT_EQ(symlink(outside, link.c_str()), 0);

    EXPECT_TRUE(folderRemoveTree(removed));
    EXPECT_FALSE(isThere(removed));
    EXPECT_TRUE(isThere(kept)) << "the removal went through the link";
    EXPECT_TRUE(folderRemoveTree(outside));
}

// In a child process of its own (a death test): the signal ends it.
void interruptWhileWatched(const char* folder, int signal) {
    if (!folderRemoveOnInterrupt(folder)) _exit(3);
    kill(getpid(), signal);
    for (int i = 0; i < 1000; ++i) usleep(10000);  // the watch ends the process; 10 s at most
    _exit(4);
}

TEST(PosixFolders, AnInterruptRemovesTheWatchedFolderAndEndsTheProcess) {
    // Forked at the statement, so that the child watches the folder made here.
    GTEST_FLAG_SET(death_test_style, "fast");
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal : signals) {
        char folder[1024];
        ASSERT_TRUE(folderMakeTemporary("kelva-test.", folder, sizeof folder));
        std::string inner = std::string(folder) + "/resources";
        ASSERT_TRUE(folderMake(inner.c_str()));
        EXPECT_EXIT(interruptWhileWatched(folder, signal), ::testing::ExitedWithCode(128 + signal), "")
            << "signal " << signal;
        EXPECT_FALSE(isThere(folder)) << "signal " << signal << " left " << folder;
        folderRemoveTree(folder);
    }
}

TEST(PosixFolders, AfterTheWatchEndsTheFolderStaysAndSignalsActAsBefore) {
    char folder[1024];
    ASSERT_TRUE(folderMakeTemporary("kelva-test.", folder, sizeof folder));
    ASSERT_TRUE(folderRemoveOnInterrupt(folder));
    EXPECT_FALSE(folderRemoveOnInterrupt(folder)) << "one watch at a time";
    folderRemoveOnInterruptEnd();
    EXPECT_TRUE(isThere(folder)) << "ending the watch removed the folder";
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_FALSE(sigismember(&blocked, SIGINT)) << "SIGINT stays blocked after the watch";
    ASSERT_TRUE(folderRemoveOnInterrupt(folder)) << "a new watch after the end";
    folderRemoveOnInterruptEnd();
    EXPECT_TRUE(folderRemoveTree(folder));
}

}  // namespace
