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

bool programNameText(char* text, int32_t size) {
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || size < 2) return false;
    path[n] = '\0';
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    size_t length = strlen(name);
    if (length > 4 && _stricmp(name + length - 4, ".exe") == 0) length -= 4;
    if (length == 0) return false;
    if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
    memcpy(text, name, length);
    text[length] = '\0';
    return true;
}

const char* perfCounterClockName(void) { return "QueryPerformanceCounter"; }
