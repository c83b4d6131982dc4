// The connection launch: every map entry in ascending port order, each end
// first trying to connect and turning into the listener when nobody listens.
// The end that accepted is the master, the end that connected the slave. A
// relaunch after a shutdown repeats each end's old role.
#include <stdlib.h>
#include <string.h>

#include "connection_map/connection_map.h"
#include "sink/message_sink.h"
#include "sink/trace_events.h"
#include "connections/launch.h"
#include "wire/socket_messages.h"

static const char kDashes[] = "-------------------------------------------------------------------";

void sortConnectionMap(void) {
    ConnectionMap& map = connectionMap;
    static char movingName[kMapNameBytes];
    for (int32_t i = 1; i < map.numips; ++i) {
        int32_t port = map.ports[i];
        if (map.ports[i - 1] <= port) continue;
        memcpy(movingName, map.names[i], kMapNameBytes);
        int32_t j = i;
        while (j > 0 && map.ports[j - 1] > port) {
            memcpy(map.names[j], map.names[j - 1], kMapNameBytes);
            map.ports[j] = map.ports[j - 1];
            --j;
        }
        memcpy(map.names[j], movingName, kMapNameBytes);
        map.ports[j] = port;
    }
}

Ipv4Address resolveAddress(const char* text) {
    Ipv4Address address = netParseDotted(text);
    if (address != kInvalidAddress) return address;
    // An empty name (a mapping line with a colon right after the first name)
    // names no computer; Windows would resolve it to this one.
    if (text[0] == '\0') {
        netSetLastError(kWsaHOST_NOT_FOUND);
        address = kInvalidAddress;
    } else {
        address = netResolveName(text);
    }
    if (address == kInvalidAddress) sinkPrintf("Error - failed to translate hostname: %s to an IP address.", text);
    return address;
}

// Only the low 16 bits of a port number reach the socket layer.
static uint16_t socketPort(int32_t port) { return static_cast<uint16_t>(port & 0xFFFF); }

// Small arrays go out at once: with Nagle's algorithm a step's array waits
// for the acknowledgement of the one before, which on Windows can hold a
// step for the 200 ms of a delayed acknowledgement. No byte on the wire
// changes.
static void setDataSocketOptions(SocketHandle s) { netSetNoDelay(s); }

SocketHandle connectTo(Ipv4Address address, int32_t port) {
    SocketHandle s = netOpenStream();
    if (s == kNoSocket) return kNoSocket;
    if (netConnect(s, address, socketPort(port)) != 0) {
        int32_t code = netLastError();
        netClose(s);
        netSetLastError(code);
        return kNoSocket;
    }
    setDataSocketOptions(s);
    return s;
}

SocketHandle openListener(const char* addressText, int32_t port) {
    Ipv4Address address = netParseDotted(addressText);
    if (address == kInvalidAddress) {
        netSetLastError(kWsaEINVAL);
        return kNoSocket;
    }
    SocketHandle s = netOpenStream();
    if (s == kNoSocket) return kNoSocket;
    // A rerun must not wait for the last run's connections to leave TIME_WAIT.
    netAllowAddressReuse(s);
    if (netBind(s, address, socketPort(port)) != 0 || netListen(s, 1) != 0) {
        int32_t code = netLastError();
        netClose(s);
        netSetLastError(code);
        return kNoSocket;
    }
    return s;
}

SocketHandle acceptOn(SocketHandle listenSocket) { return netAccept(listenSocket, nullptr); }

bool isLoopback(Ipv4Address address) { return (reinterpret_cast<const uint8_t*>(&address))[0] == 127; }

// Whether an accepted connection comes from the computer that the map names:
// its source address is the remote computer's address, or, when the remote
// computer is this one, one of this computer's own addresses.
static bool comesFromMappedComputer(SocketHandle accepted, Ipv4Address peer, Ipv4Address remote,
                                    Ipv4Address listenerAddress) {
    if (peer == remote) return true;
    bool remoteIsHere = isLoopback(remote) || remote == listenerAddress;
    if (!remoteIsHere) return false;
    return isLoopback(peer) || peer == netLocalAddress(accepted);
}

