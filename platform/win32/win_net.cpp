// Windows Sockets behind the platform contract. Handles are the SOCKET values
// themselves; 0 and negative values are refused before they reach Winsock.
// A socket the host receives on with a limit is non-blocking meanwhile.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string.h>

#include <atomic>

static SOCKET socketOf(SocketHandle s) {
    if (s <= 0) {
        WSASetLastError(kWsaENOTSOCK);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(s);
}

static int32_t failWith(int32_t code) {
    WSASetLastError(code);
    return -1;
}

// Which sockets netRecvWithin left in the host's mode. Under Wine every
// socket call is a round trip to the wineserver, and a receive with a limit
// on a blocking socket needs a look first (select, itself several round
// trips) and then the receive. The receive timeout would do it in one call,
// but Windows leaves a socket whose receive timed out that way in an
// indeterminate state, and one whose overlapped receive was cancelled in an
// undefined one. In the mode the socket is non-blocking and raises an event
// at each arrival (WSAEventSelect), so a limited receive is one receive,
// and when that finds nothing a wait on that event and one more. The mode
// is kept from one limited receive to the next (changing it is a call of
// its own) until netEndReceiveLimit; meanwhile the other calls here wait
// for room or bytes themselves, so no caller sees the mode. Windows has no
// call that tells a socket's mode, hence this table. Handles are multiples
// of 4; one outside the table stays blocking and takes the look.
enum { kTrackedSockets = 65536 };
static std::atomic<bool> nonBlockingMode[kTrackedSockets];  // by handle / 4; written by the socket's owner
// The auto-reset event that the socket's arrivals raise while in the mode,
// made at its first entry and closed with the socket.
static std::atomic<HANDLE> arrivalEvents[kTrackedSockets];

static std::atomic<bool>* modeEntry(SOCKET w) {
    uintptr_t handle = static_cast<uintptr_t>(w);
    if (handle % 4 != 0 || handle / 4 >= kTrackedSockets) return nullptr;
    return &nonBlockingMode[handle / 4];
}

static bool isNonBlocking(SOCKET w) {
    std::atomic<bool>* entry = modeEntry(w);
    return entry != nullptr && entry->load(std::memory_order_relaxed);
}

// A handle that Windows hands out anew starts blocking and with no event,
// whatever a closed socket of the same value had.
static void forgetMode(SOCKET w) {
    std::atomic<bool>* entry = modeEntry(w);
    if (entry == nullptr) return;
    entry->store(false, std::memory_order_relaxed);
    HANDLE event = arrivalEvents[entry - nonBlockingMode].exchange(nullptr);
    if (event != nullptr) CloseHandle(event);
}

// Puts the socket into the mode asked for, unless it is there. False when
// the socket cannot be tracked or the system refused.
static bool setNonBlocking(SOCKET w, bool on) {
    std::atomic<bool>* entry = modeEntry(w);
    if (entry == nullptr) return false;
    if (entry->load(std::memory_order_relaxed) == on) return true;
    std::atomic<HANDLE>& event = arrivalEvents[entry - nonBlockingMode];
    if (on) {
        if (event.load() == nullptr) {
            HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (made == nullptr) return false;
            event.store(made);
        }
        // Makes the socket non-blocking, and has each arrival raise the event.
        if (WSAEventSelect(w, event.load(), FD_READ | FD_CLOSE) != 0) return false;
    } else {
        u_long value = 0;
        if (WSAEventSelect(w, nullptr, 0) != 0 || ioctlsocket(w, FIONBIO, &value) != 0) return false;
    }
    entry->store(on, std::memory_order_relaxed);
    return true;
}

static HANDLE arrivalEvent(SOCKET w) {
    std::atomic<bool>* entry = modeEntry(w);
    return entry == nullptr ? nullptr : arrivalEvents[entry - nonBlockingMode].load();
}

// Sleeps until the socket is readable (or, with forSend, writable), for a
// call that found a non-blocking socket not ready and must wait as a
// blocking one would. False when the wait itself failed; a wait that a
// cancel cut short counts as over, and the call it serves tries again.
// The select of one socket: readable, or with forSend writable, within the
// limit (null: without one). select's result.
static int selectOne(SOCKET w, bool forSend, timeval* limit) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(w, &ready);
    return select(0, forSend ? nullptr : &ready, forSend ? &ready : nullptr, nullptr, limit);
}

