// The connection launch and the handshake that runs on every new connection.
#pragma once

#include <stdint.h>

#include "peer_connections/peer_table.h"
#include "platform/platform.h"

// The local identity value sent to every peer; chosen by the first launch.
extern int32_t localsessionid;

// Opens every map entry in ascending port order, connecting or listening,
// and runs the handshake on each new connection. 0 every entry handled; -1
// random source failed; 2 a remote computer has no address; 3 an accept
// failed; 4 no free record; 255 socket start-up failed.
int32_t launchConnections(double ownTimeStep, int32_t programSource);

// Stable insertion sort of the map entries by port.
void sortConnectionMap(void);

// A dotted address or a resolved host name; kInvalidAddress (reported) when
// none is found.
Ipv4Address resolveAddress(const char* text);

SocketHandle connectTo(Ipv4Address address, int32_t port);
SocketHandle openListener(const char* addressText, int32_t port);
SocketHandle acceptOn(SocketHandle listenSocket);

// Exchanges time steps, identity values and program sources on the slot's
// socket and stores what arrives. The role name changes no step.
void handshake(SlotIndex slot, int32_t position, const char* role, double ownTimeStep, int32_t ownIdentity,
               int32_t ownProgramSource, int32_t* peerProgramSource);
