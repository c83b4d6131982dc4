// The local names, bounded host calls and the memory image of a value, for
// the tests of the coupling.
#include "support/coupling_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "connection_map/connection_map.h"
#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "connections/launch.h"
#include "state/peer_table.h"
#include "kelvaplus.h"

// Fetches the local names through the library, runs host calls under a time limit and prints
// memory as hex. A test fills an InitCall, hands it with callInit to runBounded, and reads the
// outcome from the same struct once runBounded has returned.
LocalNames localNames(void) {
    LocalNames names;
    startSockets();
    char hostName[kHostNameBytes];
    char addressText[16];
    bool found = localComputerNames(hostName, addressText);
    EXPECT_TRUE(found) << "the local host name or its IPv4 address cannot be had";
    if (found) {
        names.hostName = hostName;
        names.addressText = addressText;
    }
    return names;
}

namespace {
struct BoundedWork {
    void (*work)(void*);
    void* argument;
};

uint32_t runWork(void* argument) {
    BoundedWork* bounded = static_cast<BoundedWork*>(argument);
    bounded->work(bounded->argument);
    return 0;
}
}  // namespace

void runBounded(void (*work)(void*), void* argument, int32_t timeoutMs, const char* what, const HostLines& lines) {
    // The helper thread uses this stack object, which is sound because the function returns only
    // after the thread has ended; a timeout ends the process instead.
    BoundedWork bounded = {work, argument};
    PlatformThread thread;
    memset(&thread, 0, sizeof thread);
    // A failed ASSERT leaves only this function, so the caller carries on although the work never
    // ran.
    ASSERT_TRUE(threadStart(&thread, runWork, &bounded)) << what;
    if (!threadWait(&thread, timeoutMs)) {
        fprintf(stderr, "FATAL: %s did not finish within %d ms\n%s\n", what, timeoutMs, lines.dump().c_str());
        fflush(stdout);
        fflush(stderr);
        _Exit(3);
    }
    threadRelease(&thread);
}

void callInit(void* argument) {
    InitCall* call = static_cast<InitCall*>(argument);
    int32_t later = 0, spare = 0;
    int32_t count = static_cast<int32_t>(call->data.size());
    call->result = kelva_com_init_c(&call->port, &later, &call->programSource, &call->ownTimeStep, &call->peerTimeStep,
                                    &spare, call->data.data(), &count);
}

std::string hexBytes(const void* bytes, int32_t count) {
    std::string text;
    // Unsigned bytes keep values from 0x80 up at two digits; a negative char would widen to int
    // and print as ffffff80, cut short by the buffer.
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (int32_t i = 0; i < count; ++i) {
        char two[4];
        snprintf(two, sizeof two, "%02x", p[i]);
        if (i > 0) text += ' ';
        text += two;
    }
    return text;
}