static bool waitUntilReady(SOCKET w, bool forSend) {
    if (selectOne(w, forSend, nullptr) != SOCKET_ERROR) return true;
    int code = WSAGetLastError();
    return code == WSAEINTR || code == WSA_OPERATION_ABORTED;
}

static sockaddr_in ipv4(Ipv4Address address, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

int32_t netStartup(void) {
    WSADATA data;
    return WSAStartup(0x0101, &data);
}

SocketHandle netOpenStream(void) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    forgetMode(s);
    return static_cast<SocketHandle>(s);
}

int32_t netConnect(SocketHandle s, Ipv4Address address, uint16_t port) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    if (int32_t code = platformFault(kCallConnect)) return failWith(code);
    sockaddr_in a = ipv4(address, port);
    return connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int32_t netBind(SocketHandle s, Ipv4Address address, uint16_t port) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    sockaddr_in a = ipv4(address, port);
    return bind(w, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int32_t netListen(SocketHandle s, int32_t backlog) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    return listen(w, backlog) == 0 ? 0 : -1;
}

SocketHandle netAccept(SocketHandle s, Ipv4Address* peerAddress) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return kNoSocket;
    if (int32_t code = platformFault(kCallAccept)) return failWith(code);
    sockaddr_in a;
    int len = sizeof a;
    SOCKET c = accept(w, reinterpret_cast<sockaddr*>(&a), &len);
    if (c == INVALID_SOCKET) return kNoSocket;
    forgetMode(c);
    if (peerAddress) *peerAddress = a.sin_addr.s_addr;
    return static_cast<SocketHandle>(c);
}

Ipv4Address netLocalAddress(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return kInvalidAddress;
    sockaddr_in a;
    int len = sizeof a;
    if (getsockname(w, reinterpret_cast<sockaddr*>(&a), &len) != 0) return kInvalidAddress;
    return a.sin_addr.s_addr;
}

