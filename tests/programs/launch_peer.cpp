// A host for the launch tests: it loads the shared library as a simulation
// program would and makes the calls its arguments name, in order, printing
// every line the library sends and every result, so that a test script can
// compare what each end saw.
//
//   launch_peer COMMAND... where COMMAND is one of
//     loadip PORT NAME1 NAME2      kelva_plus_loadip
//     fileread PATH                kelva_plus_fileread
//     verify                       kelva_plus_verify_mappings_c
//     init PORT SOURCE STEP V,V..  kelva_com_init_c with the values (count = their number),
//                                  receive-later 0, own time step STEP, program source SOURCE
//     teardown PORT                kelva_com_teardown_c (PORT -1: the immediate form)
//     startat MICROSECONDS         waits, looking at the clock without sleeping, until the
//                                  system clock reads that many microseconds since 1970,
//                                  so that cases on several computers start together
//
// Output, one line each: "[msg] TEXT" for a library line (a carriage return
// or line feed inside it shown as \r or \n), and for the calls
//   loadip PORT NAME1 NAME2 = R
//   fileread PATH = R
//   verify = R
//   init PORT = R peer-time-step HEX values V V ...   (HEX: the 8 bytes of the double)
//   teardown PORT = R
//   startat MICROSECONDS = 0, or = late N when the moment had passed N microseconds ago
// then "done". Exit status 0, or 2 for bad arguments.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "kelvaplus.h"

namespace {

void KELVA_CALL printLine(int32_t kind, int32_t length, const char* text, int32_t length2) {
    std::string shown;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r') {
            shown += "\\r";
        } else if (*p == '\n') {
            shown += "\\n";
        } else {
            shown += *p;
        }
    }
    if (kind != 6 || length != length2 || static_cast<size_t>(length) != strlen(text))
        printf("bad callback arguments (%d, %d, %d)\n", kind, length, length2);
    printf("[msg] %s\n", shown.c_str());
    fflush(stdout);
}

std::string hexOf(const void* bytes, size_t count) {
    std::string text;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        char two[4];
        snprintf(two, sizeof two, "%s%02x", i > 0 ? " " : "", p[i]);
        text += two;
    }
    return text;
}

int usage(const char* why) {
    fprintf(stderr, "launch_peer: %s\n", why);
    return 2;
}

std::vector<double> valuesOf(const char* list) {
    std::vector<double> values;
    const char* p = list;
    while (*p != '\0') {
        char* end = nullptr;
        values.push_back(strtod(p, &end));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    kelva_plus_write_callback(printLine);
    int32_t unused = 0;
    for (int i = 1; i < argc;) {
        std::string command = argv[i];
        auto needs = [&](int n) { return i + n < argc; };
        if (command == "loadip" && needs(3)) {
            int32_t port = atoi(argv[i + 1]);
            int32_t r = kelva_plus_loadip(&port, argv[i + 2], argv[i + 3], &unused, &unused);
            printf("loadip %s %s %s = %d\n", argv[i + 1], argv[i + 2], argv[i + 3], r);
            i += 4;
        } else if (command == "fileread" && needs(1)) {
            int32_t r = kelva_plus_fileread(argv[i + 1]);
            printf("fileread %s = %d\n", argv[i + 1], r);
            i += 2;
        } else if (command == "verify") {
            printf("verify = %d\n", kelva_plus_verify_mappings_c());
            i += 1;
        } else if (command == "init" && needs(4)) {
            int32_t port = atoi(argv[i + 1]);
            int32_t source = atoi(argv[i + 2]);
            double ownTimeStep = strtod(argv[i + 3], nullptr);
            std::vector<double> data = valuesOf(argv[i + 4]);
            if (data.empty()) return usage("init needs at least one value");
            int32_t count = static_cast<int32_t>(data.size());
            int32_t later = 0, spare = 0;
            double peerTimeStep = 0.0;
            int32_t r =
                kelva_com_init_c(&port, &later, &source, &ownTimeStep, &peerTimeStep, &spare, data.data(), &count);
            std::string values;
            for (double v : data) {
                char one[32];
                snprintf(one, sizeof one, " %g", v);
                values += one;
            }
            printf("init %d = %d peer-time-step %s values%s\n", port, r, hexOf(&peerTimeStep, 8).c_str(),
                   values.c_str());
            i += 5;
        } else if (command == "teardown" && needs(1)) {
            int32_t port = atoi(argv[i + 1]);
            printf("teardown %d = %d\n", port, kelva_com_teardown_c(&port));
            i += 2;
        } else if (command == "startat" && needs(1)) {
            long long moment = strtoll(argv[i + 1], nullptr, 10);
            auto now = [] {
                return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
            };
            long long late = now() - moment;
            // A sleep would wake a millisecond or more off the moment.
            while (now() < moment) {}
            if (late > 0) {
                printf("startat %s = late %lld\n", argv[i + 1], late);
            } else {
                printf("startat %s = 0\n", argv[i + 1]);
            }
            i += 2;
        } else {
            return usage(("unknown or incomplete command: " + command).c_str());
        }
        fflush(stdout);
    }
    printf("done\n");
    fflush(stdout);
    return 0;
}
