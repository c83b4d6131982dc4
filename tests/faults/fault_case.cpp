// One case of a coupling whose other case fails: it crashes (SIGKILL at a
// step), resets the connection, half-closes early or stops sending for a
// while. The case loads the shared library as a host would, exchanges one
// array per port and step, and checks every result, value and line it sees.
// tests/faults/peer_faults.sh runs many of these at once.
//
//   fault_case --role A|B --ports P1,P2 --counts C1,C2 [--source N]
//              [--steps N] [--die-at STEP:PLACE] [--peer-ends] [--pause-at STEP]
//
//   --steps N        steps to run; 0 (the default) without end, until the
//                    ports end (with --peer-ends) or the process is killed
//   --die-at S:W     end this process at step S, at place W: 0 before the
//                    writes, 1 between the first and the second port's
//                    write, 2 after the writes, 3 after the first port's
//                    read, 4 after the reads. "DYING at=US" (microseconds
//                    since 1970) comes first. Natively by SIGKILL; on
//                    Windows by TerminateProcess with exit code 137, as the
//                    system ends a crashed program (a SIGKILL from outside
//                    would end a Wine process without its wineserver
//                    noticing every socket of it).
//   --peer-ends      the other case will end: from some step on a port's
//                    reads give 0 (closed, the first with the line that
//                    the stream ended without the closing message) or -1
//                    (failed, with its line),
//                    its writes 1 or -1 (with their two lines); each port's
//                    first such read prints "END port=P step=S result=R
//                    at=US". After all ports ended, two more reads each,
//                    which must answer at once, then the shutdown.
//   --pause-at S     the other case stops sending before step S for more
//                    than ten seconds: the first port's read of step S
//                    warns once and then says "Connection restored.".
//                    S = -1: the same for the read of any one step (the
//                    network drops the first port's packets for a while).
//   --step-pause MS  sleep MS milliseconds at the start of every step
//   --hold-at S      at the start of step S print "HOLD at=US" and sleep
//                    two seconds, for the network to change meanwhile
//   --read-limit-ms MS  a read that got its values (a pause's aside) may take
//                    at most MS milliseconds; "LONGEST read_us=N" before the
//                    shutdown gives the longest such read
//
// The values of a step are built from (sending role, port, step, index) by
// integer operations only: every value read is checked bit for bit against
// what the other case sent. The last line is "PASS role X" or "FAIL role X";
// exit status 0 when every check held, 1 otherwise, 2 for bad usage.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelvaplus.h"

#include "end_abruptly.h"
#include "fault_values.h"

namespace {

char role = '?';
bool failed = false;
std::vector<std::string> linesOfCall;

void KELVA_CALL onMessage(int32_t kind, int32_t length, const char* text, int32_t length2) {
    std::string line(text);
    if (kind != 6 || length != length2 || static_cast<size_t>(length) != line.size()) {
        printf("FAIL %c: callback arguments (%d, %d, \"%s\", %d)\n", role, kind, length, text, length2);
        failed = true;
    }
    printf("[msg] %s\n", text);
    fflush(stdout);
    linesOfCall.push_back(line);
}

long long nowUs(void) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void fail(const std::string& what, long long result) {
    failed = true;
    printf("FAIL %c: %s (result %lld)\n", role, what.c_str(), result);
    printf("  the host saw %u line(s) during the call:\n", static_cast<unsigned>(linesOfCall.size()));
    for (const std::string& line : linesOfCall) printf("    \"%s\"\n", line.c_str());
    fflush(stdout);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The line for a port whose stream ended without the closing message; the
// remote computer is this computer's own name, which the map put for
// "localhost".
bool endWithoutClosing(const std::string& line, int32_t port) {
    return startsWith(line, "The connection on port " + std::to_string(port) +
                                " ended without the closing message of the case on ") &&
           endsWith(line, ": that case may have stopped abnormally.");
}

void fill(std::vector<double>& values, char from, int32_t port, int32_t step) {
    for (size_t k = 0; k < values.size(); ++k) {
        uint64_t bits = valueBits(from, port, step, static_cast<int32_t>(k));
        memcpy(&values[k], &bits, sizeof bits);
    }
}

bool sameValues(const std::vector<double>& got, char from, int32_t port, int32_t step, const std::string& what,
                long long result) {
    for (size_t k = 0; k < got.size(); ++k) {
        uint64_t bits;
        memcpy(&bits, &got[k], sizeof bits);
        uint64_t want = valueBits(from, port, step, static_cast<int32_t>(k));
        if (bits != want) {
            char detail[240];
            snprintf(detail, sizeof detail, "%s: value %u of %u is 0x%016llx, %c sent 0x%016llx", what.c_str(),
                     static_cast<unsigned>(k), static_cast<unsigned>(got.size()), static_cast<unsigned long long>(bits),
                     from, static_cast<unsigned long long>(want));
            fail(detail, result);
            return false;
        }
    }
    return true;
}

double timeStepOf(char who) { return who == 'A' ? 0.001 : 0.002; }

struct Options {
    std::vector<int32_t> ports;
    std::vector<int32_t> counts;
    int32_t source = 1;
    int32_t steps = 0;
    int32_t dieStep = -1;
    int32_t diePlace = 0;
    bool peerEnds = false;
    int32_t pauseStep = -2;  // -2 none; -1 any step
    int32_t stepPauseMs = 0;
    int32_t holdStep = -1;
    int32_t readLimitMs = 0;  // 0: none
};
int32_t pausesSeen = 0;
long long longestReadUs = 0;  // of the reads that got their values, pauses aside
Options options;

void dieHere(int32_t step, int32_t place) {
    if (step != options.dieStep || place != options.diePlace) return;
    printf("DYING at=%lld step=%d place=%d\n", nowUs(), step, place);
    fflush(stdout);
    endAbruptly();
}

std::vector<int32_t> parseList(const char* text, void (*usage)(void)) {
    std::vector<int32_t> list;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p) usage();
        list.push_back(static_cast<int32_t>(v));
        if (*end != ',' && *end != '\0') usage();
        p = *end == ',' ? end + 1 : end;
    }
    return list;
}

