// POSIX error numbers as Windows Sockets codes, and the system's own text of
// an error that has no such code.
#include "platform/linux/linux_errors.h"

#include <errno.h>
#include <locale.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

enum { kMaxErrnosPerCode = 3 };
struct ErrnoRow {
    int32_t code;                   // Windows Sockets code
    int errnos[kMaxErrnosPerCode];  // errno values that mean it; 0 ends the list
};

#define KELVA_ERRNO_ROW(name, code, where, text, ...) {code, {__VA_ARGS__}},
static const ErrnoRow errnoRows[] = {KELVA_SOCKET_ERROR_CODES(KELVA_ERRNO_ROW)};
#undef KELVA_ERRNO_ROW

int32_t wsaCodeForErrno(int e) {
    if (e == 0) return kWsaNoError;
    for (const ErrnoRow& row : errnoRows) {
        for (int k = 0; k < kMaxErrnosPerCode && row.errnos[k] != 0; ++k) {
            if (row.errnos[k] == e) return row.code;
        }
    }
    return kSystemErrorBase + e;
}

int32_t wsaCodeForResolverError(int result, int savedErrno) {
    switch (result) {
        case EAI_AGAIN:
            return kWsaTRY_AGAIN;
        case EAI_FAIL:
            return kWsaNO_RECOVERY;
        case EAI_NODATA:
            return kWsaNO_DATA;
        case EAI_ADDRFAMILY:
            return kWsaNO_DATA;  // the name has addresses, none IPv4
        case EAI_MEMORY:
            return kWsaENOBUFS;
        case EAI_SYSTEM:
            return wsaCodeForErrno(savedErrno);
        default:
            return kWsaHOST_NOT_FOUND;
    }
}

bool netSystemErrorText(int32_t code, char* text, int32_t size) {
    if (code < kSystemErrorBase || code >= kSystemErrorEnd || size <= 0) return false;
    int e = code - kSystemErrorBase;
    // The "C" locale's texts: a host that has set a locale of its own must
    // not turn the library's messages into its language.
    static const locale_t english = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* meaning = english != static_cast<locale_t>(0) ? strerror_l(e, english) : "Unknown system error";
    snprintf(text, static_cast<size_t>(size), "%s (system error %d)", meaning, e);
    return true;
}
