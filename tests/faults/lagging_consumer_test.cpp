// A consumer that falls 100000 arrays behind its peer: the reader thread
// keeps draining the socket into the port's buffer, which grows by doubling
// and only as far as needed; nothing is lost or reordered; once the reads
// have caught up both positions are back at 0 and the next values are
// stored at the front of the same storage, which does not grow again.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaplus.h"
#include "state/receive_buffer.h"
#include "support/coupled_ports.h"
#include "support/host_lines.h"

namespace {

const int32_t kPort = 5501;
const int32_t kCount = 7;
const int32_t kBehind = 100000;

// Distinct values per step and index, exact on the wire.
double valueOf(int32_t step, int32_t index) { return 1.0 + step * 16.0 + index; }

std::vector<double> arrayOf(int32_t step) {
    std::vector<double> v(kCount);
    for (int32_t i = 0; i < kCount; ++i) v[static_cast<size_t>(i)] = valueOf(step, i);
    return v;
}

class LaggingConsumer : public ::testing::Test {
protected:
    void TearDown() override {
        ports.close();
        if (HasFailure()) ADD_FAILURE() << host.dump();
    }
    int32_t read(std::vector<double>& values, double time) {
        int32_t port = kPort;
        int32_t count = kCount;
        double endTime = 1.0e9;
        values.assign(kCount, -1.0);
        return kelva_com_read_c(&port, values.data(), &count, &time, &endTime);
    }
    struct Snapshot {
        int32_t capacity, readPos, writePos;
    };
    Snapshot snapshot() {
        ReceiveBuffer& b = ports.buffer(0);
        lockBuffer(&b);
        Snapshot s = {b.capacity, b.readPos, b.writePos};
        unlockBuffer(&b);
        return s;
    }
    HostLines host;
    CoupledPorts ports{&host, 120000};
};

TEST_F(LaggingConsumer, HundredThousandArraysBehindNothingIsLostAndTheStorageDoubles) {
    ASSERT_EQ(ports.open({kPort}, 1.0), "");
    std::vector<double> values;
    // The first read starts the reader and sizes the buffer for two arrays.
    ASSERT_TRUE(ports.peerSend(0, arrayOf(0)));
    ASSERT_EQ(read(values, 0.0), kCount);
    EXPECT_EQ(values, arrayOf(0));
    const int32_t first = snapshot().capacity;
    EXPECT_EQ(first, 2 * kCount);

    // Every capacity the buffer takes while the peer runs ahead.
    std::vector<int32_t> capacities = {first};
    std::atomic<bool> sending{true};
    {
        JoinedThread watcher([&] {
            while (sending.load()) {
                int32_t c = snapshot().capacity;
                if (c != capacities.back()) capacities.push_back(c);
                sleepMs(0);
            }
        });
        JoinedThread peer([&] {
            // Many arrays per send, as a fast peer's steps reach the socket.
            std::vector<double> batch;
            for (int32_t step = 1; step <= kBehind; ++step) {
                std::vector<double> a = arrayOf(step);
                batch.insert(batch.end(), a.begin(), a.end());
                if (batch.size() >= 4096 || step == kBehind) {
                    if (!ports.peerSend(0, batch)) break;
                    batch.clear();
                }
            }
        });
        peer.join();
        EXPECT_TRUE(ports.waitForBuffer(
            0, [](const ReceiveBuffer& b) { return b.writePos - b.readPos == kBehind * kCount; }, 60000))
            << "the reader did not store all " << kBehind << " arrays; it holds " << ports.unread(0) << " values";
        sending = false;
    }
    Snapshot full = snapshot();
    capacities.push_back(full.capacity);
    // Doubling only: every capacity is the first one times a power of two,
    // each larger than the one before, and the last is no more than twice
    // what one receive ever needed.
    for (size_t i = 1; i < capacities.size(); ++i) {
        if (capacities[i] == capacities[i - 1]) continue;
        int32_t ratio = capacities[i] / capacities[i - 1];
        EXPECT_EQ(capacities[i] % capacities[i - 1], 0) << capacities[i - 1] << " -> " << capacities[i];
        EXPECT_TRUE(ratio >= 2 && (ratio & (ratio - 1)) == 0) << capacities[i - 1] << " -> " << capacities[i];
    }
    EXPECT_GE(full.capacity, kBehind * kCount);
    EXPECT_LT(full.capacity / 2, kBehind * kCount + 256) << "grown further than needed";
    EXPECT_EQ(full.readPos, 0);

    // The reads take everything, oldest first, each array whole.
    for (int32_t step = 1; step <= kBehind; ++step) {
        ASSERT_EQ(read(values, step * 1.0), kCount) << "step " << step;
        for (int32_t i = 0; i < kCount; ++i)
            ASSERT_EQ(bitsOf(values[static_cast<size_t>(i)]), bitsOf(valueOf(step, i)))
                << "step " << step << " value " << i;
    }
    Snapshot caughtUp = snapshot();
    EXPECT_EQ(caughtUp.readPos, 0);
    EXPECT_EQ(caughtUp.writePos, 0);
    EXPECT_EQ(caughtUp.capacity, full.capacity) << "the storage is kept";

    // Now the peer's values land at the front again, and the storage stays.
    ASSERT_TRUE(ports.peerSend(0, arrayOf(kBehind + 1)));
    ASSERT_TRUE(ports.waitForBuffer(0, [](const ReceiveBuffer& b) { return b.writePos == kCount; }));
    ReceiveBuffer& b = ports.buffer(0);
    lockBuffer(&b);
    EXPECT_EQ(b.readPos, 0);
    bool atFront = memcmp(b.data, arrayOf(kBehind + 1).data(), sizeof(double) * kCount) == 0;
    unlockBuffer(&b);
    EXPECT_TRUE(atFront) << "the next array is not at the front of the storage";
    ASSERT_EQ(read(values, (kBehind + 1) * 1.0), kCount);
    EXPECT_EQ(values, arrayOf(kBehind + 1));
    EXPECT_EQ(snapshot().capacity, full.capacity);
    EXPECT_TRUE(host.texts().empty()) << host.dump();
}

}  // namespace
