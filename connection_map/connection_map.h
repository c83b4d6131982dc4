// The connection map: the entries of the host's mapping in which the local
// computer takes part, each with the remote computer's name and the port,
// and the port claim lists that check the mapping against the host's
// components.
#pragma once

#include <stdint.h>

#include <vector>

#include "sink/message_sink.h"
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
extern bool launched;                      // the first launch has finished; the map is closed
extern bool socketsStarted;                // socket start-up has been attempted
extern bool verifyPorts;                   // port claim verification is on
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
// The same without a word: false with the error line in why (and hostName
// "" when even the name cannot be read).
bool findLocalComputerNames(char hostName[kHostNameBytes], char addressText[16], char why[kSinkLineBytes]);

// The logic of one mapping line: host filter, duplicate check, append.
// 0 added or not local or map closed; -1 listed twice or refused; 255 socket
// start-up or local names failed.
int32_t loadMappingLine(int32_t port, const char* name1, const char* name2);

// One piece of a mapping file as the reader sees it: a comment, or two names
// and the port gathered from the port field.
struct MappingPiece {
    bool comment;                        // starts with "!"
    char name1[kMappingPieceChars + 1];  // first computer name (may keep a line feed)
    char name2[kMappingPieceChars + 1];  // second computer name
    int32_t port;                        // digits of the port field; 0 for none
    bool portTooLarge;                   // the digits do not fit in 32 bits
};
void parseMappingPiece(const char* piece, MappingPiece* parsed);

// Reads a file in pieces of at most 79 characters, each ending at a line feed
// or after the 79th character, and hands each to visit. 0 read to the end; 1
// the file cannot be opened.
int32_t forEachMappingPiece(const char* path, void (*visit)(const char* piece, void* context), void* context);

// The remote computer that a line names for a computer with these local
// names ("localhost" and "127.0.0.1" substituted), or null when the line does
// not involve it.
const char* keptRemoteName(const char* name1, const char* name2, const char* hostName, const char* addressText);

// Reads a mapping file line by line into loadMappingLine. 0 read, 1 the file
// cannot be opened.
int32_t readMappingFile(const char* path);

// Claims a port for a host component. 0 claimed; -1 refused (reported).
int32_t claimPort(int32_t port);

// Reports mapped ports that no component claimed. 0 none (verification goes
// off); -1 some.
int32_t verifyMappings(void);
