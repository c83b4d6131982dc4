// Failing platform calls, one after the other, in a short coupling: launch,
// initial values, three steps, shutdown, with the library's end connecting
// (slave) or listening (master). A clean run counts the socket calls and
// allocations the library makes; then the k-th send, receive, accept,
// connect or allocation fails (with 10054, or null), once or from then on,
// for every k. Each run is a child process of its own, with a peer thread
// written with plain POSIX sockets (which the fault seam never sees) that
// sends its whole side at once and half-closes. Every run must go on
// correctly, or give the specified results with the specified lines, or end
// the process with status 1 a second after the lines that announce it; no
// run may crash, hang, or hand the host a value the peer did not send.
//
// A receive that fails once leaves its bytes in the socket. In the
// handshake the library reports it and goes on, as specified, and the
// later receives then read the stream shifted: after such a line the values
// are not compared (a real connection that fails a receive stays failed).
// A failed integer receive shifts the stream by four bytes, so no double the
// library takes lines up with one the peer sent, and the peer's closing
// message never shows as one.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaplus.h"
#include "platform/platform.h"
#include "support/coupled_ports.h"
#include "support/coupling_state.h"

namespace {

// ------------------------------------------------------------ the plan --

std::atomic<int32_t> planned{-1};  // the PlatformCall that fails; -1 none
std::atomic<int32_t> first{0};     // the number of the first failing call
std::atomic<bool> onward{false};   // every call from first on fails
std::atomic<int32_t> calls[kCallCount];

int32_t plannedFault(PlatformCall call) {
    int32_t n = ++calls[call];
    if (static_cast<int32_t>(call) != planned.load()) return 0;
    return n == first.load() || (onward.load() && n > first.load()) ? 10054 : 0;
}

const char* kCallNames[kCallCount] = {"send", "recv", "accept", "connect", "alloc"};

// ------------------------------------------------------------ the peer --

const double kPeerStep = 0.002;
double peerValue(int32_t step, int32_t i) { return 1000.0 * (step + 2) + i + 0.25; }  // step -1: initial values

in_addr hostAddress(void) {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found)
        a = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found) freeaddrinfo(found);
    return a;
}

// The peer's whole side: handshake, initial values, three steps, closing
// message. Then it half-closes and takes what comes until the end.
void playPeer(int fd) {
    std::vector<char> out(16);
    int32_t identity = 77, source = 1;
    memcpy(out.data(), &kPeerStep, 8);
    memcpy(out.data() + 8, &identity, 4);
    memcpy(out.data() + 12, &source, 4);
    for (int32_t step = -1; step < 3; ++step) {
        for (int32_t i = 0; i < 3; ++i) {
            double v = peerValue(step, i);
            out.insert(out.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8);
        }
    }
    for (int i = 0; i < 10; ++i) {
        double v = -100000.0;
        out.insert(out.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8);
    }
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char sink[4096];
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && recv(fd, sink, sizeof sink, 0) > 0) {}
}

// ------------------------------------------------------------- the host --

std::vector<std::string> lines;  // every line of the run, for the checks

void KELVA_CALL onLine(int32_t, int32_t, const char* text, int32_t) {
    lines.push_back(text);
    printf("LINE %s\n", text);
    fflush(stdout);
}

