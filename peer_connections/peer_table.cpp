// The peer table and its port-to-slot index.
#include "peer_connections/peer_table.h"

PeerRecord peerRecords[kMaxPeers];
int32_t portToSlot[kPortIndexSize];
int32_t indexState = kIndexFresh;

// Empties the index and frees every record; sockets, roles, time steps and
// cached contents stay, so a relaunch finds each port's listener again.
static void rebuildIndex(void) {
    for (int32_t p = 0; p < kPortIndexSize; ++p) portToSlot[p] = -1;
    for (int32_t s = 0; s < kMaxPeers; ++s) {
        peerRecords[s].port = 0;
        peerRecords[s].initState = 0;
    }
    indexState = kIndexInUse;
}

SlotIndex slotForPort(int32_t port) {
    if (indexState <= kIndexLaunching) rebuildIndex();
    if (port < 1 || port >= kPortIndexSize) return -1;
    if (portToSlot[port] != -1) return portToSlot[port];
    for (SlotIndex s = 0; s < kMaxPeers; ++s) {
        if (peerRecords[s].port == 0) {
            portToSlot[port] = s;
            peerRecords[s].port = port;
            return s;
        }
    }
    return -1;
}
