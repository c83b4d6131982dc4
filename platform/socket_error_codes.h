// The Windows Sockets error codes that the library knows, in one list. The
// platform's kWsa... names, the POSIX translation of errno and the checks of
// the socket error texts are all made from it, so a code is added once.
//
// KELVA_SOCKET_ERROR_CODES(X) calls X(name, code, errno...) once per code:
// the Windows name without its "WSA" prefix (WSAEINTR: EINTR), the code, and
// the POSIX errno values that mean the same (none where POSIX has no such
// error). Only the POSIX build reads the errno names; the Windows build
// checks each code against the system's own WSA... constant.
#pragma once

#define KELVA_SOCKET_ERROR_CODES(X)             \
    X(EINTR, 10004, EINTR)                      \
    X(EBADF, 10009, EBADF)                      \
    X(EACCES, 10013, EACCES, EPERM)             \
    X(EFAULT, 10014, EFAULT)                    \
    X(EINVAL, 10022, EINVAL)                    \
    X(EMFILE, 10024, EMFILE, ENFILE)            \
    X(EWOULDBLOCK, 10035, EAGAIN)               \
    X(EINPROGRESS, 10036, EINPROGRESS)          \
    X(EALREADY, 10037, EALREADY)                \
    X(ENOTSOCK, 10038, ENOTSOCK)                \
    X(EDESTADDRREQ, 10039, EDESTADDRREQ)        \
    X(EMSGSIZE, 10040, EMSGSIZE)                \
    X(EPROTOTYPE, 10041, EPROTOTYPE)            \
    X(ENOPROTOOPT, 10042, ENOPROTOOPT)          \
    X(EPROTONOSUPPORT, 10043, EPROTONOSUPPORT)  \
    X(ESOCKTNOSUPPORT, 10044, ESOCKTNOSUPPORT)  \
    X(EOPNOTSUPP, 10045, EOPNOTSUPP)            \
    X(EPFNOSUPPORT, 10046, EPFNOSUPPORT)        \
    X(EAFNOSUPPORT, 10047, EAFNOSUPPORT)        \
    X(EADDRINUSE, 10048, EADDRINUSE)            \
    X(EADDRNOTAVAIL, 10049, EADDRNOTAVAIL)      \
    X(ENETDOWN, 10050, ENETDOWN)                \
    X(ENETUNREACH, 10051, ENETUNREACH)          \
    X(ENETRESET, 10052, ENETRESET)              \
    X(ECONNABORTED, 10053, ECONNABORTED)        \
    X(ECONNRESET, 10054, ECONNRESET, EPIPE)     \
    X(ENOBUFS, 10055, ENOBUFS, ENOMEM)          \
    X(EISCONN, 10056, EISCONN)                  \
    X(ENOTCONN, 10057, ENOTCONN)                \
    X(ESHUTDOWN, 10058, ESHUTDOWN)              \
    X(ETOOMANYREFS, 10059, ETOOMANYREFS)        \
    X(ETIMEDOUT, 10060, ETIMEDOUT)              \
    X(ECONNREFUSED, 10061, ECONNREFUSED)        \
    X(ELOOP, 10062, ELOOP)                      \
    X(ENAMETOOLONG, 10063, ENAMETOOLONG)        \
    X(EHOSTDOWN, 10064, EHOSTDOWN)              \
    X(EHOSTUNREACH, 10065, EHOSTUNREACH)        \
    X(ENOTEMPTY, 10066, ENOTEMPTY)              \
    X(EPROCLIM, 10067, )                        \
    X(EUSERS, 10068, EUSERS)                    \
    X(EDQUOT, 10069, EDQUOT)                    \
    X(ESTALE, 10070, ESTALE)                    \
    X(EREMOTE, 10071, EREMOTE)                  \
    X(SYSNOTREADY, 10091, )                     \
    X(VERNOTSUPPORTED, 10092, )                 \
    X(NOTINITIALISED, 10093, )                  \
    X(EDISCON, 10101, )                         \
    X(HOST_NOT_FOUND, 11001, )                  \
    X(TRY_AGAIN, 11002, )                       \
    X(NO_RECOVERY, 11003, )                     \
    X(NO_DATA, 11004, )