// The lines a run may show: the launch's own, and the specified report of
// every failure the plans can cause.
bool allowedLine(const std::string& line, int32_t port) {
    const std::string p = std::to_string(port);
    static const char* const patterns[] = {
        "localsessionid is -?[0-9]+",
        "Establishing connection with [^ ]+ on port {PORT}\\.\\.\\.",
        "Establishing connection with [^ ]+ on port {PORT}, attempt [2-9]\\.\\.\\.",
        "Connection with [^ ]+ on port {PORT} successful!",
        "Finished launching connections\\.\\.\\.",
        "-{67}",
        "establish listener : .+",
        "accepting connection : .+",
        "ERROR!! Failed to establish connection with [^ ]+ on port {PORT}\\. Please ensure the cases are running and the "
        "computer names and ports are set correctly\\.",
        "Error : receiveFloatMessage : Connection reset by peer",
        "Error : receiveInt : Connection reset by peer",
        "Error Sending Array with delt : 0\\.001",
        "Sending : Connection reset by peer",
        "An error occurred while reading from port {PORT} \\(Thread ID 0\\)! This may be caused by a case crashing, or cases "
        "having mis-matched run durations\\. Please check the thread error file for more information\\.",
        "Attempting a read on port {PORT} after the socket has shut down\\. Make sure the runs have the same end time!",
        "Got an error on shutdown of send for id 0: Shutdown Sending : .+",
        "Received [0-9]+ extra bytes on port {PORT} during cleanup\\.",
        "\\*{10}  ERROR - malloc in ReadThread  returned NULL!",
        "\\*\\* In KELVA_COM_INIT_Cpp, Error returned from receiveFloatArray for id: 0, port {PORT}",
        "In KELVA_COM_INIT_Cpp, Recieving : Connection reset by peer",
    };
    for (const char* pattern : patterns) {
        std::string text = pattern;
        for (size_t at; (at = text.find("{PORT}")) != std::string::npos;) text.replace(at, 6, p);
        if (std::regex_match(line, std::regex(text))) return true;
    }
    return false;
}