// Accepts connections until one comes from the mapped computer; any other is
// closed with a line that names it. With a wait of 0 or more, gives up once
// that many milliseconds pass with no connection waiting (*timedOut true).
// Returns the accepted socket (its source address in *from when asked) or -1.
static SocketHandle acceptFromPeer(SocketHandle listenSocket, Ipv4Address remote, int32_t port, int32_t waitMs = -1,
                                   bool* timedOut = nullptr, Ipv4Address* from = nullptr) {
    Ipv4Address listenerAddress = netLocalAddress(listenSocket);
    for (;;) {
        // A failed wait falls through to the accept, which reports the error.
        if (waitMs >= 0 && netWaitReadable(listenSocket, waitMs) == 0) {
            *timedOut = true;
            return kNoSocket;
        }
        Ipv4Address peer = kInvalidAddress;
        SocketHandle accepted = netAccept(listenSocket, &peer);
        if (accepted == kNoSocket) return kNoSocket;
        if (comesFromMappedComputer(accepted, peer, remote, listenerAddress)) {
            setDataSocketOptions(accepted);
            if (from != nullptr) *from = peer;
            return accepted;
        }
        char peerText[16];
        char remoteText[16];
        netFormatDotted(peer, peerText, sizeof peerText);
        netFormatDotted(remote, remoteText, sizeof remoteText);
        sinkPrintf("Refused a connection from %s on port %d: the mapping names the computer %s for this port.",
                   peerText, port, remoteText);
        netClose(accepted);
    }
}

// Chooses the local identity value: four bytes from the system's random
// source, or the C library's generator when the source cannot be opened.
static int32_t chooseSessionId(int32_t programSource) {
    fallbackRandomSeed(tickCountMs());
    localsessionid = 0;
    uint32_t cryptoCode = randomOpen();
    if (cryptoCode != 0) {
        sinkPrintf("Crypto error code %u", cryptoCode);
        while (localsessionid == 0) localsessionid = fallbackRandomValue();
    } else {
        while (localsessionid == 0) {
            int32_t value;
            if (!randomBytes(&value, 4)) {
                MessageSink("Error generating random value");
                randomClose();
                return -1;
            }
            // Absolute value in two's complement: -2147483648 stays negative.
            localsessionid = value < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
            sinkPrintf("localsessionid is %d", localsessionid);
        }
        randomClose();
    }
    if (programSource == 2) localsessionid = static_cast<int32_t>(0u - static_cast<uint32_t>(localsessionid));
    return 0;
}

struct EntryToOpen {
    const char* name;
    int32_t port;
    int32_t position;
    SlotIndex slot;
    Ipv4Address remote;
    double ownTimeStep;
    int32_t programSource;
};

static void runHandshake(const EntryToOpen& entry, const char* role) {
    TraceSpan traced = traceHandshake(entry.port, role);
    int32_t peerProgramSource = 0;
    // The launch goes on whatever the handshake gave; a failed receive has told the host already.
    (void)handshake(entry.slot, entry.position, role, entry.ownTimeStep, localsessionid, entry.programSource,
                    &peerProgramSource);
}

// A record holds one connection: whatever it still held is closed rather
// than left open for the life of the process.
static void storeConnection(PeerRecord& record, SocketHandle s) {
    if (record.socket != kNoSocket && record.socket != s) netClose(record.socket);
    record.socket = s;
}

static void becomeSlave(const EntryToOpen& entry, SocketHandle s) {
    PeerRecord& record = peerRecords[entry.slot];
    storeConnection(record, s);
    // This end connected: a relaunch connects again, even when a listener
    // failed to open on an earlier attempt.
    record.listens = 0;
    runHandshake(entry, "Slave");
    sleepMs(kSlavePauseMs);
    sinkPrintf("Connection with %s on port %d successful!", entry.name, entry.port);
}

static void becomeMaster(const EntryToOpen& entry, SocketHandle s) {
    storeConnection(peerRecords[entry.slot], s);
    runHandshake(entry, "Master");
    sinkPrintf("Connection with %s on port %d successful!", entry.name, entry.port);
}

