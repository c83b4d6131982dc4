// The test importer's loader on POSIX systems: dlopen, each FMU's binary
// with its own symbols (RTLD_LOCAL), as an importer loads it.
#include "load_library.h"

#include <dlfcn.h>

void* openLibrary(const std::string& path, std::string* why) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *why = dlerror();
    return library;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void closeLibrary(void* library) { dlclose(library); }
