// The Windows Sockets error table and socketErrorText. Our own texts, so that
// messages read the same on every platform and system language. The codes
// come from platform/socket_error_codes.h; a test holds the two together.
#include <stdio.h>

#include "wire/socket_messages.h"

const SocketErrorRow SocketErrorTable[kSocketErrorRows] = {
    {0, "No error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net connection reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network system is unavailable"},
    {10092, "Winsock version out of range"},
    {10093, "WSAStartup not yet called"},
    {10101, "Graceful shutdown in progress"},
    {11001, "Host not found"},
    {11004, "No host data of that type was found"},
};

// Two codes of the name resolution that have no row, in their usual words,
// so that a failed look-up never reads "Unknown error".
static const SocketErrorRow resolverErrorTexts[] = {
    {kWsaTRY_AGAIN, "Non-authoritative host not found"},
    {kWsaNO_RECOVERY, "Non-recoverable name server error"},
};

// One buffer per thread: a reader thread and the host's thread format their
// texts at the same time without mixing them.
static thread_local char socketErrorBuffer[2048];
static thread_local char unformattedMeaning[256];  // a system's text, or "Unknown error N"

const char* socketErrorMeaning(int32_t code) {
    for (const SocketErrorRow& row : SocketErrorTable) {
        if (row.code == code) return row.text;
    }
    for (const SocketErrorRow& row : resolverErrorTexts) {
        if (row.code == code) return row.text;
    }
    // An error of the system that Windows Sockets has no name for (POSIX
    // only): what the system said, with its number.
    if (netSystemErrorText(code, unformattedMeaning, static_cast<int32_t>(sizeof unformattedMeaning)))
        return unformattedMeaning;
    snprintf(unformattedMeaning, sizeof unformattedMeaning, "Unknown error %d", code);
    return unformattedMeaning;
}

const char* socketErrorText(const char* label) {
    int32_t code = netLastError();
    snprintf(socketErrorBuffer, sizeof socketErrorBuffer, "%s : %s", label, socketErrorMeaning(code));
    socketErrorBuffer[sizeof socketErrorBuffer - 1] = '\0';
    return socketErrorBuffer;
}
