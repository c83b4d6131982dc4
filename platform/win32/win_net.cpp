// Windows Sockets behind the platform contract. Handles are the SOCKET values
// themselves; 0 and negative values are refused before they reach Winsock.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string.h>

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
    int r = send(w, static_cast<const char*>(bytes), platformSendLength(len), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Whether a receive would return at once: Windows has no per-call flag for a
// receive that does not wait, so a select with no wait asks first. A socket
// that is readable has data, the end of the stream or an error. Returns 1,
// 0 when nothing is waiting, or -1 when select failed.
static int32_t receiveWouldReturn(SOCKET w) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(w, &readable);
    timeval none = {0, 0};
    int ready = select(0, &readable, nullptr, nullptr, &none);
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

int32_t netRecv(SocketHandle s, void* bytes, int32_t len, int32_t flags) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    if (flags & kRecvNoWait) {
        int32_t ready = receiveWouldReturn(w);
        if (ready < 0) return -1;
        if (ready == 0) return failWith(kWsaEWOULDBLOCK);
    }
    if (int32_t code = platformFault(kCallRecv)) return failWith(code);
    int sysFlags = 0;
    if (flags & kRecvWaitAll) sysFlags |= MSG_WAITALL;
    if (flags & kRecvPeek) sysFlags |= MSG_PEEK;
    bool waitAll = (flags & kRecvWaitAll) && !(flags & kRecvPeek);
    int32_t got = 0;
    for (;;) {
        int r = recv(w, static_cast<char*>(bytes) + got, len - got, sysFlags);
        if (r == SOCKET_ERROR) {
            int code = WSAGetLastError();
            // A receive side that netShutdownBoth ended, or a receive that it
            // cancelled, is the end of the stream, as on POSIX.
            if (code == WSAESHUTDOWN || code == WSA_OPERATION_ABORTED || code == WSAEINTR) return got;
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

int32_t netShutdownSend(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    return shutdown(w, SD_SEND) == 0 ? 0 : -1;
}

int32_t netShutdownBoth(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
    if (shutdown(w, SD_BOTH) != 0) return -1;
    // Shutting down does not wake a receive already blocked on the socket
    // (Wine); cancelling the socket's pending calls does, and netRecv turns
    // the cancelled receive into the end of the stream.
    CancelIoEx(reinterpret_cast<HANDLE>(w), nullptr);
    return 0;
}

int32_t netClose(SocketHandle s) {
    SOCKET w = socketOf(s);
    if (w == INVALID_SOCKET) return -1;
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
