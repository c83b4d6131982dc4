// The test importer's loader on Windows: LoadLibrary, with the path's
// slashes turned into the backslashes that LoadLibrary asks for.
#include "load_library.h"

#include <windows.h>

#include <stdio.h>

void* openLibrary(const std::string& path, std::string* why) {
    std::string native = path;
    for (char& c : native)
        if (c == '/') c = '\\';
    HMODULE library = LoadLibraryA(native.c_str());
    if (library == nullptr) {
        char text[64];
        snprintf(text, sizeof text, "LoadLibrary failed with error %lu", static_cast<unsigned long>(GetLastError()));
        *why = text;
    }
    return reinterpret_cast<void*>(library);
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