void usage(void) {
    fprintf(stderr,
            "usage: fault_case --role A|B --ports P1,P2 --counts C1,C2 [--source N] [--steps N]\n"
            "                  [--die-at STEP:PLACE] [--peer-ends] [--pause-at STEP] [--step-pause MS]\n"
            "                  [--hold-at STEP] [--read-limit-ms MS]\n");
    exit(2);
}

// What each port has come to.
enum PortState { kRunning, kClosed, kFailed };

struct Port {
    int32_t number;
    int32_t count;
    int32_t slot;  // the launch opens the ports in ascending order: slots 0, 1, ...
    PortState state = kRunning;
    bool writeFailed = false;
};

std::string readFailureLine(const Port& p) {
    return "An error occurred while reading from port " + std::to_string(p.number) + " (Thread ID " +
           std::to_string(p.slot) +
           ")! This may be caused by a case crashing, or cases having mis-matched run durations. Please check the "
           "thread error file for more information.";
}

std::string shutDownLine(const Port& p) {
    return "Attempting a read on port " + std::to_string(p.number) +
           " after the socket has shut down. Make sure the runs have the same end time!";
}

// The lines of a read that gave -1: the failure report, perhaps after the
// line of a failure seen only under the buffer lock.
bool failedReadLines(const Port& p) {
    if (linesOfCall.size() == 1) return linesOfCall[0] == readFailureLine(p);
    return linesOfCall.size() == 2 && linesOfCall[0] == shutDownLine(p) && linesOfCall[1] == readFailureLine(p);
}

void writeStep(Port& p, int32_t step) {
    std::vector<double> values(static_cast<size_t>(p.count));
    fill(values, role, p.number, step);
    double delt = timeStepOf(role);
    linesOfCall.clear();
    int32_t port = p.number;
    int32_t count = p.count;
    int32_t r = kelva_com_write_c(&port, values.data(), &count, &delt);
    std::string what = "kelva_com_write_c(port " + std::to_string(port) + ", step " + std::to_string(step) + ")";
    if (r == 1) {
        if (!linesOfCall.empty()) fail(what + ": lines for a write that went out", r);
        return;
    }
    if (r == -1 && options.peerEnds) {
        // The two lines of a failed send, the cause in the second.
        char first[64];
        snprintf(first, sizeof first, "Error Sending Array with delt : %g", delt);
        if (linesOfCall.size() != 2 || linesOfCall[0] != first || !startsWith(linesOfCall[1], "Sending : "))
            fail(what + ": a failed send without its two lines", r);
        p.writeFailed = true;
        return;
    }
    fail(what + ": expected 1", r);
}

