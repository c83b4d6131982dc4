// The loopback coupling behind CoupledPorts.
#include "support/coupled_ports.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include <gtest/gtest.h>

#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "kelvaplus.h"
#include "connections/absence_watch.h"
#include "connections/reader_thread.h"
#include "wire/socket_messages.h"

uint64_t bitsOf(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint64_t bitsAt(const double* place) {
    uint64_t bits;
    memcpy(&bits, place, sizeof bits);
    return bits;
}

double doubleOfBits(uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

std::string endWithoutClosingLine(int32_t port, const std::string& remote) {
    return "The connection on port " + std::to_string(port) + " ended without the closing message of the case on " +
           remote + ": that case may have stopped abnormally.";
}

std::vector<double> closingMessage(void) { return std::vector<double>(kMarkersPerMessage, kClosingMarker); }

std::vector<double> runCountMessage(double count) {
    std::vector<double> message(kMarkersPerMessage, kRunCountMarker);
    message.push_back(count);
    return message;
}

std::string readTextFile(const char* name, bool* found) {
    std::string text;
    FILE* file = fopen(name, "r");
    if (found != nullptr) *found = file != nullptr;
    if (file == nullptr) return text;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    fclose(file);
    return text;
}

CoupledPorts::CoupledPorts(const HostLines* lines, int32_t deadlineMs) : lines_(lines), deadlineMs_(deadlineMs) {}

CoupledPorts::~CoupledPorts() { close(); }

std::string CoupledPorts::open(std::initializer_list<int32_t> ports, double ownTimeStep) {
    std::vector<PortSetup> setups;
    for (int32_t port : ports) {
        PortSetup setup;
        setup.port = port;
        setups.push_back(setup);
    }
    return open(setups, ownTimeStep);
}

// A reader thread left running would use the buffer that is about to be
// reset: wake it through its socket (the peer's end going away ends its
// receive) and wait for it first.
void CoupledPorts::stopReader(SlotIndex slot, SocketHandle peer) {
    ReceiveBuffer& buffer = receiveBuffers[slot];
    if (buffer.started && !buffer.readerMissing) {
        if (peer != kNoSocket) netShutdownBoth(peer);
        if (peerRecords[slot].socket > 0) netShutdownBoth(peerRecords[slot].socket);
        // A parked reader sleeps until it is woken, as the shutdown wakes it.
        wakeParkedReader(slot);
        if (!threadWait(&buffer.thread, 10000)) {
            ADD_FAILURE() << "the reader thread of slot " << slot
                          << " did not end within 10 s after its connection was shut down; its buffer is left as it is";
            return;
        }
    }
    resetReceiveBuffer(&buffer);
}

std::string CoupledPorts::open(const std::vector<PortSetup>& setups, double ownTimeStep) {
    close();
    ports_.clear();
    // The slots a fresh index hands out are 0, 1, 2 ...: start them from the
    // initial state, whatever an earlier test left there.
    for (SlotIndex s = 0; s < static_cast<SlotIndex>(setups.size()); ++s) stopReader(s, kNoSocket);
    initCallCount = 0;
    teardownCallCount = 0;
    indexState = kIndexFresh;
    // The connections are the coupling's own, as after a launch.
    couplingLaunched = true;
    open_ = true;
    {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = false;
        fired_ = false;
    }
    std::string why;
    for (const PortSetup& setup : setups) {
        CoupledPort port;
        port.port = setup.port;
        port.slot = slotForPort(setup.port);
        if (port.slot == -1) {
            why = "slotForPort(" + std::to_string(setup.port) + ") gave -1";
            break;
        }
        PeerRecord& record = peerRecords[port.slot];
        record.ownTimeStep = ownTimeStep;
        if (setup.connected) {
            why = openLoopbackPair(&port.pair);
            if (!why.empty()) break;
            // Tiny sends must leave at once, not wait for the previous one's
            // acknowledgement.
            netSetNoDelay(port.pair.ours);
            // The listener has done its work; only the connection matters.
            netClose(port.pair.listener);
            port.pair.listener = kNoSocket;
            record.socket = port.pair.theirs;
        } else {
            record.socket = setup.socketValue;
        }
        ports_.push_back(port);
    }
    deadline_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(lock_);
        if (wake_.wait_for(guard, std::chrono::milliseconds(deadlineMs_), [this] { return finished_; })) return;
        fired_ = true;
        shutDownEverything();
        // A step that no socket can end (a read of a port that no thread
        // will ever close) would hang the whole run: end the process.
        if (wake_.wait_for(guard, std::chrono::milliseconds(10000), [this] { return finished_; })) return;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        fprintf(stderr,
                "FATAL: %s.%s: a blocking step did not end within %d ms, nor 10 s after every socket was shut down\n",
                test ? test->test_suite_name() : "?", test ? test->name() : "?", deadlineMs_);
        if (lines_ != nullptr) fprintf(stderr, "%s\n", lines_->dump().c_str());
        fflush(stdout);
        fflush(stderr);
        _Exit(3);
    });
    return why;
}

