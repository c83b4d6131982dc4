// The socket error texts: every row of the table, a code without a row, the
// length limit, and texts formatted on two threads at once.
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "wire/socket_messages.h"

namespace {

// One expected row. The words are written out here instead of being taken from the library's list,
// so that a change to a text in that list fails a test.
struct ErrorRow {
    int32_t code;
    const char* text;
    const char* windowsName;  // the standard name of the code, not stored by the library
};

// The texts as the hosts' users know them, to the letter, with the name each
// code has in Windows Sockets.
const ErrorRow kRows[] = {
    {0, "No error", "(no error)"},
    {10004, "Interrupted system call", "WSAEINTR"},
    {10009, "Bad file number", "WSAEBADF"},
    {10013, "Permission denied", "WSAEACCES"},
    {10014, "Bad address", "WSAEFAULT"},
    {10022, "Invalid argument", "WSAEINVAL"},
    {10024, "Too many open sockets", "WSAEMFILE"},
    {10035, "Operation would block", "WSAEWOULDBLOCK"},
    {10036, "Operation now in progress", "WSAEINPROGRESS"},
    {10037, "Operation already in progress", "WSAEALREADY"},
    {10038, "Socket operation on non-socket", "WSAENOTSOCK"},
    {10039, "Destination address required", "WSAEDESTADDRREQ"},
    {10040, "Message too long", "WSAEMSGSIZE"},
    {10041, "Protocol wrong type for socket", "WSAEPROTOTYPE"},
    {10042, "Bad protocol option", "WSAENOPROTOOPT"},
    {10043, "Protocol not supported", "WSAEPROTONOSUPPORT"},
    {10044, "Socket type not supported", "WSAESOCKTNOSUPPORT"},
    {10045, "Operation not supported on socket", "WSAEOPNOTSUPP"},
    {10046, "Protocol family not supported", "WSAEPFNOSUPPORT"},
    {10047, "Address family not supported", "WSAEAFNOSUPPORT"},
    {10048, "Address already in use", "WSAEADDRINUSE"},
    {10049, "Can't assign requested address", "WSAEADDRNOTAVAIL"},
    {10050, "Network is down", "WSAENETDOWN"},
    {10051, "Network is unreachable", "WSAENETUNREACH"},
    {10052, "Net connection reset", "WSAENETRESET"},
    {10053, "Software caused connection abort", "WSAECONNABORTED"},
    {10054, "Connection reset by peer", "WSAECONNRESET"},
    {10055, "No buffer space available", "WSAENOBUFS"},
    {10056, "Socket is already connected", "WSAEISCONN"},
    {10057, "Socket is not connected", "WSAENOTCONN"},
    {10058, "Can't send after socket shutdown", "WSAESHUTDOWN"},
    {10059, "Too many references, can't splice", "WSAETOOMANYREFS"},
    {10060, "Connection timed out", "WSAETIMEDOUT"},
    {10061, "Connection refused", "WSAECONNREFUSED"},
    {10062, "Too many levels of symbolic links", "WSAELOOP"},
    {10063, "File name too long", "WSAENAMETOOLONG"},
    {10064, "Host is down", "WSAEHOSTDOWN"},
    {10065, "No route to host", "WSAEHOSTUNREACH"},
    {10066, "Directory not empty", "WSAENOTEMPTY"},
    {10067, "Too many processes", "WSAEPROCLIM"},
    {10068, "Too many users", "WSAEUSERS"},
    {10069, "Disc quota exceeded", "WSAEDQUOT"},
    {10070, "Stale NFS file handle", "WSAESTALE"},
    {10071, "Too many levels of remote in path", "WSAEREMOTE"},
    {10091, "Network system is unavailable", "WSASYSNOTREADY"},
    {10092, "Winsock version out of range", "WSAVERNOTSUPPORTED"},
    {10093, "WSAStartup not yet called", "WSANOTINITIALISED"},
    {10101, "Graceful shutdown in progress", "WSAEDISCON"},
    {11001, "Host not found", "WSAHOST_NOT_FOUND"},
    {11004, "No host data of that type was found", "WSANO_DATA"},
};

// Checks both ways to a text: through the thread's last error with a label in front, and straight
// from the code.
TEST(SocketErrorText, EveryCodeOfTheTableGivesItsText) {
    for (const ErrorRow& row : kRows) {
        netSetLastError(row.code);
        EXPECT_EQ(std::string(socketErrorText("Sending")), std::string("Sending : ") + row.text) << "code " << row.code;
        EXPECT_STREQ(socketErrorMeaning(row.code), row.text) << "code " << row.code;
    }
}

// The label is used as it stands and " : " is always put after it. A label that itself ends in ":
// " therefore gives the doubled "address:  : Host not found", which is expected here.
TEST(SocketErrorText, TheExamplesOfTheLabels) {
    netSetLastError(10054);
    EXPECT_STREQ(socketErrorText("Sending"), "Sending : Connection reset by peer");
    netSetLastError(0);
    EXPECT_STREQ(socketErrorText("Sending"), "Sending : No error");
    netSetLastError(11001);
    EXPECT_STREQ(socketErrorText("An error occurred while looking up the address: "),
                 "An error occurred while looking up the address:  : Host not found");
    netSetLastError(10061);
    EXPECT_STREQ(socketErrorText("In KELVA_COM_INIT_Cpp, Recieving"),
                 "In KELVA_COM_INIT_Cpp, Recieving : Connection refused");
}

// The one list of codes, as (Windows name, code) pairs.
struct ListedCode {
    // Carries the "WSA" prefix that LISTED_CODE puts in front, so it compares directly with
    // ErrorRow::windowsName.
    std::string windowsName;
    int32_t code;
};
// #name turns the entry's name into a string, which joins the literal before it: ECONNRESET with
// 10054 becomes {"WSAECONNRESET", 10054}. The entry's further columns fall into the unused "..."
// part.
#define LISTED_CODE(name, code, ...) {"WSA" #name, code},
const ListedCode kListedCodes[] = {KELVA_SOCKET_ERROR_CODES(LISTED_CODE)};
#undef LISTED_CODE

// The codes of the list whose words stand outside the table.
const ErrorRow kResolverTexts[] = {
    {11002, "Non-authoritative host not found", "WSATRY_AGAIN"},
    {11003, "Non-recoverable name server error", "WSANO_RECOVERY"},
};

// Returns the first entry with this code, or nullptr when the list has none. The pointer leads
// into the static kListedCodes, so it stays valid.
const ListedCode* listedCode(int32_t code) {
    for (const ListedCode& listed : kListedCodes) {
        if (listed.code == code) return &listed;
    }
    return nullptr;
}

TEST(SocketErrorTable, HoldsTheFiftyRowsInTheirOrder) {
    // Has to be an ASSERT and come first: the loop runs to kSocketErrorRows and indexes kRows with
    // the same i, so a shorter kRows would be read past its end.
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], static_cast<size_t>(kSocketErrorRows));
    for (int32_t i = 0; i < kSocketErrorRows; ++i) {
        EXPECT_EQ(SocketErrorTable[i].code, kRows[i].code) << "row " << i;
        EXPECT_STREQ(SocketErrorTable[i].text, kRows[i].text) << "row " << i;
    }
}