static bool holdsListenerFor(SlotIndex s, int32_t port) {
    return peerRecords[s].listenSocket != kNoSocket && peerRecords[s].listenSocket != 0 && listenerPortOf[s] == port;
}

// The listener that an earlier first launch opened for this port, which
// stays open when that launch failed further on, moved into the port's own
// record: the record a port gets may differ once the host has added lines.
// A listener of another port that the record held moves to the record the
// port's listener came from, or, when there is none, to a record no port uses.
static bool takeKeptListener(const EntryToOpen& entry) {
    PeerRecord& record = peerRecords[entry.slot];
    if (holdsListenerFor(entry.slot, entry.port)) return true;
    SlotIndex from = -1;
    for (SlotIndex s = 0; s < kMaxPeers && from == -1; ++s) {
        if (s != entry.slot && holdsListenerFor(s, entry.port)) from = s;
    }
    if (from == -1 && record.listenSocket != kNoSocket) {
        for (SlotIndex s = kMaxPeers - 1; s >= 0 && from == -1; --s) {
            if (peerRecords[s].port == 0 && peerRecords[s].listenSocket == kNoSocket) from = s;
        }
        if (from == -1) return false;
        peerRecords[from].listenSocket = record.listenSocket;
        listenerPortOf[from] = listenerPortOf[entry.slot];
        record.listenSocket = kNoSocket;
        return false;
    }
    if (from == -1) return false;
    SocketHandle kept = peerRecords[from].listenSocket;
    peerRecords[from].listenSocket = record.listenSocket;
    listenerPortOf[from] = listenerPortOf[entry.slot];
    record.listenSocket = kept;
    listenerPortOf[entry.slot] = entry.port;
    return true;
}

// The local address a listener binds to. When this computer's host name has
// no address, the mapping has put the lines that name this computer only on
// the loopback (and said so): their listeners take the loopback too.
static bool listenerAddress(const EntryToOpen& entry, char addressText[16]) {
    char hostName[kHostNameBytes];
    char why[kSinkLineBytes];
    if (findLocalComputerNames(hostName, addressText, why)) return true;
    if (isLoopback(entry.remote)) {
        netFormatDotted(entry.remote, addressText, 16);
        return true;
    }
    MessageSink(kPointerLine);
    MessageSink(why);
    return false;
}

// An address as the unsigned number its dotted text reads (10.99.0.1 is
// 0x0A630001), the same on every computer whatever its byte order.
static uint32_t addressNumber(Ipv4Address address) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// Whether this end, listening in a first launch, also keeps trying to
// connect. Two ends started at the same moment on two computers can both
// find nobody listening and both listen; then neither would ever connect.
// So the end with the lower address connects again now and then while its
// listener waits, and the end with the higher address only accepts. Both
// ends decide on the same two numbers (each listener's address is the one
// the other end resolves for it: otherwise no connect could reach it), so
// exactly one of them connects. It can only succeed while the other end
// listens, and that end listens only after its own connect failed, so no
// second connection exists: the one that connected is the slave, the one
// that accepted the master. On one computer the second listener cannot bind
// the port, so both ends never listen there and nothing changes.
static bool connectsWhileListening(const FirstOpening& opening, SocketHandle listenSocket) {
    if (opening.connectOnly || isLoopback(opening.remote)) return false;
    Ipv4Address own = netLocalAddress(listenSocket);
    if (own == kInvalidAddress || own == opening.remote) return false;
    return addressNumber(own) < addressNumber(opening.remote);
}

