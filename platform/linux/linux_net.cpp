// POSIX sockets behind the platform contract. Handles are descriptor + 1 and
// are honoured only for descriptors this library opened, so a zeroed or stale
// record can never reach a descriptor of the host's. errno is turned into the
// Windows Sockets code at the point of failure (linux_errors.h) and kept per
// thread.
#include "platform/platform.h"
#include "platform/linux/linux_errors.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static thread_local int32_t lastSocketError = 0;  // this thread's last Windows Sockets code

enum { kMaxDescriptors = 65536 };
static std::atomic<bool> ownedDescriptor[kMaxDescriptors];  // descriptors this library opened
// The receive timeout that netRecvWithin last set on a descriptor, in ms; 0
// none. Untouched entries stay zero pages.
static std::atomic<int32_t> receiveLimitMs[kMaxDescriptors];

// Sends and receives go to the kernel without the C library's wrappers.
// In a process with threads, as every coupled one is, each wrapped call
// switches the calling thread's cancellation type on and off around the
// system call: two locked operations and some forty instructions a call,
// twice a port and step, for a cancellation this library never asks for
// (a host thread cancelled inside a read would leave the socket's
// hand-over half done; this way the cancellation waits for the host's own
// next cancellation point). Sanitizer builds keep the C library's calls,
// which the sanitizers intercept to check the buffers that the kernel
// fills and reads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVA_WRAPPED_SOCKET_CALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELVA_WRAPPED_SOCKET_CALLS 1
#endif
#endif

static ssize_t systemSend(int fd, const void* bytes, size_t len, int flags) {
#ifdef KELVA_WRAPPED_SOCKET_CALLS
    return send(fd, bytes, len, flags);
#else
    return syscall(SYS_sendto, fd, bytes, len, flags, nullptr, 0);
#endif
}

static ssize_t systemRecv(int fd, void* bytes, size_t len, int flags) {
#ifdef KELVA_WRAPPED_SOCKET_CALLS
    return recv(fd, bytes, len, flags);
#else
    return syscall(SYS_recvfrom, fd, bytes, len, flags, nullptr, nullptr);
#endif
}

static int32_t failWith(int32_t code) {
    lastSocketError = code;
    return -1;
}

static int32_t failFromErrno(void) { return failWith(wsaCodeForErrno(errno)); }

// The descriptor behind a handle, or -1 (with 10038) when the handle is not
// one of ours.
static int descriptorOf(SocketHandle s) {
    if (s <= 0 || s > kMaxDescriptors) {
        lastSocketError = kWsaENOTSOCK;
        return -1;
    }
    int fd = s - 1;
    if (!ownedDescriptor[fd].load(std::memory_order_acquire)) {
        lastSocketError = kWsaENOTSOCK;
        return -1;
    }
    return fd;
}

static SocketHandle adopt(int fd) {
    if (fd >= kMaxDescriptors) {
        close(fd);
        return failWith(10024);
    }
    receiveLimitMs[fd].store(0, std::memory_order_relaxed);
    ownedDescriptor[fd].store(true, std::memory_order_release);
    return fd + 1;
}

static sockaddr_in ipv4(Ipv4Address address, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

int32_t netStartup(void) { return 0; }

SocketHandle netOpenStream(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return failFromErrno();
    return adopt(fd);
}

int32_t netConnect(SocketHandle s, Ipv4Address address, uint16_t port) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    if (int32_t code = platformFault(kCallConnect)) return failWith(code);
    sockaddr_in a = ipv4(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
    if (errno != EINTR) return failFromErrno();
    // An interrupted blocking connect goes on in the background: wait for it.
    for (;;) {
        int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r == 0 || errno == EISCONN) return 0;
        if (errno != EINTR && errno != EALREADY && errno != EINPROGRESS) return failFromErrno();
        usleep(1000);
    }
}

int32_t netBind(SocketHandle s, Ipv4Address address, uint16_t port) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    sockaddr_in a = ipv4(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failFromErrno();
    return 0;
}

int32_t netListen(SocketHandle s, int32_t backlog) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    if (listen(fd, backlog) != 0) return failFromErrno();
    return 0;
}

SocketHandle netAccept(SocketHandle s, Ipv4Address* peerAddress) {
    int fd = descriptorOf(s);
    if (fd < 0) return kNoSocket;
    if (int32_t code = platformFault(kCallAccept)) return failWith(code);
    sockaddr_in a;
    for (;;) {
        socklen_t len = sizeof a;
        int c = accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (c >= 0) {
            if (peerAddress) *peerAddress = a.sin_addr.s_addr;
            return adopt(c);
        }
        if (errno != EINTR) return failFromErrno();
    }
}

Ipv4Address netLocalAddress(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return kInvalidAddress;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        failFromErrno();
        return kInvalidAddress;
    }
    return a.sin_addr.s_addr;
}

uint16_t netLocalPort(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return 0;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        failFromErrno();
        return 0;
    }
    return ntohs(a.sin_port);
}

int32_t netSend(SocketHandle s, const void* bytes, int32_t len) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    if (int32_t code = platformFault(kCallSend)) return failWith(code);
    len = platformSendLength(len);
    for (;;) {
        // MSG_NOSIGNAL: a dead peer must give a failed send, not end the host.
        ssize_t r = systemSend(fd, bytes, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int32_t>(r);
        if (errno != EINTR) return failFromErrno();
    }
}

