// A small host for the multi-process coupling tests: it loads the shared
// library as a simulation program would, plays one role of a scenario and
// checks everything it can see from its side. Two (or three) of these run at
// once, driven by tests/multiprocess/coupling_test.sh.
//
//   coupling_host --scenario NAME --role A|B|C [--ports P1,P2,...] [--steps N]
//                 [--map-file PATH] [--source N] [--peer-name NAME] [--sleep-ms N]
//
// --sleep-ms makes the case slow on purpose: it sleeps that long in every
// step of the ports scenario, before its writes, so that its peer waits.
//
// Every callback line is printed as "[msg] text" the moment it arrives. A
// failed check prints "FAIL ..." with the result code and the lines that the
// host saw during the call; the last line is "PASS role X" or "FAIL role X".
// Exit status 0 when every check held, 1 when one failed, 2 for bad usage.
//
// The per-step values are built from (sending role, port, step, index) by
// integer operations only, so each side knows bit for bit what its peer must
// have sent, on any platform and compiler.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelvaplus.h"

namespace {

// ------------------------------------------------------------ the host side --

char role = '?';
bool failed = false;
std::vector<std::string> linesOfCall;  // what the host saw since the last call began
std::vector<std::string> allLines;     // everything the host saw

std::string visible(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r') {
            out += "\\r";
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out += *p;
        }
    }
    return out;
}

void KELVA_CALL onMessage(int32_t kind, int32_t length, const char* text, int32_t length2) {
    std::string line(text);
    if (kind != 6 || length != length2 || static_cast<size_t>(length) != line.size()) {
        printf("FAIL %c: callback arguments (%d, %d, \"%s\", %d)\n", role, kind, length, visible(text).c_str(),
               length2);
        failed = true;
    }
    printf("[msg] %s\n", visible(text).c_str());
    fflush(stdout);
    linesOfCall.push_back(line);
    allLines.push_back(line);
}

void phase(const char* what) {
    printf("[phase] %c: %s\n", role, what);
    fflush(stdout);
}

// Starts the record of a call's lines.
void beginCall(void) { linesOfCall.clear(); }

void printLinesOfCall(void) {
    printf("  the host saw %u line(s) during the call:\n", static_cast<unsigned>(linesOfCall.size()));
    for (const std::string& line : linesOfCall) printf("    \"%s\"\n", visible(line.c_str()).c_str());
}

bool check(bool ok, const std::string& what, long long result) {
    if (ok) return true;
    failed = true;
    printf("FAIL %c: %s (result %lld)\n", role, what.c_str(), result);
    printLinesOfCall();
    fflush(stdout);
    return false;
}

bool expectResult(long long result, long long expected, const std::string& what) {
    return check(result == expected, what + ": expected result " + std::to_string(expected), result);
}

bool sawLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line == text) return true;
    }
    return false;
}