// A first opening's wait on the listener that this end holds: 0 when the
// peer came, or, for the end that keeps connecting, when its connect reached
// the peer's listener (the listener then goes); 3 when the accept failed
// (said). *opened tells which.
static int32_t acceptAsMaster(const FirstOpening& opening, SocketHandle listenSocket, OpenedPort* opened) {
    opened->listened = true;
    opened->listenSocket = listenSocket;
    bool connectsToo = connectsWhileListening(opening, listenSocket);
    for (;;) {
        bool timedOut = false;
        SocketHandle accepted =
            acceptFromPeer(listenSocket, opening.remote, opening.port, connectsToo ? kListeningConnectPauseMs : -1,
                           &timedOut, &opened->acceptedFrom);
        if (accepted != kNoSocket) {
            opened->socket = accepted;
            opened->master = true;
            return 0;
        }
        if (!timedOut) {
            MessageSink(socketErrorText("accepting connection"));
            return 3;
        }
        SocketHandle s = connectTo(opening.remote, opening.port);
        if (s != kNoSocket) {
            // The peer listens, so nothing will come to this listener: it
            // goes, and a relaunch connects again.
            netClose(listenSocket);
            opened->listenSocket = kNoSocket;
            opened->socket = s;
            opened->master = false;
            return 0;
        }
    }
}

int32_t openPortFirstTime(const FirstOpening& opening, OpenedPort* opened) {
    *opened = OpenedPort();
    for (int32_t attempt = 1; attempt <= kMaxConnectAttempts; ++attempt) {
        if (attempt > 1) opening.tellAttempt(opening.context, attempt);
        SocketHandle s = connectTo(opening.remote, opening.port);
        if (s != kNoSocket) {
            opened->socket = s;
            opened->master = false;
            return 0;
        }
        if (opening.connectOnly) {
            sleepMs(kConnectRetryPauseMs);
            continue;
        }
        char addressText[16];
        opened->listened = true;
        opened->listenSocket = opening.findListenerAddress(opening.context, addressText)
                                   ? openListener(addressText, opening.port)
                                   : kNoSocket;
        if (opened->listenSocket == kNoSocket) {
            MessageSink(socketErrorText("establish listener"));
            sleepMs(kListenerRetryPauseMs);
            continue;
        }
        if (opening.tellListening != nullptr) opening.tellListening(opening.context, addressText);
        return acceptAsMaster(opening, opened->listenSocket, opened);
    }
    return 1;
}

// The launch's own lines on the way of a first opening.
static void tellLaunchAttempt(const void* context, int32_t attempt) {
    const EntryToOpen& entry = *static_cast<const EntryToOpen*>(context);
    sinkPrintf("Establishing connection with %s on port %d, attempt %d...", entry.name, entry.port, attempt);
}

static bool findLaunchListenerAddress(const void* context, char addressText[16]) {
    return listenerAddress(*static_cast<const EntryToOpen*>(context), addressText);
}

static int32_t openFirstTime(const EntryToOpen& entry) {
    PeerRecord& record = peerRecords[entry.slot];
    record.listens = 0;
    FirstOpening opening = {entry.remote, entry.port,        entry.programSource == 2,
                            &entry,       tellLaunchAttempt, findLaunchListenerAddress,
                            nullptr};
    OpenedPort opened;
    int32_t result;
    if (takeKeptListener(entry)) {
        // An earlier first launch listened here and failed on a later port.
        // Connecting would reach this process's own listener: accept on it.
        result = acceptAsMaster(opening, record.listenSocket, &opened);
    } else {
        result = openPortFirstTime(opening, &opened);
    }
    if (opened.listened) {
        // The listener stays with the record for the life of the process
        // (kNoSocket when it failed to open or went because this end
        // connected), also when the accept failed: a later first launch
        // accepts on it.
        record.listenSocket = opened.listenSocket;
        listenerPortOf[entry.slot] = entry.port;
        record.listens = 1;
    }
    if (result == 3) return 3;
    if (result == 0) {
        if (opened.master) {
            becomeMaster(entry, opened.socket);
        } else {
            becomeSlave(entry, opened.socket);
        }
        return 0;
    }
    sinkPrintf(
        "ERROR!! Failed to establish connection with %s on port %d. Please ensure the cases are running and the "
        "computer names and ports are set correctly.",
        entry.name, entry.port);
    record.socket = kNoSocket;
    // No listener ever opened: a relaunch must try to connect rather than
    // accept on a listener that does not exist, which would end the launch.
    record.listens = 0;
    // Not a launch failure: the other entries still open, and this port's start-up reports 3.
    return 0;
}

