// The connection launch and the handshake that runs on every new connection.
#pragma once

#include <stdint.h>

#include "state/peer_table.h"
#include "platform/platform.h"

// The local identity value sent to every peer; chosen by the first launch.
extern int32_t localsessionid;

// The full port number each record's listener was opened for. Ports that
// share their low 16 bits (5000 and 70536) bind the same socket port, so the
// socket's own port cannot tell whose listener it is. Host thread.
extern int32_t listenerPortOf[kMaxPeers];

// Opens every map entry in ascending port order, connecting or listening,
// and runs the handshake on each new connection. 0 every entry handled; -1
// random source failed; 2 a remote computer has no address; 3 an accept
// failed; 4 no free record; 255 socket start-up failed.
int32_t launchConnections(double ownTimeStep, int32_t programSource);

// Stable insertion sort of the map entries by port.
void sortConnectionMap(void);

// The pace of a first launch, which the tools that stand in for a case
// follow too.
enum {
    kMaxConnectAttempts = 9,         // connects of one entry before it is given up
    kConnectRetryPauseMs = 1000,     // between connects of a case that never listens (program source 2)
    kListenerRetryPauseMs = 10,      // after a listener failed to open, before the next connect
    kSlavePauseMs = 100,             // after the handshake of the end that connected
    kListeningConnectPauseMs = 100,  // between connects of a listening end with the lower address (two computers)
};

// A dotted address or a resolved host name; kInvalidAddress (reported) when
// none is found. Host thread; name resolution may block.
Ipv4Address resolveAddress(const char* text);

// Whether the address is a loopback address (127.0.0.0/8).
bool isLoopback(Ipv4Address address);

// Connects a new data socket to address:port (the low 16 bits), with the
// data sockets' options set. Blocks up to the system's connect time limit.
// Host thread. Returns the socket, or kNoSocket with the last socket error
// of the connect (the socket is closed). Prints nothing.
SocketHandle connectTo(Ipv4Address address, int32_t port);

// Opens a listener on the dotted address and port (the low 16 bits), with
// address reuse and a backlog of 1. Does not block. Host thread. Returns
// the listening socket, or kNoSocket with the last socket error (10022 for
// a text that is no dotted address). Prints nothing.
SocketHandle openListener(const char* addressText, int32_t port);

// Blocks until a connection arrives on the listener, without limit, and
// takes it whoever it comes from. Host thread. Returns the connected socket
// (no options set), or kNoSocket with the last socket error. Prints nothing.
SocketHandle acceptOn(SocketHandle listenSocket);

// One end's first opening of a port, by the rule of a first launch: connect;
// when nobody listens, listen on this computer's address and accept, and
// where both ends listen, the one with the lower address connects again
// while it waits (see acceptAsMaster in launch.cpp). The launch and
// kelva-peer, which stands in for a case, open their ports through this one
// procedure and only tell it in their own lines.
struct FirstOpening {
    Ipv4Address remote;  // the computer the mapping names for the port
    int32_t port;
    bool connectOnly;     // program source 2: nine connects one second apart, never a listener
    const void* context;  // handed to the three calls below
    // Before each connect after the first (attempt 2 to 9).
    void (*tellAttempt)(const void* context, int32_t attempt);
    // The dotted local address that a listener binds to; false when there is
    // none (said why).
    bool (*findListenerAddress)(const void* context, char addressText[16]);
    // Once the listener is open, before the wait on it; may be null.
    void (*tellListening)(const void* context, const char* addressText);
};

// How a first opening ended.
struct OpenedPort {
    SocketHandle socket = kNoSocket;             // the connection; kNoSocket when none was made
    SocketHandle listenSocket = kNoSocket;       // the listener this end still holds, kNoSocket when none
    bool listened = false;                       // a listener was tried: listenSocket is this port's
    bool master = false;                         // this end accepted the connection
    Ipv4Address acceptedFrom = kInvalidAddress;  // the peer's address, for the master
};

// Opens the port by the rule above. Host thread; blocks: an accept waits
// without limit for the mapped computer (a connection from any other is
// refused with a line that names it). Returns 0 with a connection in
// *opened, 3 when the accept failed (said; the listener stays in *opened),
// 1 when nine attempts found nobody (nothing said). A listener that fails
// to open is said and followed by the next connect.
int32_t openPortFirstTime(const FirstOpening& opening, OpenedPort* opened);

// Exchanges time steps, identity values and program sources on the slot's
// socket and stores what arrives. The role name changes no step. Host
// thread; blocks until the peer's values arrive. Always runs all six steps;
// returns 0 when every value went out and came in whole, -1 when a send or
// receive failed or the peer closed (the receive has said so to the host).
int32_t handshake(SlotIndex slot, int32_t position, const char* role, double ownTimeStep, int32_t ownIdentity,
                  int32_t ownProgramSource, int32_t* peerProgramSource);
