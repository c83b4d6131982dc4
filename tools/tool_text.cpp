// Text helpers shared by the command-line tools.
#include "tools/tool_text.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Goes by length, not by a terminator, so a zero byte inside the text comes out as \x00 and the
// rest still follows. Bytes of 128 and above pass unchanged, which keeps UTF-8 text readable.
std::string quotedText(const char* text, size_t length) {
    std::string out = "\"";
    for (size_t i = 0; i < length; ++i) {
        // Where plain char is signed, a byte such as 0xC3 would be negative and pass the c < 32
        // test below as a control byte.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 32 || c == 127) {
                    char escape[8];
                    snprintf(escape, sizeof escape, "\\x%02x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string quotedText(const char* text) { return quotedText(text, strlen(text)); }

std::string formatValue(const double* value) {
    // Sign is bit 63, the exponent bits 52 to 62. An exponent of all ones means infinity when the
    // fraction is zero and NaN otherwise: 0xFFF0000000000000 gives "-inf". A NaN's sign is
    // dropped.
    uint64_t bits;
    memcpy(&bits, value, sizeof bits);
    bool negative = (bits >> 63) != 0;
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        if ((bits & 0xFFFFFFFFFFFFFull) != 0) return "nan";
        return negative ? "-inf" : "inf";
    }
    char text[40];
    snprintf(text, sizeof text, "%.17g", *value);
    return text;
}

// *value is written only on success. strtod also takes "inf" and "nan", so whatever formatValue
// writes can be parsed here.
bool parseValue(const std::string& text, double* value) {
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '\0') return false;
    char* end = nullptr;
    double v = strtod(start, &end);
    // strtod leaves end at start when it found no number. For "12abc" it stops at the 'a', which
    // the check after the trailing blanks refuses.
    if (end == start) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0') return false;
    *value = v;
    return true;
}

// "1, 2 3,,4" gives "1", "2", "3", "" and "4"; a blank line without commas gives no fields at all.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    bool commas = line.find(',') != std::string::npos;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        std::string chunk = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Blanks inside a chunk between commas separate fields too.
        size_t before = fields.size();
        size_t at = 0;
        while (at < chunk.size()) {
            size_t begin = chunk.find_first_not_of(" \t\r\n", at);
            if (begin == std::string::npos) break;
            size_t end = chunk.find_first_of(" \t\r\n", begin);
            fields.push_back(chunk.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
            at = end == std::string::npos ? chunk.size() : end;
        }
        // A chunk that added nothing is an empty field only if the line has commas.
        if (fields.size() == before && commas) fields.push_back("");
        // Tested after the chunk is stored, so "1," still yields its empty last field.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

// Appends to *content without clearing it; after a read error the part already read stays there.
bool readFile(const std::string& path, bool binary, std::string* content) {
    FILE* file = fopen(path.c_str(), binary ? "rb" : "r");
    if (file == nullptr) return false;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) content->append(chunk, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before fclose.
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

#ifndef KELVA_VERSION
#error "the build gives the project's version as KELVA_VERSION"
#endif

void printToolVersion(const char* tool) { printf("%s (Kelva Plus) %s\n", tool, KELVA_VERSION); }

bool answerHelpOrVersion(const std::string& arg, const char* tool, const char* usage) {
    if (arg == "-h" || arg == "--help") {
        fputs(usage, stdout);
        return true;
    }
    if (arg == "--version") {
        printToolVersion(tool);
        return true;
    }
    return false;
}

int toolUsageError(const char* tool, const std::string& what) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", tool, what.c_str(), tool);
    return 2;
}