// Reads one step's array; returns false once the port has ended.
void readStep(Port& p, int32_t step) {
    std::vector<double> values(static_cast<size_t>(p.count), -1.0);
    double time = step * timeStepOf(role);
    double endTime = 1.0e9;
    int32_t port = p.number;
    int32_t count = p.count;
    linesOfCall.clear();
    long long began = nowUs();
    int32_t r = kelva_com_read_c(&port, values.data(), &count, &time, &endTime);
    long long ended = nowUs();
    std::string what = "kelva_com_read_c(port " + std::to_string(port) + ", step " + std::to_string(step) + ")";
    if (r == count) {
        sameValues(values, role == 'A' ? 'B' : 'A', port, step, what, r);
        bool anyPause = options.pauseStep == -1 && p.slot == 0 && pausesSeen == 0 && !linesOfCall.empty();
        bool pause = (step == options.pauseStep && p.slot == 0) || anyPause;
        if (pause) {
            ++pausesSeen;
            const std::string warning =
                "WARNING: Kelva Plus has been unable to communicate with another process on port " +
                std::to_string(port) + " for over 10 seconds.";
            if (linesOfCall.size() != 2 || !startsWith(linesOfCall[0], warning) ||
                linesOfCall[1] != "Connection restored.")
                fail(what + ": a read that waited more than ten seconds: one warning, then \"Connection restored.\"",
                     r);
            if (ended - began < 10000000) fail(what + ": the pause of the other case was not seen", r);
            printf("PAUSE port=%d step=%d waited_us=%lld\n", port, step, ended - began);
        } else {
            if (!linesOfCall.empty()) fail(what + ": lines for a read that got its values", r);
            if (ended - began > longestReadUs) longestReadUs = ended - began;
            if (options.readLimitMs > 0 && ended - began > options.readLimitMs * 1000LL)
                fail(what + ": took " + std::to_string((ended - began) / 1000) + " ms, more than the limit of " +
                         std::to_string(options.readLimitMs) + " ms",
                     r);
        }
        return;
    }
    if (!options.peerEnds) {
        fail(what + ": expected " + std::to_string(count), r);
        p.state = kFailed;
        return;
    }
    // The other case has ended: the values already sent came first, now the
    // port answers 0 or -1, and it keeps doing so.
    if (r == 0) {
        // The other case ended without its closing message: the first read
        // that meets the end says so, once.
        if (linesOfCall.size() != 1 || !endWithoutClosing(linesOfCall[0], port))
            fail(what + ": the first read of a port that ended without the closing message tells it in one line", r);
        p.state = kClosed;
    } else if (r == -1) {
        if (!failedReadLines(p)) fail(what + ": a failed read without its line", r);
        p.state = kFailed;
    } else {
        fail(what + ": expected " + std::to_string(count) + ", 0 or -1", r);
        p.state = kFailed;
        return;
    }
    printf("END port=%d step=%d result=%d at=%lld waited_us=%lld\n", port, step, r, ended, ended - began);
    fflush(stdout);
    for (int again = 0; again < 2; ++again) {
        std::vector<double> untouched(static_cast<size_t>(p.count), 7.0);
        linesOfCall.clear();
        began = nowUs();
        int32_t r2 = kelva_com_read_c(&port, untouched.data(), &count, &time, &endTime);
        ended = nowUs();
        std::string again_what = what + ", again";
        if (r2 != r) fail(again_what + ": expected " + std::to_string(r) + " again", r2);
        if (r == 0 && !linesOfCall.empty()) fail(again_what + ": a closed port is told of once", r2);
        if (r == -1 && !failedReadLines(p)) fail(again_what + ": a failed read without its line", r2);
        if (ended - began > 1000000) fail(again_what + ": took " + std::to_string(ended - began) + " us", r2);
        for (double v : untouched) {
            if (v != 7.0) {
                fail(again_what + ": the values were changed", r2);
                break;
            }
        }
    }
}

// Reads the whole thread error file of a slot; "" (and *found false) when there is none.
std::string threadErrorFile(int32_t slot, bool* found) {
    std::string name = "threaderrors_" + std::to_string(slot) + ".txt";
    FILE* file = fopen(name.c_str(), "r");
    *found = file != nullptr;
    std::string text;
    if (file == nullptr) return text;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    fclose(file);
    return text;
}

