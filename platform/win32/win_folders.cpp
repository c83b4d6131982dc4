// Win32 folders, loaded code and the console behind the platform contract,
// for the tools that unpack a model and run its binary: a temporary folder
// that goes away even when the run is interrupted, and LoadLibrary.
#include "platform/platform.h"

#include <stdio.h>
#include <string.h>

namespace {

// Makes and removes folders, loads libraries and asks about the console, turning system failures
// into words in the caller's buffer where there is one. folderMakeTemporary uses its path buffer
// for both results: the folder's name on success, the reason on failure. folderRemoveOnInterrupt
// stores one path in static memory and installs a console handler, which deletes that tree through
// folderRemoveTree and ends the process. folderRemoveOnInterruptEnd must come before another
// folder can be watched.
void copyText(char* to, int32_t size, const char* text) {
    if (size < 1) return;
    snprintf(to, static_cast<size_t>(size), "%s", text);
}

// Asks for the English text and trims the line break that system messages end with, so code 5
// gives "Access is denied. (system error 5)". When no text is found n is 0, and the number alone
// still tells the cause.
void systemReason(DWORD code, char* reason, int32_t size) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    text[n] = '\0';
    char line[600];
    snprintf(line, sizeof line, "%s (system error %lu)", n > 0 ? text : "no text", static_cast<unsigned long>(code));
    copyText(reason, size, line);
}

// The console's control handler runs on a thread that the system starts
// for it, never inside the interrupted code. watchedPath is written before
// the handler is installed.
char watchedPath[MAX_PATH];
// Read by the handler's thread and written by the caller's, hence the interlocked calls.
// watchInstalled needs none, as the handler does not touch it.
volatile LONG watchEnded = 0;
bool watchInstalled = false;

BOOL WINAPI removeOnControl(DWORD) {
    // Exchanging 0 for 0 changes nothing and serves as an atomic read. FALSE passes the event on
    // to the next handler.
    if (InterlockedCompareExchange(&watchEnded, 0, 0) != 0) return FALSE;
    folderRemoveTree(watchedPath);
    ExitProcess(130);
}

}  // namespace

bool folderMakeTemporary(const char* prefix, char* path, int32_t size) {
    char base[MAX_PATH];
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n >= sizeof base) {
        systemReason(GetLastError(), path, size);
        return false;
    }
    // A name from the process number and the tick count, tried again with
    // the next number while another process holds it.
    DWORD seed = GetCurrentProcessId() * 65599u + GetTickCount();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char candidate[MAX_PATH];
        // The temporary path already ends in a backslash, so the prefix follows directly. The sum
        // wraps at 32 bits, keeping the number at eight digits: after ffffffff comes 00000000.
        int length = snprintf(candidate, sizeof candidate, "%s%s%08lx", base, prefix,
                              static_cast<unsigned long>(seed + static_cast<DWORD>(attempt)));
        // Checked before creating, so no folder is left behind whose name the caller's buffer
        // could not hold.
        if (length < 0 || length >= static_cast<int>(sizeof candidate) || length >= size) {
            copyText(path, size, "the temporary folder's name is too long");
            return false;
        }
        // Creating the folder is also the test for a free name, so two processes cannot both get
        // the same one.
        if (CreateDirectoryA(candidate, nullptr)) {
            copyText(path, size, candidate);
            return true;
        }
        DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
            systemReason(code, path, size);
            return false;
        }
    }
    copyText(path, size, "no free name for a temporary folder");
    return false;
}

// A folder that already exists counts as success, a file of that name does not. Missing parent
// folders are not made.
bool folderMake(const char* path) {
    if (CreateDirectoryA(path, nullptr)) return true;
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Empties the folder depth first, then removes it. Failures inside are passed over, because a
// leftover entry keeps its folder from being removed and the final look at the path reports that.
// A path that was never there gives true.
bool folderRemoveTree(const char* path) {
    char pattern[MAX_PATH];
    if (snprintf(pattern, sizeof pattern, "%s\\*", path) >= static_cast<int>(sizeof pattern)) return false;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
            char inner[MAX_PATH];
            if (snprintf(inner, sizeof inner, "%s\\%s", path, entry.cFileName) >= static_cast<int>(sizeof inner))
                continue;
            // A reparse point (a link) is removed itself, never followed.
            bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (folder) {
                folderRemoveTree(inner);
            } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveDirectoryA(inner);
            } else {
                // DeleteFileA refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesA(inner, FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(inner);
            }
        } while (FindNextFileA(search, &entry));
        // An open search handle would keep the folder itself from going away.
        FindClose(search);
    }
    RemoveDirectoryA(path);
    return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
}

bool folderRemoveOnInterrupt(const char* path) {
    if (watchInstalled || strlen(path) >= sizeof watchedPath) return false;
    copyText(watchedPath, static_cast<int32_t>(sizeof watchedPath), path);
    // Clears the mark left by an earlier folderRemoveOnInterruptEnd; otherwise the new handler
    // would do nothing.
    InterlockedExchange(&watchEnded, 0);
    if (!SetConsoleCtrlHandler(removeOnControl, TRUE)) return false;
    watchInstalled = true;
    return true;
}

void folderRemoveOnInterruptEnd(void) {
    if (!watchInstalled) return;
    // Set before the handler is taken out, so one that starts in between finds the watch ended and
    // leaves the folder alone.
    InterlockedExchange(&watchEnded, 1);
    SetConsoleCtrlHandler(removeOnControl, FALSE);
    watchInstalled = false;
}

// Returns null on failure with the cause in reason; on success reason is left untouched.
LoadedCode codeLoad(const char* path, char* reason, int32_t size) {
    HMODULE code = LoadLibraryA(path);
    if (code == nullptr) systemReason(GetLastError(), reason, size);
    return reinterpret_cast<LoadedCode>(code);
}

void* codeSymbol(LoadedCode code, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(code), name));
}

void codeUnload(LoadedCode code) {
    if (code != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(code));
}

bool standardOutputIsTerminal(void) {
    DWORD mode = 0;
    // The mode itself is not used: the call succeeds only for a console handle, so output sent to
    // a file or pipe gives false.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
