// The mapping file reader: two computer names and a port per line, "!"
// comment lines, read in pieces of at most 79 characters.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "connection_map/connection_map.h"
#include "host_interface/exports.h"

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

// Handles one piece. The port field gathers every digit up to a blank, line
// feed or the end, passing over anything else.
static void handlePiece(const char* piece) {
    if (piece[0] == '!') return;
    char name1[kMappingPieceChars + 1];
    char name2[kMappingPieceChars + 1];
    const char* p = skipBlanks(piece);
    p = takeName(p, name1);
    if (*p == ' ') p = skipBlanks(p);
    p = takeName(p, name2);
    p = skipBlanks(p);
    int64_t port = 0;
    bool tooLarge = false;
    for (; *p != ' ' && *p != '\n' && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') continue;
        port = port * 10 + (*p - '0');
        if (port > INT32_MAX) {
            tooLarge = true;
            port = INT32_MAX;
        }
    }
    if (tooLarge) {
        MessageSink(kPointerLine);
        sinkPrintf("*** ERROR in Kelva Plus: The port field of the mapping line for %s and %s does not fit in a 32-bit "
                   "integer. The line was not added.",
                   name1, name2);
        return;
    }
    loadMappingLine(static_cast<int32_t>(port), name1, name2);
}

int32_t readMappingFile(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return 1;
    char piece[kMappingPieceChars + 1];
    while (fgets(piece, sizeof piece, file) != nullptr) handlePiece(piece);
    fclose(file);
    return 0;
}
