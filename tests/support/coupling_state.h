// What the tests of the map, the port claims and the launch share: the
// library's one reset (resetLibraryState, so that each test starts from a
// fresh library in the same process), the local names, and a bound on host
// calls that may block on a peer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "lifecycle/library_state.h"
#include "support/host_lines.h"

// The local host name and its address text, as the library determines them.
// Empty texts (and a failed check) when they cannot be had.
struct LocalNames {
    std::string hostName;
    std::string addressText;
};
LocalNames localNames(void);

// Runs work(argument) on a thread of its own and waits up to timeoutMs. A
// host call that blocks longer (a launch waiting for a peer that never
// comes) cannot be stopped, so the lines the host saw are printed and the
// test process ends with status 3.
void runBounded(void (*work)(void*), void* argument, int32_t timeoutMs, const char* what, const HostLines& lines);

// One kelva_com_init_c with data.size() values, as a host's component makes
// it; callInit has runBounded's shape, so that a launch that waits for a peer
// runs on a thread of its own.
struct InitCall {
    int32_t port = 0;
    int32_t programSource = 1;
    double ownTimeStep = 5e-05;
    std::vector<double> data;
    int32_t result = -99;
    double peerTimeStep = -1.0;
};
void callInit(void* argument);

// The memory image of a value, as it goes on the wire, in hex ("2d 43 ...").
std::string hexBytes(const void* bytes, int32_t count);