void run(void) {
    std::vector<Port> ports;
    for (size_t i = 0; i < options.ports.size(); ++i) {
        Port p;
        p.number = options.ports[i];
        p.count = options.counts[i % options.counts.size()];
        p.slot = 0;
        ports.push_back(p);
    }
    for (Port& p : ports) {
        for (const Port& q : ports) p.slot += q.number < p.number ? 1 : 0;
    }
    int32_t unused = 0;
    for (Port& p : ports) {
        linesOfCall.clear();
        int32_t port = p.number;
        int32_t r = kelva_plus_loadip(&port, "localhost", "localhost", &unused, &unused);
        if (r != 0) fail("kelva_plus_loadip(" + std::to_string(port) + ")", r);
    }
    printf("[phase] %c: start-up\n", role);
    fflush(stdout);
    char peer = role == 'A' ? 'B' : 'A';
    for (Port& p : ports) {
        std::vector<double> data(static_cast<size_t>(p.count < 256 ? p.count : 256));
        int32_t count = static_cast<int32_t>(data.size());
        fill(data, role, p.number, -1);
        int32_t port = p.number;
        int32_t later = 0;
        double ownStep = timeStepOf(role);
        double peerStep = -1.0;
        int32_t spare = 0;
        linesOfCall.clear();
        int32_t r = kelva_com_init_c(&port, &later, &options.source, &ownStep, &peerStep, &spare, data.data(), &count);
        std::string what = "kelva_com_init_c(" + std::to_string(port) + ")";
        if (r != 0) {
            fail(what + ": expected 0", r);
            return;
        }
        if (peerStep != timeStepOf(peer)) fail(what + ": peer time step " + std::to_string(peerStep), r);
        sameValues(data, peer, port, -1, what + ": initial values", r);
    }
    linesOfCall.clear();
    int32_t verified = kelva_plus_verify_mappings_c();
    if (verified != 0) fail("kelva_plus_verify_mappings_c()", verified);
    printf("[phase] %c: steps\n", role);
    fflush(stdout);
    int32_t step = 0;
    for (;; ++step) {
        if (options.steps > 0 && step >= options.steps) break;
        bool anyRunning = false;
        for (const Port& p : ports) anyRunning = anyRunning || p.state == kRunning;
        if (!anyRunning || failed) break;
        if (options.stepPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.stepPauseMs));
        if (step == options.holdStep) {
            printf("HOLD at=%lld step=%d\n", nowUs(), step);
            fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        }
        dieHere(step, 0);
        for (size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].state == kRunning && !ports[i].writeFailed) writeStep(ports[i], step);
            if (i == 0) dieHere(step, 1);
        }
        dieHere(step, 2);
        for (size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].state == kRunning) readStep(ports[i], step);
            if (i == 0) dieHere(step, 3);
        }
        dieHere(step, 4);
    }
    if (options.pauseStep == -1 && pausesSeen != 1)
        fail("one read was to wait more than ten seconds; " + std::to_string(pausesSeen) + " did", 0);
    printf("LAST step=%d\n", step - 1);
    printf("LONGEST read_us=%lld\n", longestReadUs);
    printf("[phase] %c: shutdown\n", role);
    fflush(stdout);
    for (size_t i = 0; i < ports.size(); ++i) {
        linesOfCall.clear();
        int32_t port = ports[i].number;
        int32_t r = kelva_com_teardown_c(&port);
        int32_t expected = i + 1 == ports.size() ? 0 : static_cast<int32_t>(i + 1);
        std::string what = "kelva_com_teardown_c(" + std::to_string(port) + ")";
        if (r != expected) fail(what + ": expected " + std::to_string(expected), r);
        for (const std::string& line : linesOfCall) {
            // A port whose connection the other case reset may refuse the half-close.
            bool halfClose = options.peerEnds && startsWith(line, "Got an error on shutdown of send for id ") &&
                             line.find(": Shutdown Sending : ") != std::string::npos;
            if (!halfClose) fail(what + ": unexpected line \"" + line + "\"", r);
        }
    }
    for (const Port& p : ports) {
        bool found = false;
        std::string text = threadErrorFile(p.slot, &found);
        std::string first = "** In thread KELVA_COM_START_THREAD, Error returned from receiveFloatArray for id: " +
                            std::to_string(p.slot) + "\n";
        if (p.state == kFailed) {
            size_t split = text.find('\n');
            bool two = split != std::string::npos && text.compare(0, split + 1, first) == 0 &&
                       startsWith(text.substr(split + 1), "In KELVA_COM_START_THREAD, Recieving : ") &&
                       text.find('\n', split + 1) == text.size() - 1;
            if (!two) {
                linesOfCall = {text};
                fail("threaderrors_" + std::to_string(p.slot) + ".txt of a failed port: its two lines", 0);
            }
        } else if (found) {
            linesOfCall = {text};
            fail("threaderrors_" + std::to_string(p.slot) + ".txt exists for a port that did not fail", 0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--peer-ends") {
            options.peerEnds = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--role") {
            role = value[0];
        } else if (arg == "--ports") {
            options.ports = parseList(value, usage);
        } else if (arg == "--counts") {
            options.counts = parseList(value, usage);
        } else if (arg == "--source") {
            options.source = atoi(value);
        } else if (arg == "--steps") {
            options.steps = atoi(value);
        } else if (arg == "--die-at") {
            if (sscanf(value, "%d:%d", &options.dieStep, &options.diePlace) != 2) usage();
        } else if (arg == "--pause-at") {
            options.pauseStep = atoi(value);
        } else if (arg == "--hold-at") {
            options.holdStep = atoi(value);
        } else if (arg == "--read-limit-ms") {
            options.readLimitMs = atoi(value);
        } else if (arg == "--step-pause") {
            options.stepPauseMs = atoi(value);
        } else {
            usage();
        }
    }
    if ((role != 'A' && role != 'B') || options.ports.empty() || options.counts.empty()) usage();
    setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    kelva_plus_write_callback(onMessage);
    run();
    printf("%s role %c\n", failed ? "FAIL" : "PASS", role);
    fflush(stdout);
    return failed ? 1 : 0;
}
