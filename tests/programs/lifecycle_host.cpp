// A host that drives the library's life cycle the wrong way round before it
// drives it the right way: every export called before the start-up, after
// a failed start-up, between two start-ups and after a completed shutdown,
// then real couplings in the same process. Two of these run at once, driven
// by tests/multiprocess/lifecycle_test.sh.
//
//   lifecycle_host --role A|B --port P [--cycles N] [--count-resources]
//
// A has program source 2 (it only connects) and makes its first start-up
// while B is not there yet: nine attempts, then the start-up gives 3. It
// retries after B has started (B waits for the file A-failed in the working
// directory). Then both run N couplings of a few steps each.
//
// Each call of the misuse table prints one row
//   ROW phase | call | result | lines | ok
// and a failed check "FAIL ...". With --count-resources the open
// descriptors and threads (/proc/self/fd, /proc/self/task) are printed after
// every cycle and must not grow. The last line is "PASS role X" or
// "FAIL role X"; exit status 0 or 1 (2 for bad usage).
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelvaplus.h"

namespace {

char role = '?';
int32_t port = 0;
bool failed = false;
std::vector<std::string> callLines;

void KELVA_CALL onMessage(int32_t, int32_t, const char* text, int32_t) {
    std::string line;
    for (const char* p = text; *p != '\0'; ++p)
        line += *p == '\r' ? std::string("\\r") : *p == '\n' ? std::string("\\n") : std::string(1, *p);
    printf("[msg] %s\n", line.c_str());
    fflush(stdout);
    callLines.push_back(text);
}

void fail(const std::string& what) {
    failed = true;
    printf("FAIL %c: %s\n", role, what.c_str());
    for (const std::string& line : callLines) printf("    \"%s\"\n", line.c_str());
    fflush(stdout);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string notStarted(const char* call) {
    return std::string(call) + ": port " + std::to_string(port) +
           " is not coupled: the coupling is not started (call kelva_com_init_c first).";
}
std::string noConnection(const char* call) {
    return std::string(call) + ": port " + std::to_string(port) +
           " is not coupled: the start-up made no connection on it.";
}

// One row of the table: the call ran within its bound, gave its result and
// exactly the lines wanted (a line ending in "*" matches by its beginning).
void row(const char* phase, const std::string& call, double result, double wanted,
         const std::vector<std::string>& lines, double began, double boundSeconds) {
    double took = now() - began;
    bool anyLines = lines.size() == 1 && lines[0] == "**";
    bool ok = result == wanted && took <= boundSeconds && (anyLines || callLines.size() == lines.size());
    for (size_t i = 0; ok && !anyLines && i < lines.size(); ++i) {
        const std::string& want = lines[i];
        if (!want.empty() && want.back() == '*') {
            ok = callLines[i].compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
        } else {
            ok = callLines[i] == want;
        }
    }
    printf("ROW %-22s | %-34s | %8g | %zu line(s) | %.1f s | %s\n", phase, call.c_str(), result, callLines.size(), took,
           ok ? "ok" : "WRONG");
    fflush(stdout);
    if (!ok)
        fail(std::string(phase) + ": " + call + " gave " + std::to_string(result) + " (wanted " +
             std::to_string(wanted) + ") in " + std::to_string(took) + " s with " + std::to_string(callLines.size()) +
             " line(s), wanted " + std::to_string(lines.size()));
}

// ------------------------------------------------------------- the calls --

int32_t initPort(int32_t source) {
    int32_t later = 0, spare = 0, count = 1;
    double own = role == 'A' ? 0.001 : 0.002, peer = -1.0;
    double data = role == 'A' ? 1.5 : 2.5;
    int32_t p = port;
    int32_t r = kelva_com_init_c(&p, &later, &source, &own, &peer, &spare, &data, &count);
    if (r == 0 && data != (role == 'A' ? 2.5 : 1.5)) fail("the peer's initial value is " + std::to_string(data));
    return r;
}

int32_t teardown(int32_t p) { return kelva_com_teardown_c(&p); }

// The by-port calls, the run-count call and the shutdown call that a host
// may make at the wrong time. noCoupling: no start-up has launched;
// otherwise the coupling is up but the port has no connection.
void byPortCalls(const char* phase, bool noCoupling) {
    double began;
    int32_t p = port, count = 2, zero = 0;
    double values[2] = {9.0, 9.0}, delt = 0.001, time = 0.0, endTime = 100.0, step = -1.0;
    static char area[12000];

    callLines.clear();
    began = now();
    double t = kelva_com_gettime_c(&p);
    row(phase, "kelva_com_gettime_c", t, 0.0,
        noCoupling ? std::vector<std::string>{notStarted("kelva_com_gettime_c")} : std::vector<std::string>{}, began,
        2);

    callLines.clear();
    began = now();
    int32_t r = kelva_com_write_c(&p, values, &count, &delt);
    row(phase, "kelva_com_write_c", r, -1,
        noCoupling ? std::vector<std::string>{notStarted("kelva_com_write_c")}
                   : std::vector<std::string>{"Error Sending Array with delt : 0.001", "Sending : *"},
        began, 2);

    callLines.clear();
    began = now();
    r = kelva_com_read_c(&p, values, &count, &time, &endTime);
    row(phase, "kelva_com_read_c", r, -1,
        {noCoupling ? notStarted("kelva_com_read_c") : noConnection("kelva_com_read_c")}, began, 2);

    callLines.clear();
    began = now();
    r = kelva_com_getdata_c(&p, &step, values, &count);
    row(phase, "kelva_com_getdata_c (values)", r, 4,
        {noCoupling ? notStarted("kelva_com_getdata_c") : noConnection("kelva_com_getdata_c")}, began, 2);

    callLines.clear();
    began = now();
    r = kelva_com_getdata_c(&p, &step, area, &zero);
    row(phase, "kelva_com_getdata_c (text)", r, 4,
        {noCoupling ? notStarted("kelva_com_getdata_c") : noConnection("kelva_com_getdata_c")}, began, 2);
    if (values[0] != 9.0 || step != -1.0) fail(std::string(phase) + ": a refused call wrote its output arguments");

    // A count above any seen so far: there is something to announce.
    static int32_t runCount = 10;
    int32_t v = ++runCount;
    callLines.clear();
    began = now();
    r = kelva_plus_sync_nrun_c(&v);
    if (noCoupling) {
        row(phase, "kelva_plus_sync_nrun_c", r, 0,
            {"kelva_plus_sync_nrun_c: the coupling is not started (call kelva_com_init_c first): the run count " +
             std::to_string(v) + " is kept and announced to no peer."},
            began, 2);
    } else {
        row(phase, "kelva_plus_sync_nrun_c", r, -1, {"Error Sending NRUN Synchronization message.", "Sending : *"},
            began, 2);
    }
    if (v != runCount) fail(std::string(phase) + ": the run count came back as " + std::to_string(v));
}

// The exports that concern no port, and the shutdown calls, outside a coupling.
void otherCalls(const char* phase) {
    double began, seconds = -1.0;
    int32_t one = 1, two = 2;
    callLines.clear();
    began = now();
    row(phase, "kelva_synchronize", kelva_synchronize(), 0, {}, began, 2);
    callLines.clear();
    began = now();
    int32_t r = cputime_spent(&one, &seconds);
    r += cputime_spent(&two, &seconds);
    row(phase, "cputime_spent (start, read)", r, 0, {}, began, 2);
    if (!(seconds >= 0.0)) fail(std::string(phase) + ": cputime_spent gave " + std::to_string(seconds));
    callLines.clear();
    began = now();
    r = write_cputime(&two);
    row(phase, "write_cputime", r, 0, {"Code under test took *"}, began, 2);
    callLines.clear();
    began = now();
    kelva_plus_write_callback(onMessage);
    kelva_plus_write_callback_(onMessage);
    row(phase, "kelva_plus_write_callback(_)", 0, 0, {}, began, 2);
    callLines.clear();
    began = now();
    r = kelva_plus_fileread("no_such_mapping_file.txt");
    row(phase, "kelva_plus_fileread (missing file)", r, 1, {}, began, 2);
    // Outside a coupling both forms of the shutdown find it down: 0, and
    // nothing counts. The single-port call comes last, so that a count it
    // left would show in the next coupling's shutdown, which must complete
    // at its one call.
    callLines.clear();
    began = now();
    r = teardown(-1);
    row(phase, "kelva_com_teardown_c (-1)", r, 0, {}, began, 2);
    callLines.clear();
    began = now();
    r = teardown(port);
    row(phase, "kelva_com_teardown_c (port)", r, 0, {}, began, 2);
}

// ----------------------------------------------------------- resources --

int32_t entriesOf(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) return -1;
    int32_t n = 0;
    while (struct dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

bool countResources = false;
int32_t firstFds = -1, firstThreads = -1;

void resourcesAfter(const std::string& what, bool first) {
    if (!countResources) return;
    // Reader threads end by themselves once the shutdown has closed their
    // ports; give a thread that is on its way out a moment.
    int32_t fds = entriesOf("/proc/self/fd"), threads = entriesOf("/proc/self/task");
    for (int tries = 0; tries < 50 && !first && (fds != firstFds || threads != firstThreads); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fds = entriesOf("/proc/self/fd");
        threads = entriesOf("/proc/self/task");
    }
    printf("RESOURCES %c after %s: %d descriptors, %d threads\n", role, what.c_str(), fds, threads);
    fflush(stdout);
    if (first) {
        firstFds = fds;
        firstThreads = threads;
    } else if (fds != firstFds || threads != firstThreads) {
        fail("after " + what + ": " + std::to_string(fds) + " descriptors and " + std::to_string(threads) +
             " threads; after the first cycle " + std::to_string(firstFds) + " and " + std::to_string(firstThreads));
    }
}

// ------------------------------------------------------------ couplings --

void steps(int32_t cycle) {
    for (int32_t step = 0; step < 5; ++step) {
        double out = cycle * 1000.0 + step + (role == 'A' ? 0.25 : 0.5), in = 0.0, delt = 0.001, time = step * 0.001,
               endTime = 100.0;
        int32_t p = port, one = 1;
        if (kelva_com_write_c(&p, &out, &one, &delt) != 1) fail("write in cycle " + std::to_string(cycle));
        int32_t r = kelva_com_read_c(&p, &in, &one, &time, &endTime);
        double want = cycle * 1000.0 + step + (role == 'A' ? 0.5 : 0.25);
        if (r != 1 || in != want)
            fail("read in cycle " + std::to_string(cycle) + ": " + std::to_string(r) + ", " + std::to_string(in));
    }
}

bool fileExists(const char* name) {
    FILE* file = fopen(name, "r");
    if (file != nullptr) fclose(file);
    return file != nullptr;
}

void run(int32_t cycles) {
    int32_t unused = 0;
    callLines.clear();
    if (kelva_plus_loadip(&port, "localhost", "localhost", &unused, &unused) != 0) fail("loadip");
    byPortCalls("before any start-up", true);
    otherCalls("before any start-up");
    callLines.clear();
    double began = now();
    int32_t r = kelva_plus_verify_mappings_c();
    row("before any start-up", "kelva_plus_verify_mappings_c", r, -1,
        {"ERROR: Check Runtime Messages for Kelva Plus error details.",
         "*** ERROR in Kelva Plus: These Kelva Plus port(s) *"},
        began, 2);

    if (role == 'A') {
        // The peer is not there: nine attempts a second apart, then 3.
        callLines.clear();
        began = now();
        r = initPort(2);
        row("failed start-up", "kelva_com_init_c (peer absent)", r, 3, {"**"}, began, 30);
        bool gaveUp = false;
        for (const std::string& line : callLines) gaveUp = gaveUp || line.compare(0, 7, "ERROR!!") == 0;
        if (!gaveUp) fail("the failed start-up did not say it gave up on the port");
        // The port is claimed: switch the claims off, or its next start-up
        // would be refused as a second claim.
        callLines.clear();
        began = now();
        r = kelva_plus_verify_mappings_c();
        row("after a failed start-up", "kelva_plus_verify_mappings_c", r, 0, {}, began, 2);
        byPortCalls("after a failed start-up", false);
        callLines.clear();
        began = now();
        r = teardown(port);
        row("after a failed start-up", "kelva_com_teardown_c (port)", r, 0,
            {"Got an error on shutdown of send for id *"}, began, 2);
        byPortCalls("between start-ups", true);
        otherCalls("between start-ups");
        FILE* marker = fopen("A-failed", "w");
        if (marker != nullptr) fclose(marker);
        // B is on its way: retry as a host would, a single connect each time.
        double deadline = now() + 120;
        for (;;) {
            callLines.clear();
            r = initPort(2);
            if (r == 0 || now() > deadline) break;
            if (r != 3) break;
            teardown(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (r != 0) fail("the start-up after B started gave " + std::to_string(r));
    } else {
        double deadline = now() + 120;
        while (!fileExists("A-failed") && now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        callLines.clear();
        r = initPort(1);
        if (r != 0) fail("the first start-up gave " + std::to_string(r));
    }
    callLines.clear();
    if (kelva_plus_verify_mappings_c() != 0) fail("verify after the start-up");
    steps(1);
    if (teardown(port) != 0) fail("shutdown of the first coupling");
    resourcesAfter("coupling 1", true);
    byPortCalls("after a completed shutdown", true);
    otherCalls("after a completed shutdown");
    for (int32_t cycle = 2; cycle <= cycles; ++cycle) {
        callLines.clear();
        r = initPort(role == 'A' ? 2 : 1);
        if (r != 0) fail("start-up of coupling " + std::to_string(cycle) + " gave " + std::to_string(r));
        steps(cycle);
        if (teardown(port) != 0) fail("shutdown of coupling " + std::to_string(cycle));
        byPortCalls("after a completed shutdown", true);
        resourcesAfter("coupling " + std::to_string(cycle), false);
    }
}

void usage(void) {
    fprintf(stderr, "usage: lifecycle_host --role A|B --port P [--cycles N] [--count-resources]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int32_t cycles = 3;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--count-resources") {
            countResources = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--role") {
            role = value[0];
        } else if (arg == "--port") {
            port = atoi(value);
        } else if (arg == "--cycles") {
            cycles = atoi(value);
        } else {
            usage();
        }
    }
    if ((role != 'A' && role != 'B') || port <= 0 || cycles < 2) usage();
    kelva_plus_write_callback(onMessage);
    run(cycles);
    printf("%s role %c\n", failed ? "FAIL" : "PASS", role);
    fflush(stdout);
    return failed ? 1 : 0;
}
