// The connection map and the host filter: of every mapping line, keep the
// lines that name the local computer, each as the other computer's name and
// the port. Also the one-time socket start-up and the case-blind comparison.
#include <stdio.h>
#include <string.h>

#include "connection_map/connection_map.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"
#include "wire/socket_messages.h"

int32_t startSockets(void) {
    if (socketsStarted) return kResultDone;
    // Set before the attempt: a failed start-up is not tried again.
    socketsStarted = true;
    int32_t code = netStartup();
    if (code != 0) {
        sinkPrintf("WSAStartup() returned error code %d", code);
        return kResultNoSocketLayer;
    }
    return kResultDone;
}

static char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lowerCase(*a) != lowerCase(*b)) return false;
    }
    return *a == '\0' && *b == '\0';
}

bool findLocalComputerNames(char hostName[kHostNameBytes], char addressText[16], char why[kSinkLineBytes]) {
    addressText[0] = '\0';
    why[0] = '\0';
    if (netHostName(hostName, kHostNameBytes) != 0) {
        hostName[0] = '\0';
        snprintf(why, kSinkLineBytes, "*** ERROR in Kelva Plus: The local host name could not be read: %s",
                 socketErrorText("gethostname"));
        return false;
    }
    Ipv4Address address = netResolveName(hostName);
    if (address == kInvalidAddress) {
        snprintf(why, kSinkLineBytes, "*** ERROR in Kelva Plus: The local host name %s has no IPv4 address: %s",
                 hostName, socketErrorText("Looking up the local host name"));
        return false;
    }
    netFormatDotted(address, addressText, 16);
    return true;
}

bool localComputerNames(char hostName[kHostNameBytes], char addressText[16]) {
    char why[kSinkLineBytes];
    if (findLocalComputerNames(hostName, addressText, why)) return true;
    MessageSink(kPointerLine);
    MessageSink(why);
    return false;
}

static bool containsPort(const std::vector<int32_t>& list, int32_t port) {
    for (int32_t p : list) {
        if (p == port) return true;
    }
    return false;
}

// "localhost" stands for the local host name, "127.0.0.1" for the local
// address text.
static const char* substitute(const char* name, const char* hostName, const char* addressText) {
    if (equalsIgnoreCase(name, "localhost")) return hostName;
    if (equalsIgnoreCase(name, "127.0.0.1")) return addressText;
    return name;
}

static bool isLocal(const char* name, const char* hostName, const char* addressText) {
    return equalsIgnoreCase(name, hostName) || equalsIgnoreCase(name, addressText);
}

const char* keptRemoteName(const char* name1, const char* name2, const char* hostName, const char* addressText) {
    const char* first = substitute(name1, hostName, addressText);
    const char* second = substitute(name2, hostName, addressText);
    // When both names are local, the second one is the entry's remote computer.
    if (isLocal(first, hostName, addressText)) return second;
    if (isLocal(second, hostName, addressText)) return first;
    return nullptr;
}

static const char kLoopbackText[] = "127.0.0.1";

// Both names stand for this computer whatever its address: "localhost",
// "127.0.0.1" or the host name itself.
static bool namesThisComputerOnly(const char* name1, const char* name2, const char* hostName) {
    const char* names[2] = {name1, name2};
    for (const char* name : names) {
        bool here = equalsIgnoreCase(name, "localhost") || equalsIgnoreCase(name, kLoopbackText) ||
                    (hostName[0] != '\0' && equalsIgnoreCase(name, hostName));
        if (!here) return false;
    }
    return true;
}

int32_t loadMappingLine(int32_t port, const char* name1, const char* name2) {
    if (launched) return kResultDone;
    if (verifyPorts) {
        claimedPorts.clear();
        if (containsPort(pendingPorts, port)) {
            MessageSink(kPointerLine);
            sinkPrintf(
                "*** ERROR in Kelva Plus: The port %d is listed in the Kelva Plus Computer/Socket Mapping component twice.",
                port);
            return kResultFailed;
        }
    }
    if (startSockets() == kResultNoSocketLayer) return kResultNoSocketLayer;
    char hostName[kHostNameBytes];
    char addressText[16];
    char why[kSinkLineBytes];
    const char* kept;
    if (findLocalComputerNames(hostName, addressText, why)) {
        kept = keptRemoteName(name1, name2, hostName, addressText);
    } else if (namesThisComputerOnly(name1, name2, hostName)) {
        // Common in containers and on cluster nodes. Both ends of such a line
        // are processes of this computer, which the loopback joins; a line
        // that names any other computer needs the real address and is
        // refused below.
        if (hostName[0] != '\0') {
            sinkPrintf(
                "The local host name %s has no IPv4 address: port %d, whose mapping line names this computer "
                "only, is coupled on the loopback address %s.",
                hostName, port, kLoopbackText);
        } else {
            sinkPrintf(
                "The local host name could not be read: port %d, whose mapping line names this computer only, "
                "is coupled on the loopback address %s.",
                port, kLoopbackText);
        }
        kept = kLoopbackText;
    } else {
        MessageSink(kPointerLine);
        MessageSink(why);
        return kResultNoSocketLayer;
    }
    if (kept == nullptr) return kResultDone;
    // The table holds 1024 entries of 511 bytes: refuse what does not fit
    // rather than cut a name or drop a line without a word.
    size_t keptLength = strlen(kept);
    if (keptLength >= kMapNameBytes) {
        MessageSink(kPointerLine);
        sinkPrintf(
            "*** ERROR in Kelva Plus: The computer name in the mapping line for port %d is %u bytes long; at most %d "
            "bytes are allowed. The line was not added.",
            port, static_cast<unsigned>(keptLength), kMapNameBytes - 1);
        return kResultFailed;
    }
    if (connectionMap.numips >= kMaxMapEntries) {
        MessageSink(kPointerLine);
        sinkPrintf(
            "*** ERROR in Kelva Plus: The Kelva Plus Computer/Socket Mapping holds at most %d entries; the line for "
            "computer %s with port %d was not added.",
            kMaxMapEntries, kept, port);
        return kResultFailed;
    }
    memcpy(connectionMap.names[connectionMap.numips], kept, keptLength + 1);
    connectionMap.ports[connectionMap.numips] = port;
    if (verifyPorts) pendingPorts.push_back(port);
    connectionMap.numips += 1;
    return kResultDone;
}
