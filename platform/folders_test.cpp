// The folders and loaded code of the platform contract, the same on both
// platforms: a temporary folder of its own, removed with everything in it,
// and a shared library loaded, looked into and let go.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/platform.h"

namespace {

bool writeFile(const std::string& path, const char* text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    fputs(text, file);
    return fclose(file) == 0;
}

bool exists(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file != nullptr) fclose(file);
    return file != nullptr;
}

TEST(PlatformFolders, TemporaryFoldersAreNewAndRemovedWithEverythingInThem) {
    char first[1024];
    char second[1024];
    ASSERT_TRUE(folderMakeTemporary("kelva-test.", first, sizeof first)) << first;
    ASSERT_TRUE(folderMakeTemporary("kelva-test.", second, sizeof second)) << second;
    EXPECT_STRNE(first, second);
    EXPECT_NE(strstr(first, "kelva-test."), nullptr) << first;

    std::string root = first;
    std::string inner = root + "/binaries";
    std::string deeper = inner + "/linux64";
    ASSERT_TRUE(folderMake(inner.c_str()));
    ASSERT_TRUE(folderMake(inner.c_str())) << "an existing folder counts as made";
    ASSERT_TRUE(folderMake(deeper.c_str()));
    ASSERT_TRUE(writeFile(root + "/modelDescription.xml", "<x/>"));
    ASSERT_TRUE(writeFile(deeper + "/model.so", "binary"));
    EXPECT_FALSE(folderMake((root + "/modelDescription.xml").c_str())) << "a file is no folder";
    EXPECT_FALSE(folderMake((root + "/no/such").c_str())) << "the parent must exist";

    EXPECT_TRUE(folderRemoveTree(first));
    EXPECT_FALSE(exists(deeper + "/model.so"));
    EXPECT_FALSE(folderMake(inner.c_str())) << "the whole tree is gone, the folder too";
    EXPECT_TRUE(folderRemoveTree(second));
    EXPECT_TRUE(folderRemoveTree(second)) << "a folder that is gone already counts as removed";
}

TEST(PlatformFolders, LoadsALibraryAndFindsItsExports) {
    char reason[600] = "";
    // The library gives each receive buffer its first storage at load and
    // frees none of it at unload (a reader thread may outlive the unload):
    // what its load allocates is no leak of the loading code's making.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    LoadedCode code = codeLoad(KELVA_TEST_LIBRARY, reason, sizeof reason);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    ASSERT_NE(code, nullptr) << KELVA_TEST_LIBRARY << ": " << reason;
    void* found = codeSymbol(code, "kelva_synchronize");
    ASSERT_NE(found, nullptr);
    int32_t (*synchronize)(void) = nullptr;
    memcpy(&synchronize, &found, sizeof synchronize);
    EXPECT_EQ(synchronize(), 0);
    EXPECT_EQ(codeSymbol(code, "no_such_function_here"), nullptr);
    codeUnload(code);
}

TEST(PlatformFolders, ALibraryThatCannotBeLoadedSaysWhy) {
    char reason[600] = "";
    EXPECT_EQ(codeLoad("no-such-folder/no-such-library.bin", reason, sizeof reason), nullptr);
    EXPECT_GT(strlen(reason), 0u);

    // A file that is no library at all.
    char folder[1024];
    ASSERT_TRUE(folderMakeTemporary("kelva-test.", folder, sizeof folder)) << folder;
    std::string path = std::string(folder) + "/fake.bin";
    ASSERT_TRUE(writeFile(path, "this is text, not code"));
    reason[0] = '\0';
    EXPECT_EQ(codeLoad(path.c_str(), reason, sizeof reason), nullptr);
    EXPECT_GT(strlen(reason), 0u);
    EXPECT_TRUE(folderRemoveTree(folder));
}

}  // namespace
