// A host for the kelva-peer tests: it loads the shared library as a
// simulation program would, couples one port with whatever stands at its
// other end (kelva-peer, driven by tests/tools/kelva_peer_test.sh) and checks
// what comes back.
//
//   peer_host --port P --count C --steps N (--init V,V,... | --init-text T)
//             [--expect-init V,V,... | --expect-init-text T] [--expect-peer-step DT]
//             [--expect echo | --expect constant:V | --print-read FILE]
//             [--values pattern | simple] [--print-written FILE] [--read-first]
//             [--nrun STEP:SEND:EXPECT]... [--time-step DT] [--source N]
//
//   --expect echo        every array read equals the one written, bit for bit
//   --expect constant:V  every value read is V
//   --print-read FILE    the arrays read, one CSV row per step
//   --values pattern     what is written: mixed bits, with the odd values of
//                        step 3 (signed zero, subnormal, NaNs with payloads,
//                        infinity, the two marker values in mid-array);
//                        simple: step * 8 + index + 0.5
//   --print-written FILE the arrays written, one CSV row per step
//   --read-first         read each step's array before writing (default: write first)
//   --nrun S:V:E         before step S, kelva_plus_sync_nrun_c(V) must give E
//   --no-teardown        end the process after the steps without shutting down
//
// The shutdown must complete (kelva_com_teardown_c gives 0) without a line
// of trouble from the library. Every library line is printed as "[msg] text";
// a failed check prints "FAIL ..."; the last line is "PASS" or "FAIL".
// Exit status 0 when every check held, 1 when one failed, 2 for bad usage.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelvaplus.h"

namespace {

bool failed = false;
std::vector<std::string> allLines;

void KELVA_CALL onMessage(int32_t, int32_t, const char* text, int32_t) {
    printf("[msg] %s\n", text);
    fflush(stdout);
    allLines.push_back(text);
}

void fail(const std::string& what) {
    printf("FAIL %s\n", what.c_str());
    fflush(stdout);
    failed = true;
}

void usage(const char* why) {
    fprintf(stderr, "peer_host: %s\n", why);
    exit(2);
}

uint64_t bitsOf(const double* v) {
    uint64_t b;
    memcpy(&b, v, sizeof b);
    return b;
}

void setBits(double* v, uint64_t bits) { memcpy(v, &bits, sizeof bits); }

// The same text as kelva-peer's logs: "%.17g", or nan / inf / -inf.
std::string formatValue(const double* value) {
    uint64_t bits = bitsOf(value);
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        if ((bits & 0xFFFFFFFFFFFFFull) != 0) return "nan";
        return (bits >> 63) != 0 ? "-inf" : "inf";
    }
    char text[40];
    snprintf(text, sizeof text, "%.17g", *value);
    return text;
}

std::string row(const std::vector<double>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ",";
        text += formatValue(&values[i]);
    }
    return text;
}

std::vector<double> parseList(const char* text) {
    std::vector<double> values;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        double v = strtod(p, &end);
        if (end == p) usage("bad number list");
        values.push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool patternValues = true;

// What this host writes in a step.
void fillStep(std::vector<double>& values, int32_t step) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (!patternValues) {
            values[i] = step * 8.0 + static_cast<double>(i) + 0.5;
            continue;
        }
        // A positive double with 52 mixed mantissa bits, from 1 to 2^64.
        uint64_t h = mix((static_cast<uint64_t>(static_cast<uint32_t>(step)) << 20) ^ i);
        setBits(&values[i], ((0x3FFull + (h >> 58)) << 52) | (h & 0xFFFFFFFFFFFFFull));
    }
    if (patternValues && step == 3) {
        // Odd values, none at the end of the array: a marker value there
        // would wait in the reader's window for the next array.
        const uint64_t odd[] = {
            0x8000000000000000ull,  // -0.0
            0x0000000000000001ull,  // the smallest subnormal
            0x7FF80000DEADBEEFull,  // a quiet NaN with a payload
            0x7FF0000000000001ull,  // a signalling NaN
            0xFFF0000000000000ull,  // -inf
            0x7FEFFFFFFFFFFFFFull,  // the largest double
            0xC0F86A0000000000ull,  // -100000.0, the closing marker, alone
            0xC1086A0000000000ull,  // -200000.0, the run-count marker, alone
        };
        for (size_t k = 0; k < sizeof odd / sizeof odd[0] && k + 1 < values.size(); ++k) setBits(&values[k], odd[k]);
    }
}

