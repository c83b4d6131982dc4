// What the library takes from the C runtime, the same on both systems behind
// the platform contract: files, standard output, the fallback random
// generator, and the end of the process with the hook that tests put in it.
#include "platform/platform.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

void fallbackRandomSeed(uint32_t seed) { srand(seed); }

int32_t fallbackRandomValue(void) { return rand(); }

static FILE* stream(PlatformFile* file) { return reinterpret_cast<FILE*>(file); }

PlatformFile* fileOpen(const char* path, FileMode mode, const char** cause) {
    errno = 0;
    FILE* f = fopen(path, mode == kFileRead ? "r" : "w");
    if (f == nullptr && cause != nullptr) *cause = errno != 0 ? strerror(errno) : nullptr;
    return reinterpret_cast<PlatformFile*>(f);
}

int32_t fileReadByte(PlatformFile* file) {
    int c = fgetc(stream(file));
    return c == EOF ? kFileEnd : c;
}

void fileUnreadByte(PlatformFile* file, int32_t byte) { ungetc(byte, stream(file)); }

void fileWriteText(PlatformFile* file, const char* text) { fputs(text, stream(file)); }

void fileWritef(PlatformFile* file, const char* format, ...) {
    va_list values;
    va_start(values, format);
    vfprintf(stream(file), format, values);
    va_end(values);
}

void fileFlush(PlatformFile* file) { fflush(stream(file)); }

void fileClose(PlatformFile* file) { fclose(stream(file)); }

void fileRemove(const char* path) { remove(path); }

void consoleWriteText(const char* text) { fputs(text, stdout); }

void platformFlushOutput(void) { fflush(nullptr); }

void platformCallAtExit(void (*routine)(void)) { atexit(routine); }

// Set by a test on its own thread, asked by whichever thread ends the process.
static std::atomic<EndProcessHook> endHook{nullptr};

void platformSetEndProcessHook(EndProcessHook hook) { endHook.store(hook); }

void platformEndProcess(int32_t status) {
    EndProcessHook hook = endHook.load();
    if (hook == nullptr) exit(status);
    hook(status);
    threadEndCalling();
}