// Goes from the expected rows to the list; EveryCodeOfTheListHasWordsOfItsOwn goes the other way,
// so an entry missing on either side is noticed.
TEST(SocketErrorTable, EveryRowIsInTheListUnderItsWindowsName) {
    for (const ErrorRow& row : kRows) {
        if (row.code == kWsaNoError) continue;  // "(no error)" has no Windows name
        const ListedCode* listed = listedCode(row.code);
        // ASSERT leaves the test here, as the next line dereferences the pointer.
        ASSERT_NE(listed, nullptr) << row.windowsName << " (" << row.code << ") is not in the list";
        EXPECT_EQ(listed->windowsName, row.windowsName) << "code " << row.code;
    }
}

// Each listed code must have its words in exactly one place: 10054 needs one row of the table,
// while 11002 needs none there and its text from the resolver words.
TEST(SocketErrorTable, EveryCodeOfTheListHasWordsOfItsOwn) {
    std::set<int32_t> seen;
    for (const ListedCode& listed : kListedCodes) {
        // insert reports false in .second when the code was already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(seen.insert(listed.code).second) << listed.windowsName << " is listed twice";
        int32_t rows = 0;
        // Counts through the whole table instead of stopping at the first match, so a code with
        // two rows gives 2 and fails below.
        for (const SocketErrorRow& row : SocketErrorTable) rows += row.code == listed.code ? 1 : 0;
        const ErrorRow* resolver = nullptr;
        for (const ErrorRow& r : kResolverTexts) {
            if (r.code == listed.code) resolver = &r;
        }
        if (resolver != nullptr) {
            // socketErrorMeaning searches the table first, so a row there would hide the
            // resolver's text for the same code.
            EXPECT_EQ(rows, 0) << listed.windowsName;
            EXPECT_EQ(listed.windowsName, resolver->windowsName);
            EXPECT_STREQ(socketErrorMeaning(listed.code), resolver->text) << listed.windowsName;
        } else {
            EXPECT_EQ(rows, 1) << listed.windowsName << " (" << listed.code << ") has no row of the table";
        }
    }
    // The names the library uses are the list's.
    EXPECT_EQ(kWsaECONNRESET, 10054);
    EXPECT_EQ(kWsaHOST_NOT_FOUND, 11001);
    EXPECT_EQ(kWsaNO_DATA, 11004);
}