bool sawPrefix(const std::string& prefix) {
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

[[noreturn]] void failRun(const std::string& why) {
    printf("FAIL %s\n", why.c_str());
    fflush(stdout);
    _exit(2);
}

// The whole scenario in the child process; exits 0 when every check held.
[[noreturn]] void runScenario(bool master, int32_t port) {
    resetLibraryState();
    kelva_plus_write_callback(onLine);
    for (auto& c : calls) c = 0;
    platformSetFaultHook(plannedFault);

    in_addr address = hostAddress();
    int listener = -1;
    if (!master) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr = address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0)
            failRun("the peer cannot listen on port " + std::to_string(port));
    }
    std::thread peer([=] {
        int fd = -1;
        if (!master) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 20000) > 0) fd = accept(listener, nullptr, nullptr);
        } else {
            // Until the library listens.
            for (int attempt = 0; attempt < 2000 && fd < 0; ++attempt) {
                fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a;
                memset(&a, 0, sizeof a);
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr = address;
                if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    close(fd);
                    fd = -1;
                    usleep(10000);
                }
            }
        }
        if (fd >= 0) playPeer(fd);
    });
    peer.detach();

    int32_t unused = 0;
    int32_t p = port;
    if (kelva_plus_loadip(&p, "localhost", "localhost", &unused, &unused) != 0) failRun("kelva_plus_loadip");
    double data[3] = {-1.0, -2.0, -3.0};
    int32_t count = 3, later = 0, source = 1, spare = 0;
    double ownStep = 0.001, peerStep = -1.0;
    int32_t init = kelva_com_init_c(&p, &later, &source, &ownStep, &peerStep, &spare, data, &count);
    // A receive of the handshake that failed once shifts what follows.
    bool shifted = sawPrefix("Error : receive");
    // Shifted by half a double, the peer's closing message is no closing
    // message to the library: its stream ends without one. Whether the
    // library says so depends on which comes first, its reader meeting the
    // peer's half-close or its own shutdown of the port (an end after that
    // is a normal close). The reader parks while the host reads and takes
    // the socket back once the host has stayed away a moment (20 ms): on an
    // idle machine the teardown comes sooner and the end is met in the
    // shutdown, without the line; on a busy one the reader often meets the
    // end first, and the line comes, from the teardown, once. Both are right.
    bool closingHidden = sawPrefix("Error : receiveInt");
    if (init == 0) {
        double wantStep = sawPrefix("Error : receiveFloatMessage") ? 0.0 : kPeerStep;
        if (peerStep != wantStep) failRun("init: peer time step " + std::to_string(peerStep));
        for (int32_t i = 0; i < 3 && !shifted; ++i)
            if (data[i] != peerValue(-1, i))
                failRun("init: initial value " + std::to_string(i) + " the peer did not send");
    } else if (init == 3) {
        if (!sawPrefix("accepting connection : ")) failRun("init gave 3 without the accepting connection line");
    } else if (init == 10) {
        if (!sawPrefix("accepting connection : ")) failRun("init gave 10 without the line of the failed accept");
    } else {
        failRun("init gave " + std::to_string(init));
    }
    if (init == 0) {
        bool ended = false;
        for (int32_t step = 0; step < 3; ++step) {
            size_t mark = lines.size();
            double values[3] = {step + 0.5, step + 1.5, step + 2.5};
            double delt = 0.001;
            int32_t w = kelva_com_write_c(&p, values, &count, &delt);
            std::vector<std::string> of(lines.begin() + static_cast<long>(mark), lines.end());
            if (w == -1) {
                if (of.size() != 2 || of[0] != "Error Sending Array with delt : 0.001" ||
                    of[1] != "Sending : Connection reset by peer")
                    failRun("write gave -1 without its two lines");
            } else if (w != 1 || !of.empty()) {
                failRun("write gave " + std::to_string(w));
            }
            if (ended) continue;
            double got[3] = {7.0, 7.0, 7.0};
            double time = step * 0.001, endTime = 1e9;
            mark = lines.size();
            int32_t r = kelva_com_read_c(&p, got, &count, &time, &endTime);
            of.assign(lines.begin() + static_cast<long>(mark), lines.end());
            if (r == 3) {
                for (int32_t i = 0; i < 3 && !shifted; ++i)
                    if (got[i] != peerValue(step, i)) failRun("read: a value the peer did not send");
            } else if (r == -1) {
                if (of.empty() ||
                    !std::regex_match(of.back(), std::regex("An error occurred while reading from port .*")))
                    failRun("read gave -1 without its line");
                ended = true;
            } else if (r == 0 && shifted) {
                ended = true;  // the shifted stream hid the last array
            } else {
                failRun("read gave " + std::to_string(r));
            }
        }
    }
    int32_t t = kelva_com_teardown_c(&p);
    if (t != 0) failRun("teardown gave " + std::to_string(t));
    const std::regex endLine("The connection on port " + std::to_string(port) +
                             " ended without the closing message of the case on [^ ]+: that case may have stopped "
                             "abnormally\\.");
    int32_t endLines = 0;
    for (const std::string& l : lines) {
        if (closingHidden && std::regex_match(l, endLine) && ++endLines == 1) continue;
        if (!allowedLine(l, port)) failRun("unexpected line \"" + l + "\"");
    }
    printf("CALLS");
    for (int32_t c = 0; c < kCallCount; ++c) printf(" %s=%d", kCallNames[c], calls[c].load());
    printf("\nPASS\n");
    fflush(stdout);
    _exit(0);
}

// ------------------------------------------------------------ a run --

struct Outcome {
    int status = -1;                  // exit status, or 128 + signal, or -1 hung
    std::vector<std::string> output;  // the child's lines
    double lastLineToExit = 0.0;      // seconds from its last line to its end
    std::string errorFile;            // threaderrors_0.txt of the run
};

double now(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Outcome runChild(bool master, int32_t port, int32_t call, int32_t k, bool fromThenOn) {
    std::string dir = "torture_" + std::to_string(port);
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/threaderrors_0.txt").c_str());
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        if (chdir(dir.c_str()) != 0) _exit(3);
        planned = call;
        first = k;
        onward = fromThenOn;
        runScenario(master, port);
    }
    close(out[1]);
    Outcome o;
    std::string pending;
    double began = now(), lastLine = began;
    bool hung = false;
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready > 0) {
            char chunk[4096];
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            size_t at;
            while ((at = pending.find('\n')) != std::string::npos) {
                o.output.push_back(pending.substr(0, at));
                pending.erase(0, at + 1);
                lastLine = now();
            }
        }
        if (now() - began > 30.0) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    o.lastLineToExit = now() - lastLine;
    o.status = hung ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.errorFile = readTextFile((dir + "/threaderrors_0.txt").c_str());
    return o;
}