int countLines(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

// ------------------------------------------------------------------ values --

uint64_t mix(uint64_t x) {
    // splitmix64: every input bit reaches every output bit.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A positive double from 1 to 2^64 with 52 random mantissa bits: never a NaN,
// never near the negative closing and run-count markers, and exact on the wire.
double valueOf(char from, int32_t port, int32_t step, int32_t index) {
    uint64_t key = (static_cast<uint64_t>(static_cast<uint8_t>(from)) << 56) ^
                   (static_cast<uint64_t>(static_cast<uint32_t>(port)) << 36) ^
                   (static_cast<uint64_t>(static_cast<uint32_t>(step)) << 12) ^ static_cast<uint64_t>(index);
    uint64_t h = mix(key);
    uint64_t bits = ((0x3FFull + (h >> 58)) << 52) | (h & 0xFFFFFFFFFFFFFull);
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

uint64_t bitsOf(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

void fill(std::vector<double>& values, char from, int32_t port, int32_t step) {
    for (size_t k = 0; k < values.size(); ++k) values[k] = valueOf(from, port, step, static_cast<int32_t>(k));
}

// Compares bit for bit; reports the first difference with the call's result.
bool sameValues(const std::vector<double>& got, char from, int32_t port, int32_t step, const std::string& what,
                long long result) {
    for (size_t k = 0; k < got.size(); ++k) {
        double want = valueOf(from, port, step, static_cast<int32_t>(k));
        if (bitsOf(got[k]) != bitsOf(want)) {
            char detail[200];
            snprintf(detail, sizeof detail, "%s: value %u of %u is %.17g (0x%016llx), %c sent %.17g (0x%016llx)",
                     what.c_str(), static_cast<unsigned>(k), static_cast<unsigned>(got.size()), got[k],
                     static_cast<unsigned long long>(bitsOf(got[k])), from, want,
                     static_cast<unsigned long long>(bitsOf(want)));
            return check(false, detail, result);
        }
    }
    return true;
}

// The time step each role announces in the handshake.
double timeStepOf(char who) {
    switch (who) {
        case 'A':
            return 0.001;
        case 'B':
            return 0.002;
        default:
            return 0.004;
    }
}

// --------------------------------------------------------------- the calls --

struct Options {
    std::string scenario;
    std::vector<int32_t> ports = {5001, 5002, 5003};
    int32_t steps = 1000;
    std::string mapFile;
    int32_t source = 1;
    std::string peerName;
    int32_t sleepMs = 0;
};
Options options;

void loadMap(const std::vector<int32_t>& ports) {
    beginCall();
    if (!options.mapFile.empty()) {
        int32_t r = kelva_plus_fileread(options.mapFile.c_str());
        expectResult(r, 0, "kelva_plus_fileread(" + options.mapFile + ")");
        return;
    }
    int32_t unused = 0;
    // B gives its lines in the opposite order: the launch opens ports in
    // ascending order whatever the order of the map, or the two cases would
    // wait on different ports, each for the other.
    std::vector<int32_t> order = ports;
    if (role == 'B') order.assign(ports.rbegin(), ports.rend());
    for (int32_t port : order) {
        beginCall();
        int32_t r = kelva_plus_loadip(&port, "localhost", "localhost", &unused, &unused);
        expectResult(r, 0, "kelva_plus_loadip(" + std::to_string(port) + ", localhost, localhost)");
    }
}

// Start-up of one port with values; checks the result, the peer's time step
// and, unless told to receive later, the peer's initial values.
void startWithValues(int32_t port, char peer, int32_t count, int32_t later, int32_t run) {
    std::vector<double> data(static_cast<size_t>(count));
    fill(data, role, port, -run);
    double ownStep = timeStepOf(role);
    double peerStep = -1.0;
    int32_t spare = 0;
    beginCall();
    int32_t r = kelva_com_init_c(&port, &later, &options.source, &ownStep, &peerStep, &spare, data.data(), &count);
    std::string what = "kelva_com_init_c(port " + std::to_string(port) + ", receive-later " + std::to_string(later) +
                       ", count " + std::to_string(count) + ")";
    if (!expectResult(r, 0, what)) return;
    check(peerStep == timeStepOf(peer), what + ": peer time step " + std::to_string(peerStep), r);
    if (later == 0) {
        sameValues(data, peer, port, -run, what + ": initial values received", r);
    } else {
        // Nothing was received: the area still holds what this side sent.
        sameValues(data, role, port, -run, what + ": data untouched with receive-later", r);
    }
}

void fetchValues(int32_t port, char peer, int32_t count, int32_t run, const std::string& how) {
    std::vector<double> data(static_cast<size_t>(count), 0.0);
    double peerStep = -1.0;
    beginCall();
    int32_t r = kelva_com_getdata_c(&port, &peerStep, data.data(), &count);
    std::string what =
        "kelva_com_getdata_c(port " + std::to_string(port) + ", count " + std::to_string(count) + ") " + how;
    if (!expectResult(r, 0, what)) return;
    check(peerStep == timeStepOf(peer), what + ": peer time step " + std::to_string(peerStep), r);
    sameValues(data, peer, port, -run, what, r);
}

void writeValues(int32_t port, int32_t count, int32_t step) {
    std::vector<double> values(static_cast<size_t>(count));
    fill(values, role, port, step);
    double delt = timeStepOf(role);
    beginCall();
    int32_t r = kelva_com_write_c(&port, values.data(), &count, &delt);
    expectResult(r, 1, "kelva_com_write_c(port " + std::to_string(port) + ", step " + std::to_string(step) + ")");
}

// Reads one step's array at a time that is never the end of the run.
bool readValues(int32_t port, char peer, int32_t count, int32_t step) {
    std::vector<double> values(static_cast<size_t>(count), 0.0);
    double time = step * timeStepOf(role);
    double endTime = 1.0e9;
    beginCall();
    int32_t r = kelva_com_read_c(&port, values.data(), &count, &time, &endTime);
    std::string what = "kelva_com_read_c(port " + std::to_string(port) + ", step " + std::to_string(step) + ")";
    if (!expectResult(r, count, what)) return false;
    return sameValues(values, peer, port, step, what, r);
}

int32_t teardown(int32_t port, int32_t expected) {
    beginCall();
    int32_t r = kelva_com_teardown_c(&port);
    expectResult(r, expected, "kelva_com_teardown_c(" + std::to_string(port) + ")");
    return r;
}

void verifyMappings(void) {
    beginCall();
    int32_t r = kelva_plus_verify_mappings_c();
    expectResult(r, 0, "kelva_plus_verify_mappings_c()");
    check(linesOfCall.empty(), "kelva_plus_verify_mappings_c() printed lines", r);
}

int32_t syncRunCount(int32_t value, int32_t expected) {
    int32_t v = value;
    beginCall();
    int32_t r = kelva_plus_sync_nrun_c(&v);
    std::string what = "kelva_plus_sync_nrun_c(" + std::to_string(value) + ")";
    expectResult(r, 0, what);
    check(v == expected, what + ": run count " + std::to_string(v) + ", expected " + std::to_string(expected), r);
    return v;
}

// Lines that no correct run prints. (A launch on one computer may race:
// both ends fail to connect, one listens, the other's listener finds the
// address taken and it connects on its next attempt. Those lines are fine.)
void checkNoTrouble(const std::vector<std::string>& lines, const std::string& when) {
    const char* troubles[] = {"ERROR",
                              "Error",
                              "error",
                              "Connection closed by peer.",
                              "Received ",
                              "WARNING",
                              "Refused a connection",
                              "Waiting for the case",
                              "ended without the closing message"};
    for (const std::string& line : lines) {
        for (const char* trouble : troubles) {
            if (line.find(trouble) != std::string::npos) {
                check(false, when + ": unexpected line \"" + visible(line.c_str()) + "\"", 0);
                break;
            }
        }
    }
}

void checkConnectedLines(const std::vector<std::string>& lines, const std::vector<int32_t>& ports) {
    if (options.peerName.empty()) return;
    for (int32_t port : ports) {
        std::string line = "Connection with " + options.peerName + " on port " + std::to_string(port) + " successful!";
        check(sawLine(lines, line), "missing line \"" + line + "\"", 0);
    }
}

// --------------------------------------------------------------- scenarios --

char peerOf(char who) { return who == 'A' ? 'B' : 'A'; }

// The count of a port's per-step arrays: one value, a few, and more than one
// receive of the reader thread can take (256).
int32_t countOfPort(size_t index) {
    static const int32_t counts[] = {1, 7, 300, 16, 3};
    return counts[index % (sizeof counts / sizeof counts[0])];
}

// Several ports, many steps, every value checked both ways.
void scenarioPorts(void) {
    char peer = peerOf(role);
    const std::vector<int32_t>& ports = options.ports;
    loadMap(ports);
    phase("start-up");
    size_t mark = allLines.size();
    for (int32_t port : ports) startWithValues(port, peer, 3, 0, 1);
    std::vector<std::string> launchLines(allLines.begin() + static_cast<long>(mark), allLines.end());
    check(sawLine(launchLines, "Finished launching connections..."), "the launch did not finish", 0);
    checkConnectedLines(launchLines, ports);
    verifyMappings();
    // Cached at the start-up: served again without traffic.
    fetchValues(ports[0], peer, 3, 1, "from the cache");
    {
        int32_t port = ports[0];
        beginCall();
        double t = kelva_com_gettime_c(&port);
        check(t == 0.0, "kelva_com_gettime_c(" + std::to_string(port) + ") is " + std::to_string(t), 0);
    }
    phase("steps");
    bool allRead = true;
    for (int32_t step = 0; step < options.steps && allRead; ++step) {
        if (options.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.sleepMs));
        for (size_t i = 0; i < ports.size(); ++i) writeValues(ports[i], countOfPort(i), step);
        for (size_t i = 0; i < ports.size() && allRead; ++i) allRead = readValues(ports[i], peer, countOfPort(i), step);
    }
    {
        // At the end time a read hands out zeros at once and takes nothing.
        int32_t port = ports[0];
        int32_t count = 4;
        double values[4] = {1.0, 2.0, 3.0, 4.0};
        double time = options.steps * timeStepOf(role);
        double endTime = time + 5e-7;
        beginCall();
        int32_t r = kelva_com_read_c(&port, values, &count, &time, &endTime);
        expectResult(r, 1, "kelva_com_read_c at the end time");
        check(values[0] == 0.0 && values[1] == 0.0 && values[2] == 0.0 && values[3] == 0.0,
              "kelva_com_read_c at the end time: values are not zeros", r);
    }
    phase("shutdown");
    for (size_t i = 0; i < ports.size(); ++i) {
        int32_t expected = i + 1 == ports.size() ? 0 : static_cast<int32_t>(i + 1);
        teardown(ports[i], expected);
    }
    checkNoTrouble(allLines, "the whole run");
}

// Receive-later with a fetch before the first read, and texts both ways.
void scenarioLaterText(void) {
    char peer = peerOf(role);
    const std::vector<int32_t>& ports = options.ports;  // values-later, text, text-later
    if (ports.size() != 3) {
        check(false, "later-text needs three ports", 0);
        return;
    }
    loadMap(ports);
    const std::string ownText = role == 'A' ? "hello" : "greetings from case B";
    const std::string peerText = role == 'A' ? "greetings from case B" : "hello";
    phase("start-up");
    startWithValues(ports[0], peer, 4, 1, 1);
    {
        // A text of five letters one way, a longer one the other way.
        int32_t port = ports[1];
        char area[12000];
        memset(area, 'x', sizeof area);
        memcpy(area, ownText.data(), ownText.size());
        int32_t count = -static_cast<int32_t>(ownText.size());
        int32_t later = 0;
        double ownStep = timeStepOf(role);
        double peerStep = -1.0;
        int32_t spare = 0;
        beginCall();
        int32_t r = kelva_com_init_c(&port, &later, &options.source, &ownStep, &peerStep, &spare, area, &count);
        std::string what =
            "kelva_com_init_c(port " + std::to_string(port) + ", text of " + std::to_string(ownText.size()) + " bytes)";
        if (expectResult(r, 0, what)) {
            check(peerStep == timeStepOf(peer), what + ": peer time step", r);
            check(memcmp(area, peerText.c_str(), peerText.size() + 1) == 0,
                  what + ": received \"" + std::string(area, strnlen(area, 60)) + "\", expected \"" + peerText +
                      "\" with its terminating zero",
                  r);
        }
    }
    {
        // An empty text (count 0) from A, a text from B; both left on the socket.
        int32_t port = ports[2];
        std::string text = role == 'A' ? "" : "late text";
        char area[64];
        memset(area, 'y', sizeof area);
        memcpy(area, text.data(), text.size());
        int32_t count = -static_cast<int32_t>(text.size());
        int32_t later = 1;
        double ownStep = timeStepOf(role);
        double peerStep = -1.0;
        int32_t spare = 0;
        beginCall();
        int32_t r = kelva_com_init_c(&port, &later, &options.source, &ownStep, &peerStep, &spare, area, &count);
        std::string what = "kelva_com_init_c(port " + std::to_string(port) + ", text, receive-later)";
        if (expectResult(r, 0, what)) check(peerStep == timeStepOf(peer), what + ": peer time step", r);
    }
    verifyMappings();
    phase("fetch");
    fetchValues(ports[0], peer, 4, 1, "from the socket");
    fetchValues(ports[0], peer, 4, 1, "again, from the cache");
    for (int pass = 0; pass < 2; ++pass) {
        int32_t port = ports[2];
        char area[12000];
        memset(area, 'z', sizeof area);
        double peerStep = -1.0;
        int32_t count = 0;
        beginCall();
        int32_t r = kelva_com_getdata_c(&port, &peerStep, area, &count);
        std::string expected = role == 'A' ? "late text" : "";
        std::string what = std::string("kelva_com_getdata_c(port ") + std::to_string(port) + ", text) " +
                           (pass == 0 ? "from the socket" : "from the cache");
        if (expectResult(r, 0, what)) {
            check(peerStep == timeStepOf(peer), what + ": peer time step", r);
            check(memcmp(area, expected.c_str(), expected.size() + 1) == 0,
                  what + ": received \"" + std::string(area, strnlen(area, 60)) + "\", expected \"" + expected + "\"",
                  r);
        }
    }
    phase("steps");
    // The streams behind the initial values stay aligned: per-step arrays on
    // all three ports, every value checked.
    bool allRead = true;
    for (int32_t step = 0; step < options.steps && allRead; ++step) {
        for (size_t i = 0; i < ports.size(); ++i) writeValues(ports[i], countOfPort(i), step);
        for (size_t i = 0; i < ports.size() && allRead; ++i) allRead = readValues(ports[i], peer, countOfPort(i), step);
    }
    phase("shutdown");
    teardown(ports[0], 1);
    teardown(ports[1], 2);
    teardown(ports[2], 0);
    checkNoTrouble(allLines, "the whole run");
}

// Three cases in a line, A - B - C: run counts announced at one end reach the
// other, and never go down.
void scenarioRunCount(void) {
    if (options.ports.size() != 2) {
        check(false, "run-count needs two ports: A-B and B-C", 0);
        return;
    }
    int32_t ab = options.ports[0];
    int32_t bc = options.ports[1];
    std::vector<int32_t> mine;
    if (role == 'A') mine = {ab};
    if (role == 'B') mine = {ab, bc};
    if (role == 'C') mine = {bc};
    loadMap(mine);
    phase("start-up");
    if (role == 'A') startWithValues(ab, 'B', 1, 0, 1);
    if (role == 'B') {
        startWithValues(ab, 'A', 1, 0, 1);
        // The peer of the second port is C: its own exchange.
        startWithValues(bc, 'C', 1, 0, 1);
    }
    if (role == 'C') startWithValues(bc, 'B', 1, 0, 1);
    verifyMappings();
    phase("rounds");
    // Each case sends one value per round; the value that a case reads was
    // sent after whatever run-count message its peer sent before it, so by
    // then the reader thread has taken that message in.
    auto exchange = [&](int32_t round) {
        for (int32_t port : mine) writeValues(port, 1, round);
        if (role == 'A') readValues(ab, 'B', 1, round);
        if (role == 'B') {
            readValues(ab, 'A', 1, round);
            readValues(bc, 'C', 1, round);
        }
        if (role == 'C') readValues(bc, 'B', 1, round);
    };
    exchange(0);  // starts every reader thread
    // A announces 3; B learns it from A and passes it on; C learns it from B.
    if (role == 'A') {
        syncRunCount(3, 3);
        writeValues(ab, 1, 1);
        readValues(ab, 'B', 1, 1);
    }
    if (role == 'B') {
        readValues(ab, 'A', 1, 1);
        syncRunCount(1, 3);
        syncRunCount(3, 3);  // the same count again: nothing to announce
        writeValues(ab, 1, 1);
        writeValues(bc, 1, 1);
        readValues(bc, 'C', 1, 1);
    }
    if (role == 'C') {
        readValues(bc, 'B', 1, 1);
        syncRunCount(1, 3);
        writeValues(bc, 1, 1);
    }
    // Now C announces 5, and it travels back to A.
    if (role == 'C') {
        syncRunCount(5, 5);
        writeValues(bc, 1, 2);
        readValues(bc, 'B', 1, 2);
        syncRunCount(1, 5);
    }
    if (role == 'B') {
        readValues(bc, 'C', 1, 2);
        syncRunCount(3, 5);
        writeValues(ab, 1, 2);
        writeValues(bc, 1, 2);
        readValues(ab, 'A', 1, 2);
    }
    if (role == 'A') {
        readValues(ab, 'B', 1, 2);
        syncRunCount(3, 5);  // a lower count is raised to the largest seen
        syncRunCount(1, 5);  // and the largest is never lowered
        writeValues(ab, 1, 2);
    }
    exchange(3);  // the run-count messages never reached the data
    phase("shutdown");
    for (size_t i = 0; i < mine.size(); ++i) teardown(mine[i], i + 1 == mine.size() ? 0 : static_cast<int32_t>(i + 1));
    checkNoTrouble(allLines, "the whole run");
}

// Shutdown counts, a refused start-up that still counts, extra bytes of a
// port never read, and a read that finds the port closed.
void scenarioShutdown(void) {
    char peer = peerOf(role);
    const std::vector<int32_t>& ports = options.ports;
    if (ports.size() != 3) {
        check(false, "shutdown needs three ports", 0);
        return;
    }
    const int32_t steps = options.steps;
    const int32_t count = 4;
    // The third port, which A never reads, carries more than one drain
    // receive can take (12000 bytes), so its extra bytes come in several lines.
    const int32_t unreadCount = 500;
    auto countOf = [&](size_t i) { return i == 2 ? unreadCount : count; };
    loadMap(ports);
    phase("start-up");
    for (int32_t port : ports) startWithValues(port, peer, 2, 0, 1);
    const int32_t unmapped = 6000;
    if (role == 'A') {
        int32_t port = unmapped;
        int32_t later = 0;
        int32_t n = 2;
        double data[2] = {1.0, 2.0};
        double ownStep = timeStepOf(role);
        double peerStep = -1.0;
        int32_t spare = 0;
        beginCall();
        int32_t r = kelva_com_init_c(&port, &later, &options.source, &ownStep, &peerStep, &spare, data, &n);
        expectResult(r, -1, "kelva_com_init_c(unmapped port 6000)");
        check(linesOfCall.size() == 2 &&
                  linesOfCall[0] == "ERROR: Check Runtime Messages for Kelva Plus error details." &&
                  linesOfCall[1] ==
                      "*** ERROR in Kelva Plus: The port 6000 is used in a component but is not listed "
                      "in the Kelva Plus Computer/Socket Mapping.",
              "kelva_com_init_c(unmapped port 6000): the two lines of a refused claim", r);
    }
    verifyMappings();
    phase("steps");
    for (int32_t step = 0; step < steps; ++step) {
        for (size_t i = 0; i < ports.size(); ++i) writeValues(ports[i], countOf(i), step);
        // A never reads its third port: all of it is left to the shutdown.
        size_t reading = role == 'A' ? 2 : 3;
        for (size_t i = 0; i < reading; ++i) readValues(ports[i], peer, countOf(i), step);
    }
    phase("shutdown");
    if (role == 'A') {
        teardown(ports[0], 1);
        teardown(ports[1], 2);
        teardown(ports[2], 3);
        size_t mark = allLines.size();
        teardown(unmapped, 0);
        std::vector<std::string> last(allLines.begin() + static_cast<long>(mark), allLines.end());
        // What B sent on the unread port: its arrays and its closing message.
        long long expectedBytes = static_cast<long long>(steps) * unreadCount * 8 + 10 * 8;
        long long bytes = 0;
        for (const std::string& line : last) {
            int n = 0;
            int port = 0;
            char tail[64] = "";
            if (sscanf(line.c_str(), "Received %d extra bytes on port %d during %63[^\n]", &n, &port, tail) == 3) {
                check(port == ports[2] && strcmp(tail, "cleanup.") == 0 && n > 0 && n <= 12000,
                      "extra bytes line \"" + line + "\"", n);
                bytes += n;
            }
        }
        linesOfCall = last;
        check(bytes == expectedBytes,
              "extra bytes reported for port " + std::to_string(ports[2]) + ": " + std::to_string(bytes) +
                  ", expected " + std::to_string(expectedBytes),
              bytes);
        // The refused port got a record at its shutdown call but no connection.
        check(countLines(last, "Got an error on shutdown of send for id 3: Shutdown Sending : ") == 1,
              "one half-close error for the record of port 6000 (slot 3)", 0);
        check(countLines(last, "Got an error on shutdown") == 1, "half-close errors for connected ports", 0);
    } else {
        // A has sent its closing message on the first port: the next read
        // finds the port closed with nothing left.
        int32_t port = ports[0];
        int32_t n = count;
        double values[4] = {7.0, 7.0, 7.0, 7.0};
        double time = steps * timeStepOf(role);
        double endTime = 1.0e9;
        beginCall();
        int32_t r = kelva_com_read_c(&port, values, &n, &time, &endTime);
        expectResult(r, 0, "kelva_com_read_c after the peer's closing message");
        check(values[0] == 7.0 && values[3] == 7.0, "a read of a closed port changed the values", r);
        size_t mark = allLines.size();
        teardown(ports[0], 1);
        teardown(ports[1], 2);
        teardown(ports[2], 0);
        std::vector<std::string> last(allLines.begin() + static_cast<long>(mark), allLines.end());
        linesOfCall = last;
        check(countLines(last, "Received ") == 0, "extra bytes on ports that were read to the end", 0);
    }
}

// Two couplings, one after the other, in the same processes.
void scenarioRelaunch(void) {
    char peer = peerOf(role);
    const std::vector<int32_t>& ports = options.ports;
    loadMap(ports);
    std::vector<size_t> launchStart;
    for (int32_t run = 1; run <= 2; ++run) {
        phase(run == 1 ? "first coupling" : "second coupling");
        size_t mark = allLines.size();
        for (int32_t port : ports) startWithValues(port, peer, 2, 0, run);
        std::vector<std::string> launch(allLines.begin() + static_cast<long>(mark), allLines.end());
        linesOfCall = launch;
        check(sawLine(launch, "Finished launching connections..."), "coupling " + std::to_string(run) + " launched", 0);
        checkConnectedLines(launch, ports);
        check(countLines(launch, "Connection with ") == static_cast<int>(ports.size()),
              "coupling " + std::to_string(run) + ": one successful connection per port", 0);
        if (run == 1) {
            // The port claims are done for good: a later start-up is not refused.
            verifyMappings();
        } else {
            // The old roles: masters accept on their kept listeners, slaves
            // connect once. No identity value is chosen again, nothing is retried.
            check(countLines(launch, "localsessionid is ") == 0, "the second launch chose a new identity value", 0);
            check(countLines(launch, "Establishing connection with ") == static_cast<int>(ports.size()),
                  "the second launch tried a port more than once", 0);
            check(countLines(launch, "establish listener") == 0, "the second launch opened a listener", 0);
        }
        for (int32_t step = 0; step < options.steps; ++step) {
            int32_t tagged = run * 100000 + step;
            for (size_t i = 0; i < ports.size(); ++i) writeValues(ports[i], countOfPort(i), tagged);
            for (size_t i = 0; i < ports.size(); ++i) readValues(ports[i], peer, countOfPort(i), tagged);
        }
        for (size_t i = 0; i < ports.size(); ++i)
            teardown(ports[i], i + 1 == ports.size() ? 0 : static_cast<int32_t>(i + 1));
    }
    linesOfCall = allLines;
    check(countLines(allLines, "Finished launching connections...") == 2, "two launches", 0);
    checkNoTrouble(allLines, "the whole run");
}

void usage(void) {
    fprintf(stderr,
            "usage: coupling_host --scenario ports|later-text|run-count|shutdown|relaunch --role A|B|C\n"
            "                     [--ports P1,P2,...] [--steps N] [--map-file PATH] [--source N] [--peer-name NAME]\n"
            "                     [--sleep-ms N]\n");
    exit(2);
}

std::vector<int32_t> parsePorts(const char* text) {
    std::vector<int32_t> ports;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        long port = strtol(p, &end, 10);
        if (end == p || port < 1 || port > 65535) usage();
        ports.push_back(static_cast<int32_t>(port));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') usage();
    }
    if (ports.empty()) usage();
    return ports;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--scenario") {
            options.scenario = value;
        } else if (arg == "--role") {
            role = value[0];
        } else if (arg == "--ports") {
            options.ports = parsePorts(value);
        } else if (arg == "--steps") {
            options.steps = atoi(value);
        } else if (arg == "--map-file") {
            options.mapFile = value;
        } else if (arg == "--source") {
            options.source = atoi(value);
        } else if (arg == "--peer-name") {
            options.peerName = value;
        } else if (arg == "--sleep-ms") {
            options.sleepMs = atoi(value);
        } else {
            usage();
        }
    }
    if (role != 'A' && role != 'B' && role != 'C') usage();

    kelva_plus_write_callback(onMessage);
    if (options.scenario == "ports") {
        scenarioPorts();
    } else if (options.scenario == "later-text") {
        scenarioLaterText();
    } else if (options.scenario == "run-count") {
        scenarioRunCount();
    } else if (options.scenario == "shutdown") {
        scenarioShutdown();
    } else if (options.scenario == "relaunch") {
        scenarioRelaunch();
    } else {
        usage();
    }
    printf("%s role %c\n", failed ? "FAIL" : "PASS", role);
    fflush(stdout);
    return failed ? 1 : 0;
}