uint16_t netLocalPort(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return 0;
    sockaddr_in a;
    int len = sizeof a;
    if (getsockname(w, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int32_t netSend(SocketHandle s, const void* bytes, int32_t len) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    if (int32_t code = platformFault(kCallSend)) return failWith(code);
    int length = platformSendLength(len);
    for (;;) {
        int r = send(w, static_cast<const char*>(bytes), length, 0);
        if (r != SOCKET_ERROR) return r;
        // Full send memory on a socket in the host's non-blocking mode:
        // wait for room, as a blocking send does.
        if (WSAGetLastError() != WSAEWOULDBLOCK || !waitUntilReady(w, true)) return -1;
    }
}

// Whether a receive would return at once: Windows has no per-call flag for a
// receive that does not wait, so a select with no wait asks first. A socket
// that is readable has data, the end of the stream or an error. Returns 1,
// 0 when nothing is waiting, or -1 when select failed.
static int32_t receiveWouldReturn(SOCKET w) {
    timeval none = {0, 0};
    int ready = selectOne(w, false, &none);
    if (ready == SOCKET_ERROR) return -1;
    return ready > 0 ? 1 : 0;
}

// Whether the connection still has its peer: true after the peer shut down
// its side, false once a reset has ended the connection.
static bool stillConnected(SOCKET w) {
    sockaddr_in peer;
    int len = sizeof peer;
    return getpeername(w, reinterpret_cast<sockaddr*>(&peer), &len) == 0 || WSAGetLastError() != WSAENOTCONN;
}

// After a receive that the peer's reset failed: the bytes that came before
// the reset and are still waiting, or 0 when none are. Under Wine a receive
// that waits when the peer's last bytes and its reset arrive together is
// told the reset now and then with those bytes still unread; the receive
// after it hands them out (Windows itself drops them with the reset, and
// then this finds none). A reset socket is readable, so this never waits.
static int32_t bytesBeforeReset(SOCKET w, char* area, int32_t room, int sysFlags) {
    if (!isNonBlocking(w) && receiveWouldReturn(w) != 1) return 0;
    int r = recv(w, area, room, sysFlags & ~MSG_WAITALL);
    return r > 0 ? r : 0;
}

int32_t netRecv(SocketHandle s, void* bytes, int32_t len, int32_t flags) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    bool nonBlocking = isNonBlocking(w);
    bool noWait = (flags & kRecvNoWait) != 0;
    // A blocking socket is asked first; so is a non-blocking one under a
    // test's fault hook, which must see only the calls that find something.
    if (noWait && (!nonBlocking || platformFaultHookInstalled())) {
        int32_t ready = receiveWouldReturn(w);
        if (ready < 0) return -1;
        if (ready == 0) return failWith(kWsaEWOULDBLOCK);
    }
    if (int32_t code = platformFault(kCallRecv)) return failWith(code);
    int sysFlags = 0;
    // Windows refuses MSG_WAITALL on a non-blocking socket; the loop below
    // completes a wait-all receive in either mode.
    if ((flags & kRecvWaitAll) && !nonBlocking) sysFlags |= MSG_WAITALL;
    if (flags & kRecvPeek) sysFlags |= MSG_PEEK;
    bool waitAll = (flags & kRecvWaitAll) && !(flags & kRecvPeek);
    int32_t got = 0;
    for (;;) {
        int r = recv(w, static_cast<char*>(bytes) + got, len - got, sysFlags);
        if (r == SOCKET_ERROR) {
            int code = WSAGetLastError();
            // Nothing there on a socket in the host's non-blocking mode: a
            // no-wait receive says so, any other waits as a blocking one.
            if (code == WSAEWOULDBLOCK) {
                if (noWait) return got > 0 ? got : -1;
                if (!waitUntilReady(w, false)) return -1;
                continue;
            }
            // A receive side that netShutdownBoth ended, or a receive that it
            // cancelled, is the end of the stream, as on POSIX.
            if (code == WSAESHUTDOWN || code == WSA_OPERATION_ABORTED || code == WSAEINTR) return got;
            // The peer's bytes first, then its reset, as on POSIX.
            if (code == WSAECONNRESET) {
                int32_t before = bytesBeforeReset(w, static_cast<char*>(bytes) + got, len - got, sysFlags);
                if (before > 0) {
                    got += before;
                    if (!waitAll || got >= len) return got;
                    continue;
                }
                return failWith(WSAECONNRESET);
            }
            // Any other failure, even part-way through a wait-all receive
            // that Wine hands back in pieces, is the failure: a short count
            // would pass for the peer's clean end of the stream.
            return -1;
        }
        if (r == 0) {
            // Wine reports a reset that came before the receive as the end
            // of the stream. Part-way through an array that would pass for
            // a clean close: a peer that only shut down its side is still
            // connected, a reset one is not.
            if (waitAll && got > 0 && !stillConnected(w)) return failWith(WSAECONNRESET);
            return got;
        }
        got += r;
        // Wine hands back what has arrived even with MSG_WAITALL: finish the
        // wait-all receive here, as Windows itself would.
        if (!waitAll || got >= len) return got;
    }
}

// What a receive in the host's mode found, for a limited receive that is
// over: the end of the stream or a failure is told once by the event and is
// there for every later receive too, so the event is raised again for the
// next wait.
static int32_t endOrFailureTold(HANDLE arrived, int32_t r) {
    int code = WSAGetLastError();
    SetEvent(arrived);
    WSASetLastError(code);
    return r;
}

static bool foundNothing(int32_t r) { return r < 0 && WSAGetLastError() == WSAEWOULDBLOCK; }

int32_t netRecvWithin(SocketHandle s, void* bytes, int32_t len, int32_t timeoutMs) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    // In the mode: a receive, and only when it finds nothing a wait on the
    // arrival event and one more receive. Without it (a handle the table
    // cannot hold, or the system refused), and under a test's fault hook,
    // which counts only calls that find something, a look and then a
    // receive.
    bool inMode = setNonBlocking(w, true) && !platformFaultHookInstalled();
    if (timeoutMs == 0) return netRecv(s, bytes, len, kRecvNoWait);
    if (inMode) {
        HANDLE arrived = arrivalEvent(w);
        // The receive first: in a coupled exchange the peer's bytes have
        // mostly come while the caller was busy, and under Wine the wait
        // that would find its event raised is a round trip of its own. The
        // event stays raised for the bytes taken here; a later wait that it
        // ends at once finds nothing and waits on.
        int32_t r = netRecv(s, bytes, len, kRecvNoWait);
        if (!foundNothing(r)) return r > 0 ? r : endOrFailureTold(arrived, r);
        // The clock only for a receive that waits, and only once.
        int64_t start = perfCounter();
        DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        for (;;) {
            DWORD waited = WaitForSingleObject(arrived, wait);
            r = netRecv(s, bytes, len, kRecvNoWait);
            if (!foundNothing(r)) return r > 0 ? r : endOrFailureTold(arrived, r);
            if (waited != WAIT_OBJECT_0) return failWith(kWsaEWOULDBLOCK);
            // Raised for bytes that an earlier receive took: wait on.
            if (timeoutMs > 0) {
                int64_t spent = (perfCounter() - start) * 1000 / perfFrequency();
                if (spent >= timeoutMs) return failWith(kWsaEWOULDBLOCK);
                wait = static_cast<DWORD>(timeoutMs - spent);
            }
        }
    }
    int32_t ready = netWaitReadable(s, timeoutMs);
    if (ready < 0) return -1;
    if (ready == 0) return failWith(kWsaEWOULDBLOCK);
    // Readable: this receive returns at once, in either mode.
    return netRecv(s, bytes, len, isNonBlocking(w) ? kRecvNoWait : 0);
}

