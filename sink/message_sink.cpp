// The message sink: the registered host callback and the routines that hand
// it one line at a time. Also the GlobalLock.
#include "sink/message_sink.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sink/host_callback.h"

static HostLineCallback registeredCallback = nullptr;  // written by registration, read by MessageSink

const char kPointerLine[] = "ERROR: Check Runtime Messages for Kelva Plus error details.";

static PlatformLock globalLockStorage;  // the GlobalLock itself

// Made at load, as the receive buffers are: before the host can make a call
// or any reader thread exists, so no two threads can race to create it.
static bool initialiseGlobalLock(void) {
    lockInit(&globalLockStorage);
    return true;
}
static const bool globalLockReady = initialiseGlobalLock();

bool MessageSink(const char* text) {
    HostLineCallback callback = registeredCallback;
    if (callback == nullptr) return false;
    int32_t n = static_cast<int32_t>(strlen(text));
    callback(6, n, text, n);
    return true;
}

void sinkPrintf(const char* format, ...) {
    char line[kSinkLineBytes];
    va_list values;
    va_start(values, format);
    // vsnprintf cuts the line and always terminates it.
    vsnprintf(line, sizeof line, format, values);
    va_end(values);
    MessageSink(line);
}

void registerHostCallback(HostLineCallback callback) { registeredCallback = callback; }

PlatformLock* GlobalLock(void) { return &globalLockStorage; }

static ProcessEndReplacement processEndReplacement = nullptr;  // set only by code that embeds the library

void replaceProcessEnd(ProcessEndReplacement replacement) { processEndReplacement = replacement; }

void endProcessAfterFailure(void) {
    if (processEndReplacement != nullptr) {
        processEndReplacement();
        return;
    }
    platformFlushOutput();
    sleepMs(1000);
    platformEndProcess(1);
}
