// POSIX process and thread numbers, the environment and the computer name
// behind the platform contract; the trace files name their process with them.
#include "platform/platform.h"

#include <errno.h>  // program_invocation_short_name (GNU)
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

uint32_t processIdNumber(void) { return static_cast<uint32_t>(getpid()); }

// The kernel's thread number, as tools such as top and perf show it.
uint32_t threadIdNumber(void) { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool environmentValue(const char* name, char* text, int32_t size) {
    const char* value = getenv(name);
    if (value == nullptr || size < 1) return false;
    size_t n = strnlen(value, static_cast<size_t>(size - 1));
    memcpy(text, value, n);
    text[n] = '\0';
    return true;
}

bool computerNameText(char* text, int32_t size) {
    if (size < 2) return false;
    if (gethostname(text, static_cast<size_t>(size - 1)) != 0) return false;
    text[size - 1] = '\0';
    return text[0] != '\0';
}

// The name the program was started by, as ps shows it (glibc keeps it).
bool programNameText(char* text, int32_t size) {
    const char* name = program_invocation_short_name;
    if (name == nullptr || name[0] == '\0' || size < 2) return false;
    size_t n = strnlen(name, static_cast<size_t>(size - 1));
    memcpy(text, name, n);
    text[n] = '\0';
    return true;
}

const char* perfCounterClockName(void) { return "CLOCK_MONOTONIC_RAW"; }