void netEndReceiveLimit(SocketHandle s) {
    SOCKET w = socketOf(s);
    // When the system refuses, the calls here still wait as on a blocking
    // socket: slower, never wrong.
    if (w != INVALID_SOCKET && isNonBlocking(w)) setNonBlocking(w, false);
}

int32_t netShutdownSend(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    return shutdown(w, SD_SEND) == 0 ? 0 : -1;
}

int32_t netShutdownBoth(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    if (shutdown(w, SD_BOTH) != 0) return -1;
    // A limited receive in the host's mode sleeps on the arrival event,
    // which the socket's own shutdown does not raise.
    if (HANDLE arrived = arrivalEvent(w)) SetEvent(arrived);
    // Shutting down does not wake a receive already blocked on the socket
    // (Wine); cancelling the socket's pending calls does, and netRecv turns
    // the cancelled receive into the end of the stream.
    CancelIoEx(reinterpret_cast<HANDLE>(w), nullptr);
    return 0;
}

int32_t netClose(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    forgetMode(w);
    return closesocket(w) == 0 ? 0 : -1;
}

int32_t netAllowAddressReuse(SocketHandle s) {
    // SO_REUSEADDR on Windows lets a second listener steal the port: keep the
    // system's exclusive default.
    return socketOf(s) == INVALID_SOCKET ? -1 : 0;
}

int32_t netSetNoDelay(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    BOOL on = TRUE;
    return setsockopt(w, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 ? 0 : -1;
}

int32_t netLastError(void) { return WSAGetLastError(); }

void netSetLastError(int32_t code) { WSASetLastError(code); }

int32_t netHostName(char* name, int32_t size) {
    if (size <= 0) return failWith(kWsaEFAULT);
    if (gethostname(name, size) != 0) {
        name[0] = '\0';
        return -1;
    }
    name[size - 1] = '\0';
    return 0;
}

Ipv4Address netResolveName(const char* name) {
    hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
        if (host != nullptr) WSASetLastError(11004);
        return kInvalidAddress;
    }
    Ipv4Address address;
    memcpy(&address, host->h_addr_list[0], 4);
    return address;
}