struct RunCountCall {
    int32_t step;
    int32_t send;
    int32_t expect;
};

}  // namespace

int main(int argc, char** argv) {
    int32_t port = 0, count = 0, steps = 0, source = 1;
    double timeStep = 0.001;
    std::vector<double> init, expectInit;
    std::string initText, expectInitText, expect, printRead, printWritten;
    bool textInit = false, expectText = false, checkInit = false, readFirst = false, teardown = true;
    bool checkPeerStep = false;
    double expectPeerStep = 0.0;
    std::vector<RunCountCall> runCounts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--read-first" || arg == "--no-teardown") {
            if (arg == "--read-first") readFirst = true;
            if (arg == "--no-teardown") teardown = false;
            continue;
        }
        if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
        const char* v = argv[++i];
        if (arg == "--port") {
            port = atoi(v);
        } else if (arg == "--count") {
            count = atoi(v);
        } else if (arg == "--steps") {
            steps = atoi(v);
        } else if (arg == "--source") {
            source = atoi(v);
        } else if (arg == "--time-step") {
            timeStep = strtod(v, nullptr);
        } else if (arg == "--init") {
            init = parseList(v);
        } else if (arg == "--init-text") {
            initText = v;
            textInit = true;
        } else if (arg == "--expect-init") {
            expectInit = parseList(v);
            checkInit = true;
        } else if (arg == "--expect-init-text") {
            expectInitText = v;
            expectText = true;
            checkInit = true;
        } else if (arg == "--expect-peer-step") {
            expectPeerStep = strtod(v, nullptr);
            checkPeerStep = true;
        } else if (arg == "--expect") {
            expect = v;
        } else if (arg == "--print-read") {
            printRead = v;
        } else if (arg == "--print-written") {
            printWritten = v;
        } else if (arg == "--values") {
            patternValues = strcmp(v, "simple") != 0;
        } else if (arg == "--nrun") {
            RunCountCall call;
            if (sscanf(v, "%d:%d:%d", &call.step, &call.send, &call.expect) != 3)
                usage("--nrun needs STEP:SEND:EXPECT");
            runCounts.push_back(call);
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    if (port <= 0 || count <= 0 || (init.empty() && !textInit)) usage("--port, --count and --init are needed");
    double constant = 0.0;
    if (expect.compare(0, 9, "constant:") == 0) constant = strtod(expect.c_str() + 9, nullptr);
    FILE* readLog = printRead.empty() ? nullptr : fopen(printRead.c_str(), "w");
    FILE* writtenLog = printWritten.empty() ? nullptr : fopen(printWritten.c_str(), "w");

    kelva_plus_write_callback(onMessage);
    int32_t unused = 0;
    int32_t r = kelva_plus_loadip(&port, "localhost", "localhost", &unused, &unused);
    if (r != 0) fail("kelva_plus_loadip gave " + std::to_string(r));

    // Start-up: the initial values go both ways.
    int32_t later = 0, spare = 0;
    double peerStep = -1.0;
    if (textInit) {
        static char area[12000];
        memcpy(area, initText.data(), initText.size());
        int32_t n = -static_cast<int32_t>(initText.size());
        r = kelva_com_init_c(&port, &later, &source, &timeStep, &peerStep, &spare, area, &n);
        if (r != 0) fail("kelva_com_init_c gave " + std::to_string(r));
        if (expectText && strcmp(area, expectInitText.c_str()) != 0)
            fail("initial text \"" + std::string(area) + "\", expected \"" + expectInitText + "\"");
    } else {
        std::vector<double> data = init;
        int32_t n = static_cast<int32_t>(data.size());
        r = kelva_com_init_c(&port, &later, &source, &timeStep, &peerStep, &spare, data.data(), &n);
        if (r != 0) fail("kelva_com_init_c gave " + std::to_string(r));
        if (checkInit && !expectText) {
            bool same = data.size() == expectInit.size();
            for (size_t k = 0; same && k < data.size(); ++k) same = bitsOf(&data[k]) == bitsOf(&expectInit[k]);
            if (!same) fail("initial values " + row(data) + ", expected " + row(expectInit));
        }
    }
    if (checkPeerStep && peerStep != expectPeerStep)
        fail("peer time step " + formatValue(&peerStep) + ", expected " + formatValue(&expectPeerStep));
    r = kelva_plus_verify_mappings_c();
    if (r != 0) fail("kelva_plus_verify_mappings_c gave " + std::to_string(r));

    std::vector<double> written(static_cast<size_t>(count));
    std::vector<double> read(static_cast<size_t>(count));
    for (int32_t step = 0; step < steps && !failed; ++step) {
        for (const RunCountCall& call : runCounts) {
            if (call.step != step) continue;
            int32_t v = call.send;
            r = kelva_plus_sync_nrun_c(&v);
            if (r != 0 || v != call.expect)
                fail("before step " + std::to_string(step) + ": kelva_plus_sync_nrun_c(" + std::to_string(call.send) +
                     ") gave " + std::to_string(r) + " with run count " + std::to_string(v) + ", expected 0 with " +
                     std::to_string(call.expect));
        }
        fillStep(written, step);
        double delt = timeStep;
        double time = step * timeStep;
        double endTime = 1.0e9;
        for (int pass = 0; pass < 2; ++pass) {
            bool writing = (pass == 0) != readFirst;
            if (writing) {
                r = kelva_com_write_c(&port, written.data(), &count, &delt);
                if (r != 1) fail("step " + std::to_string(step) + ": kelva_com_write_c gave " + std::to_string(r));
                if (writtenLog != nullptr) fprintf(writtenLog, "%s\n", row(written).c_str());
            } else {
                for (double& x : read) x = 0.0;
                r = kelva_com_read_c(&port, read.data(), &count, &time, &endTime);
                if (r != count) {
                    fail("step " + std::to_string(step) + ": kelva_com_read_c gave " + std::to_string(r));
                    break;
                }
                if (readLog != nullptr) fprintf(readLog, "%s\n", row(read).c_str());
            }
        }
        if (failed) break;
        for (size_t k = 0; k < read.size(); ++k) {
            uint64_t want = expect == "echo" ? bitsOf(&written[k]) : bitsOf(&constant);
            if ((expect == "echo" || !expect.compare(0, 9, "constant:")) && bitsOf(&read[k]) != want) {
                char detail[160];
                snprintf(detail, sizeof detail, "step %d: value %u is 0x%016llx, expected 0x%016llx", step,
                         static_cast<unsigned>(k), static_cast<unsigned long long>(bitsOf(&read[k])),
                         static_cast<unsigned long long>(want));
                fail(detail);
                break;
            }
        }
    }
    if (readLog != nullptr) fclose(readLog);
    if (writtenLog != nullptr) fclose(writtenLog);

    if (!teardown) {
        // The process ends with the connection open: the system closes it,
        // with no closing message.
        printf("%s\n", failed ? "FAIL" : "PASS");
        fflush(stdout);
        return failed ? 1 : 0;
    }
    r = kelva_com_teardown_c(&port);
    if (r != 0) fail("kelva_com_teardown_c gave " + std::to_string(r));
    for (const std::string& line : allLines) {
        if (line.find("rror") != std::string::npos || line.find("Received ") == 0 ||
            line.find("closed by peer") != std::string::npos || line.find("Waiting for") == 0)
            fail("the library said \"" + line + "\"");
    }
    printf("%s\n", failed ? "FAIL" : "PASS");
    fflush(stdout);
    return failed ? 1 : 0;
}
