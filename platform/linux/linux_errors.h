// The translation of POSIX error numbers into Windows Sockets codes, made
// from the one list of codes (platform/socket_error_codes.h). Used by the
// POSIX socket calls at the point of failure, and by their tests.
#pragma once

#include <stdint.h>

// The Windows Sockets code of an errno: the list's code where one means the
// same, kSystemErrorBase + errno where none does, 0 for 0.
int32_t wsaCodeForErrno(int e);

// The code of a failed getaddrinfo: result is its return value, savedErrno
// the errno it left (read for EAI_SYSTEM only).
int32_t wsaCodeForResolverError(int result, int savedErrno);
