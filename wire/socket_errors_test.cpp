// The socket error texts: every row of the table, a code without a row, the
// length limit, and texts formatted on two threads at once.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "wire/socket_messages.h"

namespace {

struct ErrorRow {
    int32_t code;
    const char* text;
};

// The texts as the hosts' users know them, to the letter.
const ErrorRow kRows[] = {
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

TEST(SocketErrorText, EveryCodeOfTheTableGivesItsText) {
    for (const ErrorRow& row : kRows) {
        netSetLastError(row.code);
        EXPECT_EQ(std::string(socketErrorText("Sending")), std::string("Sending : ") + row.text) << "code " << row.code;
        EXPECT_STREQ(socketErrorMeaning(row.code), row.text) << "code " << row.code;
    }
}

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

TEST(SocketErrorText, CodesWithoutARowStillGiveLabelAndMeaning) {
    const int32_t codes[] = {11002, 11003, 10001, -1, 99999};
    for (int32_t code : codes) {
        netSetLastError(code);
        EXPECT_EQ(std::string(socketErrorText("receiveInt")), "receiveInt : Unknown error " + std::to_string(code));
    }
}

TEST(SocketErrorText, ReadsTheLastErrorAtTheTimeOfTheCall) {
    netSetLastError(10053);
    std::string first = socketErrorText("a");
    netSetLastError(10060);
    std::string second = socketErrorText("b");
    EXPECT_EQ(first, "a : Software caused connection abort");
    EXPECT_EQ(second, "b : Connection timed out");
}

TEST(SocketErrorText, LongLabelIsCutAtTwoThousandFortySevenBytes) {
    std::string label(3000, 'L');
    netSetLastError(10054);
    const char* text = socketErrorText(label.c_str());
    ASSERT_EQ(strlen(text), 2047u);
    EXPECT_EQ(std::string(text), label.substr(0, 2047));
}

TEST(SocketErrorText, TwoThreadsFormattingAtOnceNeverMixTheirTexts) {
    std::atomic<int> ready{0};
    std::atomic<int> mixed{0};
    const char* buffers[2] = {nullptr, nullptr};
    auto run = [&](int who, int32_t code, const char* label, const char* expected) {
        // Each thread has its own last error, as Windows Sockets keeps it.
        netSetLastError(code);
        ++ready;
        while (ready.load() < 2) sleepMs(0);
        for (int i = 0; i < 20000; ++i) {
            const char* text = socketErrorText(label);
            if (strcmp(text, expected) != 0) ++mixed;
            buffers[who] = text;
        }
        if (netLastError() != code) ++mixed;
    };
    std::thread reader(run, 0, 10054, "In KELVA_COM_START_THREAD, Recieving",
                       "In KELVA_COM_START_THREAD, Recieving : Connection reset by peer");
    std::thread host(run, 1, 10061, "Sending", "Sending : Connection refused");
    reader.join();
    host.join();
    EXPECT_EQ(mixed.load(), 0);
    // Each thread formatted into a buffer of its own.
    EXPECT_NE(buffers[0], buffers[1]);
}

}  // namespace