void CoupledPorts::shutDownEverything() {
    for (CoupledPort& port : ports_) {
        if (port.pair.ours != kNoSocket) netShutdownBoth(port.pair.ours);
        if (port.pair.theirs != kNoSocket && peerRecords[port.slot].socket == port.pair.theirs)
            netShutdownBoth(port.pair.theirs);
        // A parked reader sleeps on its alarm, not on the socket.
        if (receiveBuffers[port.slot].started) wakeParkedReader(port.slot);
    }
}

bool CoupledPorts::deadlinePassed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
}

void CoupledPorts::close() {
    if (!open_) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = true;
    }
    wake_.notify_all();
    if (deadline_.joinable()) deadline_.join();
    EXPECT_FALSE(deadlinePassed()) << "a blocking step did not end within " << deadlineMs_
                                   << " ms; every socket was shut down to end it";
    for (CoupledPort& port : ports_) {
        stopReader(port.slot, port.pair.ours);
        PeerRecord& record = peerRecords[port.slot];
        // A socket that the library closed must not be closed again: its
        // handle may already name a newer socket.
        if (record.socket != port.pair.theirs) port.pair.theirs = kNoSocket;
        closeLoopbackPair(&port.pair);
        record.port = 0;
        record.socket = kNoSocket;
        record.listenSocket = kNoSocket;
        record.listens = 0;
        record.ownTimeStep = 0.0;
        record.peerTimeStep = 0.0;
        record.timeValue = 0.0;
        record.initState = 0;
    }
    ports_.clear();
    // As the completing shutdown does once the readers have ended: no
    // thread of the library is left over from one test to the next (the
    // torture test forks).
    stopAbsenceWatch();
    initCallCount = 0;
    teardownCallCount = 0;
    indexState = kIndexFresh;
    couplingLaunched = false;
    open_ = false;
}

bool CoupledPorts::peerSendBytes(size_t i, const void* bytes, int32_t len) {
    const char* p = static_cast<const char*>(bytes);
    int32_t sent = 0;
    while (sent < len) {
        int32_t r = netSend(ports_[i].peer(), p + sent, len - sent);
        if (r <= 0) return false;
        sent += r;
    }
    return true;
}

bool CoupledPorts::peerSend(size_t i, const std::vector<double>& values) {
    return peerSendBytes(i, values.data(), static_cast<int32_t>(values.size() * sizeof(double)));
}

std::vector<double> CoupledPorts::peerReceive(size_t i, int32_t count, bool* ended) {
    std::vector<double> values(static_cast<size_t>(count));
    int32_t want = count * 8;
    int32_t got = receiveExactly(ports_[i].peer(), values.data(), want);
    if (got < 0) got = 0;
    if (ended != nullptr) *ended = got < want;
    values.resize(static_cast<size_t>(got / 8));
    return values;
}

std::vector<char> CoupledPorts::peerReceiveAll(size_t i) {
    std::vector<char> bytes;
    char chunk[4096];
    for (;;) {
        int32_t r = netRecv(ports_[i].peer(), chunk, sizeof chunk, 0);
        if (r <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + r);
    }
    return bytes;
}

bool CoupledPorts::nothingSentBefore(size_t i) {
    const double fence = 12345.678;
    if (sendFloatArray(ports_[i].slot, &fence, 1) != 8) return false;
    std::vector<double> got = peerReceive(i, 1);
    return got.size() == 1 && bitsOf(got[0]) == bitsOf(fence);
}

bool CoupledPorts::waitForBuffer(size_t i, const std::function<bool(const ReceiveBuffer&)>& holds, int32_t timeoutMs) {
    ReceiveBuffer& b = buffer(i);
    uint32_t began = tickCountMs();
    for (;;) {
        lockBuffer(&b);
        bool done = holds(b);
        unlockBuffer(&b);
        if (done) return true;
        if (static_cast<int32_t>(tickCountMs() - began) > timeoutMs) return false;
        sleepMs(1);
    }
}

int32_t CoupledPorts::unread(size_t i) {
    ReceiveBuffer& b = buffer(i);
    lockBuffer(&b);
    int32_t n = b.writePos - b.readPos;
    unlockBuffer(&b);
    return n;
}

bool CoupledPorts::waitForReaderEnd(size_t i, int32_t timeoutMs) { return threadWait(&buffer(i).thread, timeoutMs); }

bool CoupledPorts::readUntilParked(size_t i, int32_t timeoutMs) {
    uint32_t began = tickCountMs();
    int32_t port = ports_[i].port, one = 1;
    double time = 0.0, endTime = 100.0, value = 0.0;
    while (tickCountMs() - began < static_cast<uint32_t>(timeoutMs)) {
        if (!peerSend(i, {1.5})) return false;
        if (kelva_com_read_c(&port, &value, &one, &time, &endTime) != 1 || value != 1.5) return false;
        if (buffer(i).receiver.load() == kReaderParked) return true;
    }
    return false;
}

void CoupledPortsTest::TearDown() {
    ports.close();
    if (HasFailure()) ADD_FAILURE() << host.dump();
}

int32_t CoupledPortsTest::teardown(int32_t port) { return kelva_com_teardown_c(&port); }

int32_t CoupledPortsTest::read(int32_t port, std::vector<double>& values, int32_t count) {
    values.resize(static_cast<size_t>(count > 0 ? count : 1));
    double time = 0.0, endTime = 100.0;
    return kelva_com_read_c(&port, values.data(), &count, &time, &endTime);
}
