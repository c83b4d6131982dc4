// Loopback connections installed as the coupling's own, without a launch:
// each port gets its PeerRecord through slotForPort (fresh index, so slots
// 0, 1, 2 ... in the order given), the accepted end of a loopback pair
// becomes the record's socket, and the test plays the peer case on the other
// end. Every blocking step of a test is bounded by one deadline: when it
// passes, every socket is shut down in both directions, which ends a stuck
// receive, drain or read, and the test fails instead of hanging.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/peer_table.h"
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "state/receive_buffer.h"
#include "support/host_lines.h"
#include "support/loopback.h"

// One port of the coupling as a test sets it up.
struct PortSetup {
    int32_t port;                          // the coupling's port number (the record's, not the TCP port)
    bool connected = true;                 // false: the record gets socketValue and no connection
    SocketHandle socketValue = kNoSocket;  // the record's socket when not connected
};

struct CoupledPort {
    int32_t port = 0;     // the record's port number
    SlotIndex slot = -1;  // where slotForPort put it
    LoopbackPair pair;    // pair.theirs: the library's socket; pair.ours: the peer's
    SocketHandle peer() const { return pair.ours; }
};

class CoupledPorts {
public:
    // deadlineMs bounds the whole test: every blocking step must be over by
    // then. lines, when given, are printed if the process has to be ended.
    explicit CoupledPorts(const HostLines* lines = nullptr, int32_t deadlineMs = 60000);
    ~CoupledPorts();
    CoupledPorts(const CoupledPorts&) = delete;
    CoupledPorts& operator=(const CoupledPorts&) = delete;

    // Claims the records and opens the connections. "" when all is set up,
    // else what failed. The lifecycle counters start at 0 and the buffers of
    // the slots in their initial state.
    std::string open(const std::vector<PortSetup>& ports, double ownTimeStep = 1.0);
    std::string open(std::initializer_list<int32_t> ports, double ownTimeStep = 1.0);

    // Ends every reader thread, closes what the library left open, resets
    // the buffers, records and lifecycle counters. Fails the test when the
    // deadline fired or a reader thread did not end. Called by the destructor.
    void close();

    CoupledPort& operator[](size_t i) { return ports_[i]; }
    size_t size() const { return ports_.size(); }
    ReceiveBuffer& buffer(size_t i) { return receiveBuffers[ports_[i].slot]; }

    // The peer's side. Sends hand over every byte (several calls if the
    // system takes fewer); false when a send failed.
    bool peerSend(size_t i, const std::vector<double>& values);
    bool peerSendBytes(size_t i, const void* bytes, int32_t len);
    // Receives exactly count doubles on the peer's end; fewer when the
    // stream ended (*ended is then set, when given).
    std::vector<double> peerReceive(size_t i, int32_t count, bool* ended = nullptr);
    // Receives until the end of the stream; the bytes received.
    std::vector<char> peerReceiveAll(size_t i);

    // Sends one fence value from the library's end with sendFloatArray and
    // receives 8 bytes on the peer's end: true when they are the fence, that
    // is, nothing else had been sent on the port before it.
    bool nothingSentBefore(size_t i);

    // Polls the port's buffer under its lock until the predicate holds;
    // false when it did not within timeoutMs. Only after the first read
    // (the lock exists from then on).
    bool waitForBuffer(size_t i, const std::function<bool(const ReceiveBuffer&)>& holds, int32_t timeoutMs = 10000);
    // Unread values of the port, under the buffer's lock.
    int32_t unread(size_t i);
    // Waits for the port's reader thread to end; false when it did not.
    bool waitForReaderEnd(size_t i, int32_t timeoutMs = 10000);
    // Sends one value to port i and reads it back through kelva_com_read_c, at
    // the pace of a tight coupled loop, until the port's reader has parked.
    // False when a send or read went wrong or the reader never parked.
    bool readUntilParked(size_t i, int32_t timeoutMs = 10000);

    bool deadlinePassed() const;

private:
    void shutDownEverything();
    void stopReader(SlotIndex slot, SocketHandle peer);

    std::vector<CoupledPort> ports_;
    bool open_ = false;
    const HostLines* lines_;
    int32_t deadlineMs_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool finished_ = false;  // close() has begun (lock_)
    bool fired_ = false;     // the deadline passed (lock_)
    std::thread deadline_;
};

// A test fixture of ports installed as a coupling's own, with the host's
// lines: closes them after every test and prints the lines of a failed one.
// teardown and read make the host's calls with their by-reference arguments
// (a read at time 0.0 of a run that ends at 100.0).
class CoupledPortsTest : public ::testing::Test {
protected:
    void TearDown() override;
    static int32_t teardown(int32_t port);
    static int32_t read(int32_t port, std::vector<double>& values, int32_t count);
    HostLines host;
    CoupledPorts ports{&host};
};

// A helper thread of a test that is joined whatever happens, also when a
// failed assertion leaves the test early; its blocking steps are bounded by
// the CoupledPorts deadline, so the join is too.
class JoinedThread {
public:
    template <class Routine>
    explicit JoinedThread(Routine routine) : thread_(routine) {}
    ~JoinedThread() { join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The bit pattern of a double, for bit-for-bit comparisons. On 32-bit x86 a
// double passed or returned by value goes through the x87 unit, which turns
// a signalling NaN into a quiet one: bitsAt reads the bits in place.
uint64_t bitsOf(double value);
uint64_t bitsAt(const double* place);
double doubleOfBits(uint64_t bits);

// The closing message and the run-count message as the wire carries them.
std::vector<double> closingMessage(void);
std::vector<double> runCountMessage(double count);

// The line for a port whose stream ended without the peer's closing
// message. Ports set up here have no map entry: their remote computer is
// "the other computer".
std::string endWithoutClosingLine(int32_t port, const std::string& remote = "the other computer");

// Reads a whole text file; "" when it cannot be opened (*found false).
std::string readTextFile(const char* name, bool* found = nullptr);
