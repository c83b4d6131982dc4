// The handshake: the first traffic on every new connection. Each end sends a
// value before it receives the peer's value of the same kind, so neither
// waits for the other: time step, identity value, program source.
#include "connection_map/connection_map.h"
#include "peer_connections/launch.h"
#include "wire/socket_messages.h"

void handshake(SlotIndex slot, int32_t position, const char* role, double ownTimeStep, int32_t ownIdentity,
               int32_t ownProgramSource, int32_t* peerProgramSource) {
    (void)role;
    PeerRecord& record = peerRecords[slot];
    SocketHandle s = record.socket;
    // A receive that fails writes nothing: start from zero rather than hand
    // the host a value left over from an earlier coupling.
    record.peerTimeStep = 0.0;
    connectionMap.peerSessIds[position] = 0;

    sendFloatMessage(s, ownTimeStep);
    record.ownTimeStep = ownTimeStep;
    double peerTimeStep;
    if (receiveFloatMessage(s, &peerTimeStep) > 0) record.peerTimeStep = peerTimeStep;

    sendInt(s, ownIdentity);
    int32_t peerIdentity;
    if (receiveInt(s, &peerIdentity) > 0) connectionMap.peerSessIds[position] = peerIdentity;

    sendInt(s, ownProgramSource);
    receiveInt(s, peerProgramSource);
}
