// A peer case written with plain POSIX sockets, for the fault tests: it
// plays the other end of every port byte by byte (handshake, initial values,
// one array per port and step, the closing message) and then does to the
// connections what a failing case would do. The library's case
// (fault_case) runs against it with program source 2, so this end listens.
//
//   fault_peer --ports P1,P2 --counts C1,C2 --fault reset|halfclose|pause --at STEP [--steps N]
//
//   reset      before step STEP: every connection closed with SO_LINGER 0,
//              which sends a reset instead of the end of the stream; STEP -1
//              resets once the library's initial values are in, before this
//              end's are sent (so that the library's receive of them fails)
//   halfclose  before step STEP: the send side of every connection shut
//              down; the arrays the library's case still sends are then
//              received and checked up to its closing message and the end
//   pause      before step STEP: nothing sent for 11 seconds, then the
//              steps go on to N, and every port is closed as the
//              library's shutdown does it (closing message, half-close,
//              drain)
//
// "LISTENING" once every port listens; "FAULT at=US" (microseconds since
// 1970) when the fault happens. Values are the ones fault_case builds; the
// library's case is role A, this one role B. The last line is "PASS peer"
// or "FAIL peer"; exit status 0 when all held.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fault_values.h"

namespace {

bool failed = false;

void fail(const std::string& what) {
    failed = true;
    printf("FAIL peer: %s\n", what.c_str());
    fflush(stdout);
}

long long nowUs(void) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const uint64_t kClosingBits = 0xC0F86A0000000000ull;  // -100000.0

bool sendAll(int fd, const void* bytes, size_t len) {
    const char* p = static_cast<const char*>(bytes);
    while (len > 0) {
        ssize_t r = send(fd, p, len, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

// Exactly len bytes; fewer when the stream ended.
size_t receiveAll(int fd, void* bytes, size_t len) {
    char* p = static_cast<char*>(bytes);
    size_t got = 0;
    while (got < len) {
        ssize_t r = recv(fd, p + got, len - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

std::vector<uint64_t> stepBits(char from, int32_t port, int32_t step, int32_t count) {
    std::vector<uint64_t> bits(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) bits[static_cast<size_t>(k)] = valueBits(from, port, step, k);
    return bits;
}

struct Port {
    int32_t number;
    int32_t count;
    int listener = -1;
    int fd = -1;
};

// Receives the library's array of a step and checks it.
bool receiveStep(Port& p, int32_t step, int32_t count) {
    std::vector<uint64_t> got(static_cast<size_t>(count));
    size_t n = receiveAll(p.fd, got.data(), got.size() * 8);
    if (n != got.size() * 8) {
        fail("port " + std::to_string(p.number) + " step " + std::to_string(step) + ": " + std::to_string(n) + " of " +
             std::to_string(got.size() * 8) + " bytes");
        return false;
    }
    if (got != stepBits('A', p.number, step, count)) {
        fail("port " + std::to_string(p.number) + " step " + std::to_string(step) + ": values differ from what A sent");
        return false;
    }
    return true;
}

// After this end stopped sending: the library's arrays from step `from` on,
// then its closing message, then the end of the stream.
void receiveToTheEnd(Port& p, int32_t from) {
    std::vector<uint64_t> stream;
    uint64_t chunk[512];
    for (;;) {
        ssize_t r = recv(p.fd, chunk, sizeof chunk, 0);
        if (r < 0) {
            fail("port " + std::to_string(p.number) + ": receive failed before the end of the stream");
            return;
        }
        if (r == 0) break;
        if (r % 8 != 0) {
            // Keep whole values only; the rest comes with the next receive.
            size_t whole = static_cast<size_t>(r) / 8;
            stream.insert(stream.end(), chunk, chunk + whole);
            size_t rest = static_cast<size_t>(r) % 8;
            char tail[8];
            memcpy(tail, reinterpret_cast<char*>(chunk) + whole * 8, rest);
            if (receiveAll(p.fd, tail + rest, 8 - rest) != 8 - rest) {
                fail("port " + std::to_string(p.number) + ": the stream ended inside a value");
                return;
            }
            uint64_t v;
            memcpy(&v, tail, 8);
            stream.push_back(v);
            continue;
        }
        stream.insert(stream.end(), chunk, chunk + r / 8);
    }
    size_t at = 0;
    int32_t step = from;
    while (stream.size() - at > 10) {
        std::vector<uint64_t> want = stepBits('A', p.number, step, p.count);
        if (stream.size() - at < want.size() ||
            !std::equal(want.begin(), want.end(), stream.begin() + static_cast<long>(at))) {
            fail("port " + std::to_string(p.number) + ": after the fault, the array of step " + std::to_string(step) +
                 " is not what A sent");
            return;
        }
        at += want.size();
        ++step;
    }
    bool closing = stream.size() - at == 10;
    for (size_t i = at; closing && i < stream.size(); ++i) closing = stream[i] == kClosingBits;
    if (!closing) {
        fail("port " + std::to_string(p.number) + ": the stream does not end with the closing message");
        return;
    }
    printf("port %d: arrays of steps %d to %d, then the closing message and the end\n", p.number, from, step - 1);
}

void usage(void) {
    fprintf(stderr,
            "usage: fault_peer --ports P1,P2 --counts C1,C2 --fault reset|halfclose|pause --at STEP [--steps N]\n");
    exit(2);
}

std::vector<int32_t> parseList(const char* text) {
    std::vector<int32_t> list;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p || (*end != ',' && *end != '\0')) usage();
        list.push_back(static_cast<int32_t>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> portNumbers, counts;
    std::string fault;
    int32_t at = -1;
    int32_t steps = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--ports") {
            portNumbers = parseList(value);
        } else if (arg == "--counts") {
            counts = parseList(value);
        } else if (arg == "--fault") {
            fault = value;
        } else if (arg == "--at") {
            at = atoi(value);
        } else if (arg == "--steps") {
            steps = atoi(value);
        } else {
            usage();
        }
    }
    if (argc % 2 != 1 || portNumbers.empty() || counts.empty() || at < -1 || (at == -1 && fault != "reset") ||
        (fault != "reset" && fault != "halfclose" && fault != "pause") || (fault == "pause" && steps <= at))
        usage();
    setvbuf(stdout, nullptr, _IOLBF, 1 << 16);

    // The library connects to the first IPv4 address of the local host name.
    char hostName[256] = "";
    gethostname(hostName, sizeof hostName - 1);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
        fail(std::string("no IPv4 address for the host name ") + hostName);
        printf("FAIL peer\n");
        return 1;
    }
    in_addr address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);

    std::vector<Port> ports;
    for (size_t i = 0; i < portNumbers.size(); ++i) {
        Port p;
        p.number = portNumbers[i];
        p.count = counts[i % counts.size()];
        ports.push_back(p);
    }
    // The library opens its ports in ascending order.
    std::sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) { return a.number < b.number; });
    for (Port& p : ports) {
        p.listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p.number));
        a.sin_addr = address;
        if (bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(p.listener, 4) != 0) {
            fail("cannot listen on port " + std::to_string(p.number));
            printf("FAIL peer\n");
            return 1;
        }
    }
    printf("LISTENING\n");
    fflush(stdout);

    // Handshake: everything of this end first, then the library's 16 bytes.
    for (Port& p : ports) {
        p.fd = accept(p.listener, nullptr, nullptr);
        if (p.fd < 0) {
            fail("accept on port " + std::to_string(p.number));
            printf("FAIL peer\n");
            return 1;
        }
        int on = 1;
        setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        unsigned char out[16];
        double timeStep = 0.002;
        int32_t identity = 424242;
        int32_t source = 1;
        memcpy(out, &timeStep, 8);
        memcpy(out + 8, &identity, 4);
        memcpy(out + 12, &source, 4);
        unsigned char in[16];
        if (!sendAll(p.fd, out, 16) || receiveAll(p.fd, in, 16) != 16)
            fail("handshake on port " + std::to_string(p.number));
        double theirs;
        memcpy(&theirs, in, 8);
        if (theirs != 0.001) fail("the library's time step on port " + std::to_string(p.number));
    }
    // Initial values: at most 256 of them, as the library receives them.
    for (Port& p : ports) {
        if (at == -1) {
            int32_t n = p.count < 256 ? p.count : 256;
            if (!receiveStep(p, -1, n)) break;
            printf("FAULT at=%lld step=-1 reset\n", nowUs());
            fflush(stdout);
            linger hard = {1, 0};
            setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(p.fd);
            continue;
        }
        int32_t n = p.count < 256 ? p.count : 256;
        std::vector<uint64_t> mine = stepBits('B', p.number, -1, n);
        if (!sendAll(p.fd, mine.data(), mine.size() * 8)) fail("initial values to port " + std::to_string(p.number));
        if (!receiveStep(p, -1, n)) break;
    }

    for (int32_t step = 0; !failed && at != -1; ++step) {
        if (step == at) {
            printf("FAULT at=%lld step=%d %s\n", nowUs(), step, fault.c_str());
            fflush(stdout);
            if (fault == "reset") {
                for (Port& p : ports) {
                    linger hard = {1, 0};
                    setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    close(p.fd);
                }
                break;
            }
            if (fault == "halfclose") {
                for (Port& p : ports) shutdown(p.fd, SHUT_WR);
                for (Port& p : ports) receiveToTheEnd(p, step);
                for (Port& p : ports) close(p.fd);
                break;
            }
            sleep(11);
        }
        if (fault == "pause" && step == steps) {
            // The shutdown of a library case: closing message, half-close, drain.
            std::vector<uint64_t> closing(10, kClosingBits);
            for (Port& p : ports) sendAll(p.fd, closing.data(), closing.size() * 8);
            for (Port& p : ports) shutdown(p.fd, SHUT_WR);
            for (Port& p : ports) receiveToTheEnd(p, step);
            for (Port& p : ports) close(p.fd);
            break;
        }
        for (Port& p : ports) {
            std::vector<uint64_t> mine = stepBits('B', p.number, step, p.count);
            if (!sendAll(p.fd, mine.data(), mine.size() * 8))
                fail("step " + std::to_string(step) + " to port " + std::to_string(p.number));
        }
        for (Port& p : ports) {
            if (!receiveStep(p, step, p.count)) break;
        }
    }
    printf("%s peer\n", failed ? "FAIL" : "PASS");
    return failed ? 1 : 0;
}
