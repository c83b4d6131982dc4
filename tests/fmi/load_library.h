// Loading an FMU's binary for the test importer: one file per system,
// chosen by the build (posix/, win32/).
#pragma once

#include <string>

// The library at path, or null with the system's reason in *why.
void* openLibrary(const std::string& path, std::string* why);
// The exported function of that name, or null.
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);
