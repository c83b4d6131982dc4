// The handshake: the first traffic on every new connection. Each end sends a
// value before it receives the peer's value of the same kind, so neither
// waits for the other: time step, identity value, program source. The
// failures are told by the receive primitives; the result sums them up.
#include "connection_map/connection_map.h"
#include "connections/launch.h"
#include "wire/socket_messages.h"

int32_t handshake(SlotIndex slot, int32_t position, const char* role, double ownTimeStep, int32_t ownIdentity,
                  int32_t ownProgramSource, int32_t* peerProgramSource) {
    (void)role;
    PeerRecord& record = peerRecords[slot];
    SocketHandle s = record.socket;
    // A receive that fails writes nothing: start from zero rather than hand
    // the host a value left over from an earlier coupling.
    record.peerTimeStep = 0.0;
    connectionMap.peerSessIds[position] = 0;
    // Every step runs whatever the one before gave; the result only tells.
    bool whole = true;

    whole = sendFloatMessage(s, ownTimeStep) == 1 && whole;
    record.ownTimeStep = ownTimeStep;
    double peerTimeStep;
    if (receiveFloatMessage(s, &peerTimeStep) > 0) {
        record.peerTimeStep = peerTimeStep;
    } else {
        whole = false;
    }

    whole = sendInt(s, ownIdentity) == 1 && whole;
    int32_t peerIdentity;
    if (receiveInt(s, &peerIdentity) > 0) {
        connectionMap.peerSessIds[position] = peerIdentity;
    } else {
        whole = false;
    }

    whole = sendInt(s, ownProgramSource) == 1 && whole;
    whole = receiveInt(s, peerProgramSource) > 0 && whole;
    return whole ? 0 : -1;
}
