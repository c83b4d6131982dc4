// The receive buffer: its state at load, growth, compaction, reset, and the
// two allocation failures (the initial one is told to the host; a failed
// growth ends the process).
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exports/exports.h"
#include "state/receive_buffer.h"
#include "support/fault_plan.h"
#include "support/host_lines.h"

namespace {

// Slots near the end of the table, which no other test of this executable
// uses, so that their buffers are still as the library's load left them.
const SlotIndex kLoadStateSlots = 1000;
const SlotIndex kSlot = 940;

std::string readWholeFile(const std::string& name) {
    std::ifstream in(name);
    std::string text, line;
    while (std::getline(in, line)) text += line + "\n";
    return text;
}

::testing::AssertionResult isIdle(const ReceiveBuffer& b) {
    std::string wrong;
    if (b.started) wrong += " started";
    if (b.closed) wrong += " closed";
    if (b.failed) wrong += " failed";
    if (b.id != -1) wrong += " id=" + std::to_string(b.id);
    if (b.capacity != 1) wrong += " capacity=" + std::to_string(b.capacity);
    if (b.data == nullptr) wrong += " no-storage";
    if (b.writePos != 0) wrong += " writePos=" + std::to_string(b.writePos);
    if (b.readPos != 0) wrong += " readPos=" + std::to_string(b.readPos);
    if (b.errorFile != nullptr) wrong += " errorFile-open";
    if (b.thread.started) wrong += " thread";
    if (b.lockReady) wrong += " buffer-lock-initialised";
    if (wrong.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not Idle:" << wrong;
}

class ReceiveBufferTest : public ::testing::Test {
protected:
    ReceiveBuffer& buffer() { return receiveBuffers[kSlot]; }
    void TearDown() override {
        platformSetFaultHook(nullptr);
        kelva_plus_write_callback(nullptr);
        resetReceiveBuffer(&buffer());
        std::error_code ignored;
        for (const std::string& name : filesMade) std::filesystem::remove(name, ignored);
    }
    std::vector<std::string> filesMade;
};

TEST_F(ReceiveBufferTest, EveryBufferIsIdleFromLoad) {
    for (SlotIndex s = kLoadStateSlots; s < kMaxPeers; ++s) EXPECT_TRUE(isIdle(receiveBuffers[s])) << "slot " << s;
}

TEST_F(ReceiveBufferTest, ResizeFromOneToTwoHundredFiftySixKeepsTheStoredValue) {
    ReceiveBuffer& b = buffer();
    ASSERT_EQ(b.capacity, 1);
    b.data[0] = 42.5;
    b.writePos = 1;
    resizeBuffer(&b, 256);
    EXPECT_EQ(b.capacity, 256);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.data[0], 42.5);
    EXPECT_EQ(b.writePos, 1);
    EXPECT_EQ(b.readPos, 0);
    for (int32_t i = 1; i < 256; ++i) b.data[i] = i;  // the new room is usable
    EXPECT_EQ(b.data[255], 255.0);
}

TEST_F(ReceiveBufferTest, ResizeKeepsEveryStoredValueInOrder) {
    ReceiveBuffer& b = buffer();
    resizeBuffer(&b, 100);
    for (int32_t i = 0; i < 100; ++i) b.data[i] = 0.5 * i;
    b.writePos = 100;
    resizeBuffer(&b, 4096);
    ASSERT_EQ(b.capacity, 4096);
    for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(b.data[i], 0.5 * i) << "index " << i;
}

TEST_F(ReceiveBufferTest, CompactMovesTheUnreadValuesToTheFrontInOrder) {
    ReceiveBuffer& b = buffer();
    resizeBuffer(&b, 2048);
    for (int32_t i = 0; i < 2048; ++i) b.data[i] = 1000.0 + i;
    b.readPos = 1500;
    b.writePos = 2048;
    compactBuffer(&b);
    EXPECT_EQ(b.readPos, 0);
    EXPECT_EQ(b.writePos, 548);
    EXPECT_EQ(b.capacity, 2048);
    for (int32_t j = 0; j < 548; ++j) ASSERT_EQ(b.data[j], 1000.0 + 1500 + j) << "index " << j;
}

TEST_F(ReceiveBufferTest, CompactWithOverlappingStretches) {
    // Fewer read than unread values: source and destination overlap.
    ReceiveBuffer& b = buffer();
    resizeBuffer(&b, 16);
    for (int32_t i = 0; i < 16; ++i) b.data[i] = i;
    b.readPos = 3;
    b.writePos = 14;
    compactBuffer(&b);
    EXPECT_EQ(b.readPos, 0);
    EXPECT_EQ(b.writePos, 11);
    for (int32_t j = 0; j < 11; ++j) EXPECT_EQ(b.data[j], 3.0 + j) << "index " << j;
}

TEST_F(ReceiveBufferTest, CompactOfAFullyReadBufferEmptiesIt) {
    ReceiveBuffer& b = buffer();
    resizeBuffer(&b, 8);
    b.readPos = 8;
    b.writePos = 8;
    compactBuffer(&b);
    EXPECT_EQ(b.readPos, 0);
    EXPECT_EQ(b.writePos, 0);
}

TEST_F(ReceiveBufferTest, ResetReturnsABusyBufferToIdle) {
    ReceiveBuffer& b = buffer();
    b.id = kSlot;
    std::string name = "threaderrors_" + std::to_string(kSlot) + ".txt";
    filesMade.push_back(name);
    resizeBuffer(&b, 300);
    b.writePos = 250;
    b.readPos = 100;
    lockInit(&b.lock);
    b.lockReady = true;
    b.started = true;
    b.closed = true;
    b.failed = true;
    writeThreadError(&b, "a line before the reset");
    ASSERT_NE(b.errorFile, nullptr);

    resetReceiveBuffer(&b);

    EXPECT_TRUE(isIdle(b));
    // The file was closed with its line in it.
    EXPECT_EQ(readWholeFile(name), "a line before the reset\n");
    // The buffer works as a fresh one: it can be read from and grown.
    b.data[0] = 7.0;
    resizeBuffer(&b, 2);
    EXPECT_EQ(b.data[0], 7.0);
}

TEST_F(ReceiveBufferTest, FailedInitialAllocationIsToldToTheHost) {
    HostLines host;
    ReceiveBuffer& b = buffer();
    {
        FaultPlan noMemory(kCallAlloc, 1, -1, 1);
        resetReceiveBuffer(&b);
        EXPECT_GE(noMemory.callsSeen(), 1);
    }
    EXPECT_EQ(host.texts(), std::vector<std::string>{"**********  ERROR - malloc in ReadThread  returned NULL!"})
        << host.dump();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0);
    EXPECT_EQ(b.id, -1);
    EXPECT_FALSE(b.started);
    // Without storage until the first sizing gives it some.
    resizeBuffer(&b, 4);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.capacity, 4);
    b.data[3] = 1.0;
    EXPECT_EQ(host.calls().size(), 1u) << host.dump();
}

