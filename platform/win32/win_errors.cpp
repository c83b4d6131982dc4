// The one list of Windows Sockets codes held against the system's own
// constants, and the system-error texts that only POSIX reports.
#include "platform/platform.h"

#include <winsock2.h>

// A code of the list that differed from Winsock's would print the wrong
// text for every failure that reports it.
#define KELVA_CHECK_AGAINST_WINSOCK(name, code, ...) \
    static_assert(kWsa##name == WSA##name, "WSA" #name " differs from Winsock");
KELVA_SOCKET_ERROR_CODES(KELVA_CHECK_AGAINST_WINSOCK)
#undef KELVA_CHECK_AGAINST_WINSOCK

// Winsock reports every failure with a code of its own.
bool netSystemErrorText(int32_t, char*, int32_t) { return false; }
