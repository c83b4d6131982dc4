// The peer table: one PeerRecord per port in use, in a fixed table of 1024,
// found through a direct index by port number.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

enum {
    kMaxPeers = 1024,         // records in the table
    kPortIndexSize = 100000,  // ports 0..99999 have an index entry
    kMaxInitValues = 256,     // cached initial values of a port
    kTextAreaBytes = 12000,   // a text with its terminating zero
};

// SlotIndex: position of a record, 0..1023; -1 means no record.
typedef int32_t SlotIndex;

struct PeerRecord {
    int32_t port;                       // owning port number; 0 marks a free record
    SocketHandle socket;                // connected data socket; -1 none
    SocketHandle listenSocket;          // listening socket when this end listens; -1 if it failed
    int32_t listens;                    // 1 when this end listened in the first launch, 0 when it connected
    double ownTimeStep;                 // time step sent to the peer in the handshake
    double peerTimeStep;                // time step the peer sent in the handshake
    double timeValue;                   // what the time call returns; 0.0 from each launch
    double initValues[kMaxInitValues];  // the peer's initial values, when numbers
    char initText[kTextAreaBytes];      // the peer's initial text, when text
    int32_t initState;                  // an InitState
};

// What a record's cache holds.
enum InitState : int32_t {
    kNothingCached = 0,  // the peer's initial values are still on the socket, or the port was never started
    kValuesCached = 1,   // initValues holds them
    kTextCached = 2,     // initText holds the peer's text
};

// indexState values: 0 fresh, 10 a launch is about to start, 100 in use.
enum { kIndexFresh = 0, kIndexLaunching = 10, kIndexInUse = 100 };

// The table and its index. Host thread only, except that a reader thread
// reads the socket of its own record.
extern PeerRecord peerRecords[kMaxPeers];
extern int32_t portToSlot[kPortIndexSize];
extern int32_t indexState;

// The SlotIndex of the port's record, claiming the first free record when the
// port has none; rebuilds the index first while indexState is 10 or less.
// -1 for a port outside 1..99999 or when no record is free.
SlotIndex slotForPort(int32_t port);

// The slot the index already holds for the port, with no call; -1 when it
// holds none or is to be rebuilt first (then slotForPort decides).
inline SlotIndex indexedSlot(int32_t port) {
    if (indexState <= kIndexLaunching || port < 1 || port >= kPortIndexSize) return -1;
    return portToSlot[port];
}

// A start-up has launched the connections since load or since the last
// completed shutdown: the next start-up launches only while this is false.
// Set by the start-up that launches, cleared by the shutdown that completes;
// a port lookup never changes it.
extern bool couplingLaunched;

// For the by-port calls. True when a start-up has launched the coupling;
// otherwise false after one line "<call>: port P is not coupled: the
// coupling is not started (call kelva_com_init_c first)." The port is not
// looked up, so the index stays as it is.
// The three checks of a by-port call are inline: every write and read of
// every step makes them, and their lines are the rare case, out of line.
bool couplingNotStartedLine(const char* call, int32_t port);
inline bool couplingStartedFor(const char* call, int32_t port) {
    return couplingLaunched || couplingNotStartedLine(call, port);
}
// True when the record has a connection; otherwise false after one line
// "<call>: port P is not coupled: the start-up made no connection on it."
bool recordNotConnectedLine(const char* call, SlotIndex slot);
inline bool recordConnectedFor(const char* call, SlotIndex slot) {
    return peerRecords[slot].socket != kNoSocket || recordNotConnectedLine(call, slot);
}
// The port's record (slotForPort); when there is none, -1 after one line
// "<call>: port P has no coupling record (ports run from 1 to 99999, at most
// 1024 in use); nothing was <undone>." A port the index already holds is
// found in the index alone, as slotForPort would find it; every other case
// goes through slotForPort.
SlotIndex recordedSlotLookedUp(const char* call, int32_t port, const char* undone);
inline SlotIndex recordedSlotFor(const char* call, int32_t port, const char* undone) {
    SlotIndex slot = indexedSlot(port);
    return slot != -1 ? slot : recordedSlotLookedUp(call, port, undone);
}

// The peer's initial values or text into the record's cache, written once
// for the start-up and the fetch. At most kMaxInitValues values are kept; a
// text is kept with zero bytes after it, kTextAreaBytes in all.
void cacheInitialValues(PeerRecord& record, const double* values, int32_t count);
void cacheInitialText(PeerRecord& record, const char* text);