TEST_F(ReceiveBufferTest, FailedInitialAllocationWithoutACallbackGoesOn) {
    ReceiveBuffer& b = buffer();
    {
        FaultPlan noMemory(kCallAlloc, 1, -1, 1);
        resetReceiveBuffer(&b);
    }
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0);
    // Reset of a buffer without storage is fine, and gives it storage again.
    resetReceiveBuffer(&b);
    EXPECT_TRUE(isIdle(b));
}

// Death tests start the test program again; under Wine that needs the
// Windows flavour of the mechanism, which this build has too.
TEST_F(ReceiveBufferTest, FailedGrowthWritesTheErrorFileAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SlotIndex slot = 941;
    std::string name = "threaderrors_" + std::to_string(slot) + ".txt";
    filesMade.push_back(name);
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
    uint32_t before = tickCountMs();
    EXPECT_EXIT(
        {
            ReceiveBuffer* b = &receiveBuffers[slot];
            b->id = slot;
            FaultPlan noMemory(kCallAlloc, 1, -1, 1);
            resizeBuffer(b, 1000);
            fprintf(stderr, "resizeBuffer came back\n");
        },
        ::testing::ExitedWithCode(1), "");
    uint32_t took = tickCountMs() - before;
    EXPECT_EQ(readWholeFile(name), "**********  ERROR - realloc in resizeBuffer returned NULL!\n");
    // The process sleeps a second before it exits, so the line is out first.
    EXPECT_GE(took, 900u);
}

}  // namespace