// Two of these codes have a row in the table (11001, 11004) and two only resolver words (11002,
// 11003); a caller must see no difference in form.
TEST(SocketErrorText, NameResolutionFailuresGiveTheirUsualTexts) {
    const ErrorRow cases[] = {
        {11001, "Host not found", "WSAHOST_NOT_FOUND"},
        {11002, "Non-authoritative host not found", "WSATRY_AGAIN"},
        {11003, "Non-recoverable name server error", "WSANO_RECOVERY"},
        {11004, "No host data of that type was found", "WSANO_DATA"},
    };
    for (const ErrorRow& c : cases) {
        netSetLastError(c.code);
        EXPECT_EQ(std::string(socketErrorText("An error occurred while looking up the address: ")),
                  std::string("An error occurred while looking up the address:  : ") + c.text)
            << c.windowsName;
    }
}

TEST(SocketErrorText, CodesWithoutARowStillGiveLabelAndMeaning) {
    // Neither Windows Sockets codes nor system errors of POSIX.
    const int32_t codes[] = {10001, 11005, -1, 99999, kSystemErrorEnd};

    // Each code has to miss the table, the resolver words and the system's own texts before
    // socketErrorMeaning falls back to the number. It is printed signed, so -1 reads "Unknown
    // error -1".
    for (int32_t code : codes) {
        netSetLastError(code);
        EXPECT_EQ(std::string(socketErrorText("receiveInt")), "receiveInt : Unknown error " + std::to_string(code));
    }
}

TEST(SocketErrorText, ReadsTheLastErrorAtTheTimeOfTheCall) {
    netSetLastError(10053);
    // Copied into a std::string because the second call on this thread writes over the same
    // buffer; a kept pointer would show the text of "b" in both checks.
    std::string first = socketErrorText("a");
    netSetLastError(10060);
    std::string second = socketErrorText("b");
    EXPECT_EQ(first, "a : Software caused connection abort");
    EXPECT_EQ(second, "b : Connection timed out");
}

// The buffer has 2048 bytes and snprintf keeps the last for the terminator, leaving 2047. The
// 3000-byte label fills them all, so neither " : " nor the meaning appears.
TEST(SocketErrorText, LongLabelIsCutAtTwoThousandFortySevenBytes) {
    std::string label(3000, 'L');
    netSetLastError(10054);
    const char* text = socketErrorText(label.c_str());
    ASSERT_EQ(strlen(text), 2047u);
    EXPECT_EQ(std::string(text), label.substr(0, 2047));
}

TEST(SocketErrorText, TwoThreadsFormattingAtOnceNeverMixTheirTexts) {
    std::atomic<int> ready{0};
    // Failures are counted in the threads and judged once after the joins; atomic because both
    // threads may add to it.
    std::atomic<int> mixed{0};
    // Each thread writes only its own element and the test reads them after the joins, so no lock
    // is needed. By then the threads' buffers are gone: the pointers may be compared, but not read
    // through.
    const char* buffers[2] = {nullptr, nullptr};
    auto run = [&](int who, int32_t code, const char* label, const char* expected) {
        // Each thread has its own last error, as Windows Sockets keeps it.
        netSetLastError(code);
        // Both threads check in and wait for each other before formatting. Without this the first
        // could finish its 20000 rounds before the second starts, and nothing would overlap. It
        // also means both threads are alive together, so their buffers cannot share one address by
        // reuse.
        ++ready;
        while (ready.load() < 2) sleepMs(0);
        for (int i = 0; i < 20000; ++i) {
            const char* text = socketErrorText(label);
            // Compared at once, before this thread's next call rewrites the buffer. The two
            // threads differ in label and code, so a piece of the other's text shows up as a
            // mismatch.
            if (strcmp(text, expected) != 0) ++mixed;
            buffers[who] = text;
        }
        // Formatting must leave the thread's last error as it was, and the other thread's code
        // must not have replaced it.
        if (netLastError() != code) ++mixed;
    };
    std::thread reader(run, 0, 10054, "In KELVA_COM_START_THREAD, Recieving",
                       "In KELVA_COM_START_THREAD, Recieving : Connection reset by peer");
    std::thread host(run, 1, 10061, "Sending", "Sending : Connection refused");
    // Both joins must come before the checks and before the test returns, since run refers to
    // ready, mixed and buffers on this stack.
    reader.join();
    host.join();
    EXPECT_EQ(mixed.load(), 0);
    // Each thread formatted into a buffer of its own.
    EXPECT_NE(buffers[0], buffers[1]);
}

}  // namespace
