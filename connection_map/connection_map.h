// The connection map: the entries of the host's mapping in which the local
// computer takes part, each with the remote computer's name and the port,
// and the port claim lists that check the mapping against the host's
// components.
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/platform.h"

enum {
    kMaxMapEntries = 1024,
    kMapNameBytes = 512,     // a kept name with its terminating zero
    kHostNameBytes = 600,    // the local host name area
    kMappingPieceChars = 79  // the file is read in pieces of at most 79 characters
};

struct ConnectionMap {
    char names[kMaxMapEntries][kMapNameBytes];  // remote computer of entry i
    int32_t ports[kMaxMapEntries];              // port of entry i
    int32_t peerSessIds[kMaxMapEntries];        // identity value the peer sent, by sorted position
    int32_t numips;                             // entries in use; only ever appended
};

extern ConnectionMap connectionMap;
extern bool launched;        // the first launch has finished; the map is closed
extern bool socketsStarted;  // socket start-up has been attempted
extern bool verifyPorts;     // port claim verification is on
extern std::vector<int32_t> pendingPorts;  // kept ports no component has claimed yet
extern std::vector<int32_t> claimedPorts;  // ports claimed by start-up calls

// 0 when sockets are started or were tried before; 255 when the start-up
// failed now (reported).
int32_t startSockets(void);

// Same length and equal bytes after lower-casing A..Z.
bool equalsIgnoreCase(const char* a, const char* b);

// The local host name and the dotted text of its first IPv4 address. Returns
// false, after a line that says what failed, when either cannot be had.
bool localComputerNames(char hostName[kHostNameBytes], char addressText[16]);

// The logic of one mapping line: host filter, duplicate check, append.
// 0 added or not local or map closed; -1 listed twice or refused; 255 socket
// start-up or local names failed.
int32_t loadMappingLine(int32_t port, const char* name1, const char* name2);

// Reads a mapping file line by line into loadMappingLine. 0 read, 1 the file
// cannot be opened.
int32_t readMappingFile(const char* path);

// Claims a port for a host component. 0 claimed; -1 refused (reported).
int32_t claimPort(int32_t port);

// Reports mapped ports that no component claimed. 0 none (verification goes
// off); -1 some.
int32_t verifyMappings(void);
