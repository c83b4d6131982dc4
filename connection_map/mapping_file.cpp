// The mapping file reader: two computer names and a port per line, "!"
// comment lines, read in pieces of at most 79 characters.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "connection_map/connection_map.h"
#include "sink/call_results.h"
#include "sink/message_sink.h"

static bool endsName(char c) { return c == ' ' || c == ':' || c == '\0'; }

// Copies a name from p up to a blank, colon or the end of the piece. The line
// feed is not a terminator here: it stays in a name that ends the piece.
static const char* takeName(const char* p, char* name) {
    size_t n = 0;
    while (!endsName(p[n])) ++n;
    memcpy(name, p, n);
    name[n] = '\0';
    return p + n;
}

static const char* skipBlanks(const char* p) {
    while (*p == ' ') ++p;
    return p;
}

void parseMappingPiece(const char* piece, MappingPiece* parsed) {
    parsed->comment = piece[0] == '!';
    parsed->name1[0] = '\0';
    parsed->name2[0] = '\0';
    parsed->port = 0;
    parsed->portTooLarge = false;
    if (parsed->comment) return;
    const char* p = skipBlanks(piece);
    p = takeName(p, parsed->name1);
    if (*p == ' ') p = skipBlanks(p);
    p = takeName(p, parsed->name2);
    p = skipBlanks(p);
    // The port field gathers every digit up to a blank, line feed or the
    // end, passing over anything else.
    int64_t port = 0;
    for (; *p != ' ' && *p != '\n' && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') continue;
        port = port * 10 + (*p - '0');
        if (port > INT32_MAX) {
            parsed->portTooLarge = true;
            port = INT32_MAX;
        }
    }
    parsed->port = static_cast<int32_t>(port);
}

// One character as a Windows text stream reads it: a carriage return right
// before a line feed is dropped, so a file written on Windows reads alike
// everywhere. On Windows the stream has done this already.
static int readTextChar(PlatformFile* file) {
    int c = fileReadByte(file);
    if (c != '\r') return c;
    int next = fileReadByte(file);
    if (next == '\n') return next;
    if (next != kFileEnd) fileUnreadByte(file, next);
    return c;
}

int32_t forEachMappingPiece(const char* path, void (*visit)(const char* piece, void* context), void* context) {
    PlatformFile* file = fileOpen(path, kFileRead, nullptr);
    if (file == nullptr) return kResultFileNotOpened;
    char piece[kMappingPieceChars + 1];
    for (;;) {
        // Up to 79 characters, ending after a line feed, as fgets cuts them.
        int32_t n = 0;
        int c = kFileEnd;
        while (n < kMappingPieceChars && (c = readTextChar(file)) != kFileEnd) {
            piece[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (n == 0) break;
        piece[n] = '\0';
        visit(piece, context);
    }
    fileClose(file);
    return kResultDone;
}

static void loadPiece(const char* piece, void*) {
    MappingPiece parsed;
    parseMappingPiece(piece, &parsed);
    if (parsed.comment) return;
    // A closed map takes no line and says nothing about one.
    if (launched) return;
    if (parsed.portTooLarge) {
        MessageSink(kPointerLine);
        sinkPrintf(
            "*** ERROR in Kelva Plus: The port field of the mapping line for %s and %s does not fit in a 32-bit "
            "integer. The line was not added.",
            parsed.name1, parsed.name2);
        return;
    }
    loadMappingLine(parsed.port, parsed.name1, parsed.name2);
}

int32_t readMappingFile(const char* path) { return forEachMappingPiece(path, loadPiece, nullptr); }
