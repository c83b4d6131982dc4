// The operations behind the exports of the coupling lifecycle: start-up,
// per-step send and fetch, run-count agreement, shutdown and timing.
#pragma once

#include <stdint.h>

#include "state/peer_table.h"
#include "platform/platform.h"

// The values below are defined with the rest of the library's state in
// lifecycle/library_state.cpp.

// Start-up calls since load or since the last completed shutdown; every call
// counts, failed ones too.
extern int32_t initCallCount;
// Shutdown calls for single ports since load or the last completed shutdown.
extern int32_t teardownCallCount;

// Start-up of one port: 0, -1, 3, 4 or 10 (see kelva_com_init_c).
int32_t startPort(int32_t port, int32_t receiveLater, int32_t programSource, double ownTimeStep, double* peerTimeStep,
                  void* data, int32_t count);

// A receive of a peer's initial values failed in CALL (the start-up's or the
// fetch's name in the lines): says why and ends the process, as a failure of
// the peer. Returns only where the process may not end.
void endAfterFailedInitialReceive(const char* call, SlotIndex slot, int32_t port);

// Receives the peer's initial text into data and the record's cache (what
// arrived, or an empty text); false when the receive failed.
bool receiveInitialText(PeerRecord& record, void* data);

// One step's array: 1 sent, -1 failed or refused.
int32_t writeStep(int32_t port, const double* values, int32_t count, double delt);

// The peer's initial values or text: 0 done, 4 no record or text receive failed.
int32_t fetchInitialValues(int32_t port, double* peerTimeStep, void* data, int32_t count);

// The port's time value; 0.0 for a port without a record.
double portTimeValue(int32_t port);

// Agrees on the largest run count: 0, or -1 when a send failed.
int32_t syncRunCount(int32_t* runCount);

// Shutdown of one port (-1: the immediate form): the shutdown count, or 0.
int32_t teardownPort(int32_t port);

// Half-closes, waits for the port's reader thread, drains and closes.
bool closeGracefully(SocketHandle socket, SlotIndex slot);

// Closes connections that an immediate shutdown left open, once their reader
// threads have ended, and marks every record unconnected before a launch.
void retireOpenConnections(void);

// The silent timer: mode 1 starts it; any other mode writes the seconds of
// wall-clock time since its last start into *seconds (0.0 before the first
// start). Host thread; never blocks, prints nothing. Returns 0.
int32_t cputimeSpent(int32_t mode, double* seconds);

// The reporting timer: mode 1 starts it and, until a host callback has seen
// them, prints the counter's ticks per second and resolution; any other mode
// prints "Code under test took %lf sec" for the time since its start. Host
// thread; never blocks. Returns 0.
int32_t writeCputime(int32_t mode);

// A wall-clock timer on the performance counter.
struct Timer {
    int64_t frequency;    // counter ticks per second; 0 until started
    int64_t startCount;   // counter reading at the start
    bool frequencyShown;  // the two frequency lines reached a host callback
};
// The timers of cputimeSpent and writeCputime. Host thread.
extern Timer spentTimer;
extern Timer reportTimer;