std::string describe(const Outcome& o) {
    std::string text = "status " + std::to_string(o.status) + ", output:";
    for (const std::string& l : o.output) text += "\n    " + l;
    if (!o.errorFile.empty()) text += "\n  threaderrors_0.txt: " + o.errorFile;
    return text;
}

// Status 1 is the library ending the process: only after the lines that
// announce it (or the line in the error file), a second later.
void expectDefined(const Outcome& o, const std::string& what) {
    SCOPED_TRACE(what);
    if (o.status == 0) {
        EXPECT_FALSE(o.output.empty() || o.output.back() != "PASS") << describe(o);
        return;
    }
    ASSERT_EQ(o.status, 1) << "neither a run to the end nor the specified end of the process: " << describe(o);
    std::vector<std::string> host;
    for (const std::string& l : o.output)
        if (l.compare(0, 5, "LINE ") == 0) host.push_back(l.substr(5));
    bool initEnd =
        host.size() >= 2 &&
        std::regex_match(
            host[host.size() - 2],
            std::regex("\\*\\* In KELVA_COM_INIT_Cpp, Error returned from receiveFloatArray for id: 0, port [0-9]+")) &&
        host.back() == "In KELVA_COM_INIT_Cpp, Recieving : Connection reset by peer";
    bool growthEnd = o.errorFile == "**********  ERROR - realloc in resizeBuffer returned NULL!\n";
    EXPECT_TRUE(initEnd || growthEnd) << "the process ended without its announcing lines: " << describe(o);
    EXPECT_GE(o.lastLineToExit, 0.9) << "the process ends a second after its lines: " << describe(o);
}

std::map<std::string, int32_t> callsOf(const Outcome& o) {
    std::map<std::string, int32_t> counted;
    for (const std::string& l : o.output) {
        if (l.compare(0, 6, "CALLS ") != 0) continue;
        for (int32_t c = 0; c < kCallCount; ++c) {
            std::smatch m;
            if (std::regex_search(l, m, std::regex(std::string(kCallNames[c]) + "=([0-9]+)")))
                counted[kCallNames[c]] = std::stoi(m[1]);
        }
    }
    return counted;
}

class Torture : public ::testing::TestWithParam<bool> {};

TEST_P(Torture, EveryFailingCallGivesADefinedEnd) {
    const bool master = GetParam();
    int32_t port = master ? 31000 : 32000;
    Outcome clean = runChild(master, port++, -1, 0, false);
    ASSERT_EQ(clean.status, 0) << "the clean run: " << describe(clean);
    std::map<std::string, int32_t> counted = callsOf(clean);
    ASSERT_EQ(counted.size(), static_cast<size_t>(kCallCount)) << describe(clean);
    int32_t runs = 0;
    for (int32_t call = 0; call < kCallCount; ++call) {
        // One past the last call too: a plan that never fires changes nothing.
        for (int32_t k = 1; k <= counted[kCallNames[call]] + 1; ++k) {
            for (bool fromThenOn : {false, true}) {
                std::string what = std::string(master ? "master" : "slave") + ": " + kCallNames[call] + " " +
                                   std::to_string(k) + (fromThenOn ? " and every later one" : " once") + " fails";
                Outcome o = runChild(master, port++, call, k, fromThenOn);
                expectDefined(o, what);
                ++runs;
            }
        }
    }
    printf("%d runs with failing calls after a clean run of", runs);
    for (const auto& c : counted) printf(" %s=%d", c.first.c_str(), c.second);
    printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Roles, Torture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Master" : "Slave"; });

}  // namespace
