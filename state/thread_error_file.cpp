// The per-port thread error file: failures of the reader thread, and of the
// receive operations it shares with the host's calls, go here instead of to
// the host callback, one line per call, flushed at once.
#include <stdarg.h>
#include <stdio.h>

#include "state/receive_buffer.h"

void writeThreadError(ReceiveBuffer* buffer, const char* text) {
    lockEnter(&buffer->errorFileLock);
    if (buffer->errorFile == nullptr) {
        char name[64];
        snprintf(name, sizeof name, "threaderrors_%d.txt", buffer->id);
        buffer->errorFile = fileOpen(name, kFileWrite, nullptr);
        if (buffer->errorFile == nullptr) {
            char line[128];
            snprintf(line, sizeof line, "Unable to open file %s for writing...\n", name);
            consoleWriteText(line);
        }
    }
    if (buffer->errorFile != nullptr) {
        fileWritef(buffer->errorFile, "%s\n", text);
        // Flushed at once: the process may end a second later.
        fileFlush(buffer->errorFile);
    }
    lockLeave(&buffer->errorFileLock);
}

void writeThreadErrorf(ReceiveBuffer* buffer, const char* format, ...) {
    char line[600];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line, format, values);
    va_end(values);
    writeThreadError(buffer, line);
}
