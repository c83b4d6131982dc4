// The Windows Sockets error table and socketErrorText. Our own texts, so that
// messages read the same on every platform and system language; codes and
// texts come from the one list of platform/socket_error_codes.h.
#include <stdio.h>

#include "wire/socket_messages.h"

// The words of each code are a column of the one list of codes: a TABLE
// code makes a row of the table, in the list's order, after "No error".
#define KELVA_WORDS_TABLE(code, text) {code, text},
#define KELVA_WORDS_RESOLVER(code, text)
#define KELVA_TABLE_ROW(name, code, where, text, ...) KELVA_WORDS_##where(code, text)
const SocketErrorRow SocketErrorTable[kSocketErrorRows] = {{0, "No error"}, KELVA_SOCKET_ERROR_CODES(KELVA_TABLE_ROW)};
#undef KELVA_TABLE_ROW
#undef KELVA_WORDS_RESOLVER
#undef KELVA_WORDS_TABLE

// The codes of the name resolution that have no row, in their usual words,
// so that a failed look-up never reads "Unknown error".
#define KELVA_WORDS_TABLE(code, text)
#define KELVA_WORDS_RESOLVER(code, text) {code, text},
#define KELVA_RESOLVER_TEXT(name, code, where, text, ...) KELVA_WORDS_##where(code, text)
static const SocketErrorRow resolverErrorTexts[] = {KELVA_SOCKET_ERROR_CODES(KELVA_RESOLVER_TEXT)};
#undef KELVA_RESOLVER_TEXT
#undef KELVA_WORDS_RESOLVER
#undef KELVA_WORDS_TABLE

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