// ------------------------------------------------ sizes that must fit --

namespace {

TEST(BufferSizes, TheLargestBufferIsWhatTheBytesAndTheCountAllow) {
    EXPECT_EQ(valuesThatFit(UINT32_MAX), 536870911) << "32-bit sizes: 2^32 - 1 bytes hold 2^29 - 1 doubles";
    EXPECT_EQ(valuesThatFit(UINT64_MAX), INT32_MAX) << "64-bit sizes: the int32 count is the limit";
    EXPECT_EQ(valuesThatFit(SIZE_MAX), kMaxBufferValues);
    // The byte size of the largest buffer never wraps in this build's size_t.
    EXPECT_GE(static_cast<size_t>(kMaxBufferValues) * sizeof(double), static_cast<size_t>(kMaxBufferValues));
    if (sizeof(size_t) == 4) {
        EXPECT_EQ(kMaxBufferValues, 536870911);
    } else {
        EXPECT_EQ(kMaxBufferValues, INT32_MAX);
    }
}

struct DoublingCase {
    int32_t capacity;
    int64_t need;
    int32_t most;
    int32_t grown;  // -1: cannot grow
};

TEST(BufferSizes, DoublingNeverOverflowsAndStopsAtTheLargestCapacity) {
    const int32_t most32 = 536870911;
    const DoublingCase cases[] = {
        {1, 256, INT32_MAX, 256},
        {1, 257, INT32_MAX, 512},
        {0, 5, INT32_MAX, 8},  // a buffer without storage starts from one
        {300, 200, INT32_MAX, 300},
        {1 << 28, (1 << 28) + 1, most32, most32},  // 2^29 doubles would not fit 32-bit sizes
        {most32, most32, most32, most32},
        {most32, int64_t{most32} + 1, most32, -1},
        {1 << 30, (int64_t{1} << 30) + 1, INT32_MAX, INT32_MAX},  // twice 2^30 overflows an int32
        {INT32_MAX, int64_t{INT32_MAX} + 256, INT32_MAX, -1},
    };
    for (const DoublingCase& c : cases) {
        EXPECT_EQ(doubledCapacity(c.capacity, c.need, c.most), c.grown)
            << "capacity " << c.capacity << ", need " << c.need << ", most " << c.most;
    }
}

// Growth beyond the largest buffer ends the process as a failed reallocation
// does, with no allocation of a wrapped size, and records no capacity.
TEST(BufferSizes, GrowthBeyondTheLargestBufferEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SlotIndex slot = 942;
    const struct {
        const char* name;
        void (*grow)(ReceiveBuffer*);
    } cases[] = {
        {"growth by doubling", [](ReceiveBuffer* b) { growBuffer(b, int64_t{kMaxBufferValues} + 1); }},
        {"a size that does not fit",
         [](ReceiveBuffer* b) { resizeBuffer(b, kMaxBufferValues < INT32_MAX ? kMaxBufferValues + 1 : 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "threaderrors_" + std::to_string(slot) + ".txt";
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
        EXPECT_EXIT(
            {
                ReceiveBuffer* b = &receiveBuffers[slot];
                b->id = slot;
                c.grow(b);
                fprintf(stderr, "came back with capacity %d\n", b->capacity);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(readWholeFile(name), "**********  ERROR - realloc in resizeBuffer returned NULL!\n");
        std::filesystem::remove(name, ignored);
    }
}

}  // namespace
