// Win32 process and thread numbers, the environment and the computer name
// behind the platform contract; the trace files name their process with them.
#include "platform/platform.h"

#include <string.h>

uint32_t processIdNumber(void) { return static_cast<uint32_t>(GetCurrentProcessId()); }

uint32_t threadIdNumber(void) { return static_cast<uint32_t>(GetCurrentThreadId()); }

bool environmentValue(const char* name, char* text, int32_t size) {
    if (size < 1) return false;
    DWORD n = GetEnvironmentVariableA(name, text, static_cast<DWORD>(size));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n >= static_cast<DWORD>(size)) {
        // Too long for the area: keep the start, as the POSIX side does.
        char* whole = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n));
        if (whole == nullptr) return false;
        GetEnvironmentVariableA(name, whole, n);
        memcpy(text, whole, static_cast<size_t>(size - 1));
        text[size - 1] = '\0';
        HeapFree(GetProcessHeap(), 0, whole);
    }
    return true;
}

bool computerNameText(char* text, int32_t size) {
    if (size < 2) return false;
    DWORD n = static_cast<DWORD>(size);
    if (!GetComputerNameA(text, &n)) return false;
    return text[0] != '\0';
}

const char* perfCounterClockName(void) { return "QueryPerformanceCounter"; }
