// The Windows Sockets error codes that the library knows, in one list. The
// platform's kWsa... names, the POSIX translation of errno and the checks of
// the socket error texts are all made from it, so a code is added once.
//
// KELVA_SOCKET_ERROR_CODES(X) calls X(name, code, where, text, errno...) once
// per code: the Windows name without its "WSA" prefix (WSAEINTR: EINTR), the
// code, where its words stand (TABLE: a row of the wire's fifty-row
// SocketErrorTable; RESOLVER: the name resolution's own words beside it), the
// words themselves (our own, the same on every system and language), and the
// POSIX errno values that mean the same (none where POSIX has no such
// error). Only the POSIX build reads the errno names; the Windows build
// checks each code against the system's own WSA... constant.
#pragma once

#define KELVA_SOCKET_ERROR_CODES(X)                                                  \
    X(EINTR, 10004, TABLE, "Interrupted system call", EINTR)                         \
    X(EBADF, 10009, TABLE, "Bad file number", EBADF)                                 \
    X(EACCES, 10013, TABLE, "Permission denied", EACCES, EPERM)                      \
    X(EFAULT, 10014, TABLE, "Bad address", EFAULT)                                   \
    X(EINVAL, 10022, TABLE, "Invalid argument", EINVAL)                              \
    X(EMFILE, 10024, TABLE, "Too many open sockets", EMFILE, ENFILE)                 \
    X(EWOULDBLOCK, 10035, TABLE, "Operation would block", EAGAIN)                    \
    X(EINPROGRESS, 10036, TABLE, "Operation now in progress", EINPROGRESS)           \
    X(EALREADY, 10037, TABLE, "Operation already in progress", EALREADY)             \
    X(ENOTSOCK, 10038, TABLE, "Socket operation on non-socket", ENOTSOCK)            \
    X(EDESTADDRREQ, 10039, TABLE, "Destination address required", EDESTADDRREQ)      \
    X(EMSGSIZE, 10040, TABLE, "Message too long", EMSGSIZE)                          \
    X(EPROTOTYPE, 10041, TABLE, "Protocol wrong type for socket", EPROTOTYPE)        \
    X(ENOPROTOOPT, 10042, TABLE, "Bad protocol option", ENOPROTOOPT)                 \
    X(EPROTONOSUPPORT, 10043, TABLE, "Protocol not supported", EPROTONOSUPPORT)      \
    X(ESOCKTNOSUPPORT, 10044, TABLE, "Socket type not supported", ESOCKTNOSUPPORT)   \
    X(EOPNOTSUPP, 10045, TABLE, "Operation not supported on socket", EOPNOTSUPP)     \
    X(EPFNOSUPPORT, 10046, TABLE, "Protocol family not supported", EPFNOSUPPORT)     \
    X(EAFNOSUPPORT, 10047, TABLE, "Address family not supported", EAFNOSUPPORT)      \
    X(EADDRINUSE, 10048, TABLE, "Address already in use", EADDRINUSE)                \
    X(EADDRNOTAVAIL, 10049, TABLE, "Can't assign requested address", EADDRNOTAVAIL)  \
    X(ENETDOWN, 10050, TABLE, "Network is down", ENETDOWN)                           \
    X(ENETUNREACH, 10051, TABLE, "Network is unreachable", ENETUNREACH)              \
    X(ENETRESET, 10052, TABLE, "Net connection reset", ENETRESET)                    \
    X(ECONNABORTED, 10053, TABLE, "Software caused connection abort", ECONNABORTED)  \
    X(ECONNRESET, 10054, TABLE, "Connection reset by peer", ECONNRESET, EPIPE)       \
    X(ENOBUFS, 10055, TABLE, "No buffer space available", ENOBUFS, ENOMEM)           \
    X(EISCONN, 10056, TABLE, "Socket is already connected", EISCONN)                 \
    X(ENOTCONN, 10057, TABLE, "Socket is not connected", ENOTCONN)                   \
    X(ESHUTDOWN, 10058, TABLE, "Can't send after socket shutdown", ESHUTDOWN)        \
    X(ETOOMANYREFS, 10059, TABLE, "Too many references, can't splice", ETOOMANYREFS) \
    X(ETIMEDOUT, 10060, TABLE, "Connection timed out", ETIMEDOUT)                    \
    X(ECONNREFUSED, 10061, TABLE, "Connection refused", ECONNREFUSED)                \
    X(ELOOP, 10062, TABLE, "Too many levels of symbolic links", ELOOP)               \
    X(ENAMETOOLONG, 10063, TABLE, "File name too long", ENAMETOOLONG)                \
    X(EHOSTDOWN, 10064, TABLE, "Host is down", EHOSTDOWN)                            \
    X(EHOSTUNREACH, 10065, TABLE, "No route to host", EHOSTUNREACH)                  \
    X(ENOTEMPTY, 10066, TABLE, "Directory not empty", ENOTEMPTY)                     \
    X(EPROCLIM, 10067, TABLE, "Too many processes", )                                \
    X(EUSERS, 10068, TABLE, "Too many users", EUSERS)                                \
    X(EDQUOT, 10069, TABLE, "Disc quota exceeded", EDQUOT)                           \
    X(ESTALE, 10070, TABLE, "Stale NFS file handle", ESTALE)                         \
    X(EREMOTE, 10071, TABLE, "Too many levels of remote in path", EREMOTE)           \
    X(SYSNOTREADY, 10091, TABLE, "Network system is unavailable", )                  \
    X(VERNOTSUPPORTED, 10092, TABLE, "Winsock version out of range", )               \
    X(NOTINITIALISED, 10093, TABLE, "WSAStartup not yet called", )                   \
    X(EDISCON, 10101, TABLE, "Graceful shutdown in progress", )                      \
    X(HOST_NOT_FOUND, 11001, TABLE, "Host not found", )                              \
    X(TRY_AGAIN, 11002, RESOLVER, "Non-authoritative host not found", )              \
    X(NO_RECOVERY, 11003, RESOLVER, "Non-recoverable name server error", )           \
    X(NO_DATA, 11004, TABLE, "No host data of that type was found", )
