// The peer table and its port-to-slot index, the launch flag of the
// coupling, and the cache of each port's initial values.
#include "state/peer_table.h"

#include <string.h>

#include "sink/message_sink.h"

// A record that no launch has opened has no connection and no listener: the
// invalid handle, never 0, which names a descriptor the host may own.
static bool markRecordsUnconnected(void) {
    for (PeerRecord& record : peerRecords) {
        record.socket = kNoSocket;
        record.listenSocket = kNoSocket;
    }
    return true;
}
static const bool recordsUnconnectedAtLoad = markRecordsUnconnected();

// Empties the index and frees every record; sockets, roles, time steps and
// cached contents stay, so a relaunch finds each port's listener again.
static void rebuildIndex(void) {
    (void)recordsUnconnectedAtLoad;
    for (int32_t p = 0; p < kPortIndexSize; ++p) portToSlot[p] = -1;
    for (int32_t s = 0; s < kMaxPeers; ++s) {
        peerRecords[s].port = 0;
        peerRecords[s].initState = kNothingCached;
    }
    indexState = kIndexInUse;
}

SlotIndex slotForPort(int32_t port) {
    SlotIndex indexed = indexedSlot(port);
    if (indexed != -1) return indexed;
    if (indexState <= kIndexLaunching) rebuildIndex();
    if (port < 1 || port >= kPortIndexSize) return -1;
    for (SlotIndex s = 0; s < kMaxPeers; ++s) {
        if (peerRecords[s].port == 0) {
            portToSlot[port] = s;
            peerRecords[s].port = port;
            return s;
        }
    }
    return -1;
}

bool couplingNotStartedLine(const char* call, int32_t port) {
    sinkPrintf("%s: port %d is not coupled: the coupling is not started (call kelva_com_init_c first).", call, port);
    return false;
}

bool recordNotConnectedLine(const char* call, SlotIndex slot) {
    sinkPrintf("%s: port %d is not coupled: the start-up made no connection on it.", call, peerRecords[slot].port);
    return false;
}

SlotIndex recordedSlotLookedUp(const char* call, int32_t port, const char* undone) {
    SlotIndex slot = slotForPort(port);
    if (slot == -1)
        sinkPrintf(
            "%s: port %d has no coupling record (ports run from 1 to 99999, at most 1024 in use); nothing was %s.",
            call, port, undone);
    return slot;
}

void cacheInitialValues(PeerRecord& record, const double* values, int32_t count) {
    int32_t n = count < kMaxInitValues ? count : kMaxInitValues;
    if (n > 0) memcpy(record.initValues, values, static_cast<size_t>(n) * sizeof(double));
    record.initState = kValuesCached;
}

void cacheInitialText(PeerRecord& record, const char* text) {
    memset(record.initText, 0, sizeof record.initText);
    memcpy(record.initText, text, strnlen(text, sizeof record.initText - 1));
    record.initState = kTextCached;
}
