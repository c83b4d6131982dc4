// POSIX error numbers as the host reads them: the ones Windows Sockets has a
// name for take that code and its text; every other one keeps the system's
// own words and number and never lands on a row of another error.
#include <errno.h>
#include <netdb.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/linux/linux_errors.h"
#include "wire/socket_messages.h"

namespace {

struct ErrnoCase {
    int e;
    const char* name;
    int32_t code;
    const char* text;  // what follows "label : "
};

const ErrnoCase kErrnoCases[] = {
    {0, "0", 0, "No error"},
    {EPROTO, "EPROTO", kSystemErrorBase + EPROTO, "Protocol error (system error 71)"},
    {ENOSYS, "ENOSYS", kSystemErrorBase + ENOSYS, "Function not implemented (system error 38)"},
    {EDEADLK, "EDEADLK", kSystemErrorBase + EDEADLK, "Resource deadlock avoided (system error 35)"},
    {EIO, "EIO", kSystemErrorBase + EIO, "Input/output error (system error 5)"},
    {ECONNRESET, "ECONNRESET", 10054, "Connection reset by peer"},
    {EPIPE, "EPIPE", 10054, "Connection reset by peer"},
    {ECONNABORTED, "ECONNABORTED", 10053, "Software caused connection abort"},
    {EAGAIN, "EAGAIN", 10035, "Operation would block"},
    {ENOMEM, "ENOMEM", 10055, "No buffer space available"},
    {EPERM, "EPERM", 10013, "Permission denied"},
    {ENFILE, "ENFILE", 10024, "Too many open sockets"},
    {ETIMEDOUT, "ETIMEDOUT", 10060, "Connection timed out"},
    {EHOSTUNREACH, "EHOSTUNREACH", 10065, "No route to host"},
    {EREMOTE, "EREMOTE", 10071, "Too many levels of remote in path"},
};

TEST(PosixErrors, EachErrnoGivesItsCodeAndText) {
    for (const ErrnoCase& c : kErrnoCases) {
        int32_t code = wsaCodeForErrno(c.e);
        EXPECT_EQ(code, c.code) << c.name;
        netSetLastError(code);
        EXPECT_EQ(std::string(socketErrorText("label")), std::string("label : ") + c.text) << c.name;
    }
}

// The list's errno column, code by code.
struct ListedErrnos {
    int32_t code;
    int errnos[3];
};
#define LISTED_ERRNOS(name, code, where, text, ...) {code, {__VA_ARGS__}},
const ListedErrnos kListed[] = {KELVA_SOCKET_ERROR_CODES(LISTED_ERRNOS)};
#undef LISTED_ERRNOS

bool listNames(int32_t code, int e) {
    for (const ListedErrnos& row : kListed) {
        if (row.code != code) continue;
        for (int k : row.errnos) {
            if (k == e && k != 0) return true;
        }
    }
    return false;
}

TEST(PosixErrors, NoErrnoLandsOnTheRowOfAnotherError) {
    for (int e = 1; e < 200; ++e) {
        int32_t code = wsaCodeForErrno(e);
        std::string meaning = socketErrorMeaning(code);
        if (code == kSystemErrorBase + e) {
            // The system's words with the number, never a row of the table.
            EXPECT_NE(meaning.find("(system error " + std::to_string(e) + ")"), std::string::npos)
                << "errno " << e << ": " << meaning;
            for (const SocketErrorRow& row : SocketErrorTable) EXPECT_NE(row.code, code) << "errno " << e;
        } else {
            EXPECT_TRUE(listNames(code, e))
                << "errno " << e << " became " << code << " (" << meaning << "), which the list does not give it";
        }
    }
}

struct ResolverCase {
    int result;
    int savedErrno;
    const char* name;
    const char* text;
};

TEST(PosixErrors, NameResolutionFailuresGiveTheirUsualTexts) {
    const ResolverCase cases[] = {
        {EAI_NONAME, 0, "EAI_NONAME", "Host not found"},
        {EAI_AGAIN, 0, "EAI_AGAIN", "Non-authoritative host not found"},
        {EAI_FAIL, 0, "EAI_FAIL", "Non-recoverable name server error"},
        {EAI_NODATA, 0, "EAI_NODATA", "No host data of that type was found"},
        {EAI_ADDRFAMILY, 0, "EAI_ADDRFAMILY", "No host data of that type was found"},
        {EAI_MEMORY, 0, "EAI_MEMORY", "No buffer space available"},
        {EAI_SYSTEM, ECONNREFUSED, "EAI_SYSTEM with ECONNREFUSED", "Connection refused"},
        {EAI_SYSTEM, EPROTO, "EAI_SYSTEM with EPROTO", "Protocol error (system error 71)"},
    };
    for (const ResolverCase& c : cases) {
        netSetLastError(wsaCodeForResolverError(c.result, c.savedErrno));
        EXPECT_EQ(std::string(socketErrorText("look-up")), std::string("look-up : ") + c.text) << c.name;
    }
}

TEST(PosixErrors, OnlyTheSystemRangeHasSystemTexts) {
    char text[64];
    EXPECT_FALSE(netSystemErrorText(kSystemErrorBase - 1, text, sizeof text));
    EXPECT_FALSE(netSystemErrorText(kSystemErrorEnd, text, sizeof text));
    EXPECT_FALSE(netSystemErrorText(10054, text, sizeof text));
    ASSERT_TRUE(netSystemErrorText(kSystemErrorBase + EPROTO, text, sizeof text));
    EXPECT_STREQ(text, "Protocol error (system error 71)");
    // Cut to the area, still terminated.
    char small[9];
    ASSERT_TRUE(netSystemErrorText(kSystemErrorBase + EPROTO, small, sizeof small));
    EXPECT_STREQ(small, "Protocol");
}

}  // namespace
