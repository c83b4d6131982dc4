// The state room: every library-wide value of the coupling, from the peer
// table up to the life cycle, defined in one place beside the one reset. It
// stands at the top of the coupling because only here are all their types
// known; the rooms below declare the values they use in their own headers.
#include "lifecycle/library_state.h"

#include <string.h>

#include "connection_map/connection_map.h"
#include "connections/absence_watch.h"
#include "connections/launch.h"
#include "connections/reader_thread.h"
#include "lifecycle/coupling.h"
#include "state/peer_table.h"
#include "state/receive_buffer.h"

// The peer table (state/peer_table.h). The records are marked unconnected at
// load by the peer table itself.
PeerRecord peerRecords[kMaxPeers];
int32_t portToSlot[kPortIndexSize];
int32_t indexState = kIndexFresh;
bool couplingLaunched = false;

// The receive buffers (state/receive_buffer.h), put in their initial state
// at load by the receive buffer room.
ReceiveBuffer receiveBuffers[kMaxPeers];
// Apart from the buffers, whose table stays small: 8 KiB of windows per port
// would put megabytes into every process at load. Zero is their initial
// state, and a page that is never written takes no memory.
MarkerWindows markerWindows[kMaxPeers];

// The watch over the parked readers (connections/absence_watch.h): not
// running at load; the completing shutdown stops it once every reader has
// ended, and the next first read starts it again.
AbsenceWatch absenceWatch;

// The connection map and its claims (connection_map/connection_map.h).
ConnectionMap connectionMap;
bool launched = false;
bool socketsStarted = false;
bool verifyPorts = true;
std::vector<int32_t> pendingPorts;
std::vector<int32_t> claimedPorts;

// The launch's identity value and listeners (connections/launch.h).
int32_t localsessionid = 0;
int32_t listenerPortOf[kMaxPeers];

// The largest run count (connections/reader_thread.h).
int32_t NrunMax = 1;

// The life cycle's counts and timers (lifecycle/coupling.h).
int32_t initCallCount = 0;
int32_t teardownCallCount = 0;
Timer spentTimer = {0, 0, false};
Timer reportTimer = {0, 0, false};

void resetCouplingValues(void) {
    initCallCount = 0;
    teardownCallCount = 0;
    indexState = kIndexFresh;
    couplingLaunched = false;
}

void resetLibraryState(void) {
    platformSetFaultHook(nullptr);
    for (PeerRecord& record : peerRecords) {
        // A listener left open would keep its port taken.
        if (record.socket > 0) netClose(record.socket);
        if (record.listenSocket > 0) netClose(record.listenSocket);
    }
    memset(peerRecords, 0, sizeof peerRecords);
    for (PeerRecord& record : peerRecords) {
        record.socket = kNoSocket;
        record.listenSocket = kNoSocket;
    }
    memset(portToSlot, 0, sizeof portToSlot);
    resetCouplingValues();
    memset(&connectionMap, 0, sizeof connectionMap);
    launched = false;
    verifyPorts = true;
    pendingPorts.clear();
    claimedPorts.clear();
    localsessionid = 0;
    memset(listenerPortOf, 0, sizeof listenerPortOf);
    spentTimer = Timer{0, 0, false};
    reportTimer = Timer{0, 0, false};
}