// Whether a receive that does not wait would find something (data, the end
// of the stream or an error), asked with a peek that takes nothing.
static bool somethingWaiting(int fd) {
    char probe;
    ssize_t p;
    do {
        p = systemRecv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    } while (p < 0 && errno == EINTR);
    return !(p < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Whether the connection still has its peer: true after the peer shut down
// its side, false once a reset has ended the connection.
static bool stillConnected(int fd) {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 || errno != ENOTCONN;
}

int32_t netRecv(SocketHandle s, void* bytes, int32_t len, int32_t flags) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    int sysFlags = 0;
    if (flags & kRecvNoWait) {
        sysFlags |= MSG_DONTWAIT;
        // Under a test's fault hook, a call that the hook fails must take
        // nothing off the socket, and one that finds nothing is not counted.
        if (platformFaultHookInstalled() && !somethingWaiting(fd)) return failWith(kWsaEWOULDBLOCK);
    }
    if (int32_t code = platformFault(kCallRecv)) return failWith(code);
    if (flags & kRecvWaitAll) sysFlags |= MSG_WAITALL;
    if (flags & kRecvPeek) sysFlags |= MSG_PEEK;
    int32_t got = 0;
    for (;;) {
        ssize_t r = systemRecv(fd, static_cast<char*>(bytes) + got, static_cast<size_t>(len - got), sysFlags);
        if (r > 0) {
            got += static_cast<int32_t>(r);
            // A signal may cut a wait-all receive short; finish it as Windows would.
            if ((flags & kRecvWaitAll) && !(flags & kRecvPeek) && got < len) continue;
            return got;
        }
        if (r == 0) {
            // A reset whose error a send has already taken leaves the bytes
            // before it and then what looks like the end of the stream.
            // Part-way through a wait-all receive that would pass for a
            // clean close: a peer that only shut down its side is still
            // connected, a reset one is not.
            if ((flags & kRecvWaitAll) && got > 0 && !stillConnected(fd)) return failWith(kWsaECONNRESET);
            return got;
        }
        if (errno == EINTR) continue;
        // A receive that does not wait hands back what it found.
        if (got > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
        // A failure part-way through a wait-all receive (a reset after half
        // an array) is the failure, as Windows reports it: the bytes already
        // taken are lost with the connection, and a short count would pass
        // for the peer's clean end of the stream.
        return failFromErrno();
    }
}

int32_t netShutdownSend(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    if (shutdown(fd, SHUT_WR) != 0) return failFromErrno();
    return 0;
}

int32_t netShutdownBoth(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    if (shutdown(fd, SHUT_RDWR) != 0) return failFromErrno();
    return 0;
}

int32_t netClose(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    ownedDescriptor[fd].store(false, std::memory_order_release);
    if (close(fd) != 0 && errno != EINTR) return failFromErrno();
    return 0;
}

int32_t netAllowAddressReuse(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failFromErrno();
    return 0;
}

int32_t netSetNoDelay(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return failFromErrno();
    return 0;
}

int32_t netLastError(void) { return lastSocketError; }

void netSetLastError(int32_t code) { lastSocketError = code; }

int32_t netHostName(char* name, int32_t size) {
    if (size <= 0) return failWith(kWsaEFAULT);
    if (gethostname(name, static_cast<size_t>(size)) != 0) {
        name[0] = '\0';
        return failFromErrno();
    }
    name[size - 1] = '\0';
    return 0;
}

Ipv4Address netResolveName(const char* name) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &found);
    if (r != 0 || found == nullptr) {
        lastSocketError = wsaCodeForResolverError(r, errno);
        if (found) freeaddrinfo(found);
        return kInvalidAddress;
    }
    Ipv4Address address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

int32_t netWaitReadable(SocketHandle s, int32_t timeoutMs) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    pollfd watched = {fd, POLLIN, 0};
    int r = poll(&watched, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r > 0) return 1;
    if (r == 0 || errno == EINTR) return 0;
    return failFromErrno();
}

// Sets the descriptor's receive timeout when it differs from the one it has.
static bool limitReceives(int fd, int32_t limitMs) {
    if (receiveLimitMs[fd].load(std::memory_order_relaxed) == limitMs) return true;
    timeval t = {limitMs / 1000, (limitMs % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) return false;
    receiveLimitMs[fd].store(limitMs, std::memory_order_relaxed);
    return true;
}

int32_t netRecvWithin(SocketHandle s, void* bytes, int32_t len, int32_t timeoutMs) {
    int fd = descriptorOf(s);
    if (fd < 0) return -1;
    // Under a test's fault hook a call that finds nothing is not counted.
    if (platformFaultHookInstalled()) {
        int32_t ready = netWaitReadable(s, timeoutMs);
        if (ready <= 0) return ready < 0 ? -1 : failWith(kWsaEWOULDBLOCK);
        return netRecv(s, bytes, len, kRecvNoWait);
    }
    if (!limitReceives(fd, timeoutMs > 0 ? timeoutMs : 0)) return failFromErrno();
    // No fault hook is installed (above): the receive that does not wait is
    // netRecv's with kRecvNoWait, without its second look at the handle and
    // the hook. The host's read makes it at every look.
    int flags = timeoutMs == 0 ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t r = systemRecv(fd, bytes, static_cast<size_t>(len), flags);
        if (r >= 0) return static_cast<int32_t>(r);
        if (errno != EINTR) return failFromErrno();
    }
}

void netEndReceiveLimit(SocketHandle s) {
    int fd = descriptorOf(s);
    if (fd >= 0) limitReceives(fd, 0);
}