static int32_t openAgain(const EntryToOpen& entry) {
    PeerRecord& record = peerRecords[entry.slot];
    if (record.listens == 1) {
        SocketHandle accepted = acceptFromPeer(record.listenSocket, entry.remote, entry.port);
        if (accepted == kNoSocket) {
            sinkPrintf("Error while accepting connection: %s", socketErrorText("accepting connection"));
            return 3;
        }
        becomeMaster(entry, accepted);
        return 0;
    }
    SocketHandle s = connectTo(entry.remote, entry.port);
    if (s == kNoSocket) {
        record.socket = kNoSocket;
        return 0;
    }
    becomeSlave(entry, s);
    return 0;
}

static bool isThisComputer(Ipv4Address address) {
    if (isLoopback(address)) return true;
    char hostName[kHostNameBytes];
    char addressText[16];
    char why[kSinkLineBytes];
    return findLocalComputerNames(hostName, addressText, why) && netParseDotted(addressText) == address;
}

// Whether a repeated entry's computer is the one the port's first entry
// names: the same name in any letters, or a name with the same address.
static bool namesSameComputer(const char* name, const char* openedName, Ipv4Address openedRemote) {
    if (equalsIgnoreCase(name, openedName)) return true;
    Ipv4Address address = netParseDotted(name);
    if (address == kInvalidAddress && name[0] != '\0') address = netResolveName(name);
    if (address == kInvalidAddress) return false;
    if (address == openedRemote) return true;
    // Two names of this computer (localhost and its host name) are one computer.
    return isThisComputer(address) && isThisComputer(openedRemote);
}

int32_t launchConnections(double ownTimeStep, int32_t programSource) {
    for (int32_t i = 0; i < kMaxMapEntries; ++i) connectionMap.peerSessIds[i] = 0;
    sortConnectionMap();
    if (!launched) {
        if (chooseSessionId(programSource) != 0) return -1;
        if (startSockets() == 255) return 255;
    }
    // The computer that the last opened entry names, for a repeat of its port.
    const char* openedName = "";
    Ipv4Address openedRemote = kInvalidAddress;
    for (int32_t i = 0; i < connectionMap.numips; ++i) {
        EntryToOpen entry = {connectionMap.names[i], connectionMap.ports[i], i, -1, kInvalidAddress, ownTimeStep,
                             programSource};
        if (i > 0 && connectionMap.ports[i - 1] == entry.port) {
            // The sorted map puts a repeated port right after its first
            // entry: both share the port's one record and its one connection.
            // A second connection would overwrite the first, or, where this
            // end listens, reach this process's own listener.
            if (namesSameComputer(entry.name, openedName, openedRemote)) {
                sinkPrintf("The mapping lists port %d again, for %s: that entry shares the port's one connection.",
                           entry.port, entry.name);
                connectionMap.peerSessIds[i] = connectionMap.peerSessIds[i - 1];
            } else {
                // The one connection goes to the first computer only: the
                // other one's case would wait for it without end.
                MessageSink(kPointerLine);
                sinkPrintf(
                    "The mapping lists port %d for both %s and %s: a port couples one pair of cases, so %s "
                    "gets no connection on it. Give each pair of cases a port of its own.",
                    entry.port, openedName, entry.name, entry.name);
            }
            continue;
        }
        sinkPrintf("Establishing connection with %s on port %d...", entry.name, entry.port);
        entry.slot = slotForPort(entry.port);
        if (entry.slot == -1) {
            sinkPrintf("could not find id for port: %d", entry.port);
            return 4;
        }
        peerRecords[entry.slot].timeValue = 0.0;
        entry.remote = resolveAddress(entry.name);
        if (entry.remote == kInvalidAddress) {
            MessageSink(socketErrorText("An error occurred while looking up the address: "));
            return 2;
        }
        openedName = entry.name;
        openedRemote = entry.remote;
        TraceSpan traced(kTraceOpenPort, entry.port, 0);
        int32_t result = launched ? openAgain(entry) : openFirstTime(entry);
        if (result != 0) return result;
    }
    MessageSink("Finished launching connections...");
    MessageSink(kDashes);
    launched = true;
    return 0;
}
