// Fuzz target: the mapping file reader. The input is the file's bytes; it is
// written to a file of its own and read twice: piece by piece
// (forEachMappingPiece with parseMappingPiece), and whole into the map
// (kelva_plus_fileread, through the host filter). Pieces, fields, entries,
// the ports waiting for their components and every line for the host are
// compared with a model written here from the rules of the file format.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection_map/connection_map.h"
#include "fuzz/fuzz_support.h"
#include "exports/exports.h"
#include "kelvaplus.h"

namespace {

// Lines handed to record since the last clear. The entry point empties it just before
// kelva_plus_fileread, so the comparison at the end sees that call's lines alone.
std::vector<std::string> told;

// Keeps the text and drops the three numbers, so a difference in those would go unnoticed here.
void KELVA_CALL record(int32_t, int32_t, const char* text, int32_t) { told.push_back(text); }

// One parsed piece. For a comment, the names and the port keep their defaults and are not
// compared.
struct Piece {
    bool comment = false;
    std::string name1, name2;
    int64_t port = 0;  // beyond 32 bits: too large
};

// A line feed does not end a name: "a b\n" gives the second name "b\n", with the line feed in it.
bool endsName(char c) { return c == ' ' || c == ':' || c == '\0'; }

// Pieces of at most 79 characters, each ending at a line feed or after the
// 79th character, each read as a zero-terminated text.
std::vector<std::string> piecesOf(const std::vector<uint8_t>& fileBytes) {
    std::vector<std::string> pieces;
    // A carriage return right before a line feed is dropped, as a Windows
    // text stream reads the file.
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < fileBytes.size(); ++k) {
        // Looks one byte ahead, so of "\r\r\n" the first carriage return stays and the second
        // goes. One at the very end of the file stays too.
        if (fileBytes[k] == '\r' && k + 1 < fileBytes.size() && fileBytes[k + 1] == '\n') continue;
        bytes.push_back(fileBytes[k]);
    }
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        // The line feed counts towards the 79: a line of 79 characters leaves its line feed as a
        // piece of its own, and 100 characters without one give pieces of 79 and 21.
        while (end < bytes.size() && end - at < 79) {
            if (bytes[end++] == '\n') break;
        }
        std::string raw(reinterpret_cast<const char*>(bytes.data() + at), end - at);
        // Bytes after a zero are lost up to the end of the piece, since at still moves to end. A
        // piece that begins with a zero becomes an empty text but still counts as a piece.
        pieces.push_back(raw.substr(0, raw.find('\0')));
        at = end;
    }
    return pieces;
}

// Reads name, name, port in one pass; each loop stops at the terminator, so short texts leave the
// later fields empty or 0. "pc1 pc2:5000" gives "pc1", "pc2" and 5000.
Piece parse(const std::string& text) {
    Piece p;
    const char* s = text.c_str();
    // Decided per piece, not per line: the rest of a comment line longer than 79 characters is
    // parsed as a mapping unless it happens to start with '!' too.
    if (s[0] == '!') {
        p.comment = true;
        return p;
    }
    size_t i = 0;
    while (s[i] == ' ') ++i;
    while (!endsName(s[i])) p.name1 += s[i++];
    // Only spaces separate the names. In "a:b:12" the colon ends the first name and at once the
    // second, which stays empty; the port loop then skips ":b:" and reads 12.
    if (s[i] == ' ') {
        while (s[i] == ' ') ++i;
    }
    while (!endsName(s[i])) p.name2 += s[i++];
    while (s[i] == ' ') ++i;
    for (; s[i] != ' ' && s[i] != '\n' && s[i] != '\0'; ++i) {
        // Other characters are skipped, so "-5" reads as 5 and "1x2" as 12. Digits stop counting
        // once the value passes INT32_MAX, which keeps it at 21474836479 or less, far from
        // overflowing 64 bits.
        if (s[i] >= '0' && s[i] <= '9' && p.port <= INT32_MAX) p.port = p.port * 10 + (s[i] - '0');
    }
    return p;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

struct MapModel {
    std::vector<std::pair<std::string, int32_t>> entries;
    std::vector<int32_t> pending;
    std::vector<std::string> lines;
};

// The order of the tests matters, as it decides which message a line with several faults gets:
// port size, repeated port, local computer, room in the map.
MapModel load(const std::vector<Piece>& pieces, const std::string& host, const std::string& address) {
    MapModel m;
    const std::string pointer = "ERROR: Check Runtime Messages for Kelva Plus error details.";
    for (const Piece& p : pieces) {
        if (p.comment) continue;
        if (p.port > INT32_MAX) {
            m.lines.push_back(pointer);
            m.lines.push_back("*** ERROR in Kelva Plus: The port field of the mapping line for " + p.name1 + " and " +
                              p.name2 + " does not fit in a 32-bit integer. The line was not added.");
            continue;
        }
        int32_t port = static_cast<int32_t>(p.port);
        bool twice = false;
        // pending holds the ports of accepted entries, so a line that was refused or names no
        // local computer does not reserve its port.
        for (int32_t q : m.pending) twice = twice || q == port;
        if (twice) {
            m.lines.push_back(pointer);
            m.lines.push_back("*** ERROR in Kelva Plus: The port " + std::to_string(port) +
                              " is listed in the Kelva Plus Computer/Socket Mapping component twice.");
            continue;
        }
        auto substitute = [&](const std::string& n) {
            if (sameIgnoringCase(n, "localhost")) return host;
            if (sameIgnoringCase(n, "127.0.0.1")) return address;
            return n;
        };
        auto local = [&](const std::string& n) { return sameIgnoringCase(n, host) || sameIgnoringCase(n, address); };
        std::string a = substitute(p.name1), b = substitute(p.name2);
        const std::string* kept = local(a) ? &b : local(b) ? &a : nullptr;
        if (kept == nullptr) continue;
        // Tested last, so a full map stays silent about lines that would not have been added
        // anyway.
        if (m.entries.size() == 1024) {
            m.lines.push_back(pointer);
            m.lines.push_back(
                "*** ERROR in Kelva Plus: The Kelva Plus Computer/Socket Mapping holds at most 1024 entries; "
                "the line for computer " +
                *kept + " with port " + std::to_string(port) + " was not added.");
            continue;
        }
        m.entries.emplace_back(*kept, port);
        m.pending.push_back(port);
    }
    return m;
}

struct Seen {
    std::vector<std::string> pieces;
    std::vector<MappingPiece> parsed;
};

// Adds one element to each vector per call, so the same index finds a piece and its parsed form.
void visit(const char* piece, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    seen->pieces.push_back(piece);
    MappingPiece p;
    parseMappingPiece(piece, &p);
    seen->parsed.push_back(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process number keeps fuzzing processes that share a directory from overwriting each
    // other's file.
    static std::string path = "mapping_fuzz_" + std::to_string(getpid()) + ".txt";
    static std::string host, address;
    registerHostCallback(record);
    if (host.empty()) {
        startSockets();
        char hostName[kHostNameBytes];
        char addressText[16];
        FUZZ_CHECK(localComputerNames(hostName, addressText), "the local host name and address");
        host = hostName;
        address = addressText;
    }
    FILE* file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
    fwrite(data, 1, size, file);
    fclose(file);

    std::vector<uint8_t> bytes(data, data + size);
    std::vector<std::string> pieces = piecesOf(bytes);
    std::vector<Piece> model;
    for (const std::string& p : pieces) model.push_back(parse(p));

    Seen seen;
    FUZZ_CHECK(forEachMappingPiece(path.c_str(), visit, &seen) == 0, "the file could not be opened");
    FUZZ_CHECK(seen.pieces == pieces, "%zu pieces read, the model cuts %zu", seen.pieces.size(), pieces.size());
    // The equality check above guarantees equal lengths, so i is valid in all the vectors used
    // here.
    for (size_t i = 0; i < pieces.size(); ++i) {
        const MappingPiece& got = seen.parsed[i];
        const Piece& want = model[i];
        FUZZ_CHECK(got.comment == want.comment, "piece %zu: comment", i);
        if (want.comment) continue;
        FUZZ_CHECK(got.name1 == want.name1 && got.name2 == want.name2, "piece %zu: names \"%s\" \"%s\"", i, got.name1,
                   got.name2);
        FUZZ_CHECK(got.portTooLarge == (want.port > INT32_MAX), "piece %zu: port too large", i);
        if (want.port <= INT32_MAX) FUZZ_CHECK(got.port == want.port, "piece %zu: port %d", i, got.port);
    }

    // The whole file into a fresh map, verification on.
    connectionMap.numips = 0;
    launched = false;
    verifyPorts = true;
    // These globals outlive an input, while load starts with no ports; a port left from the
    // previous input would break the comparison.
    pendingPorts.clear();
    claimedPorts.clear();
    told.clear();
    MapModel expected = load(model, host, address);
    // Must return 0 even when lines were refused; refusals show in told.
    FUZZ_CHECK(kelva_plus_fileread(path.c_str()) == 0, "kelva_plus_fileread");
    // Checked before the loop, which indexes expected.entries by the library's count.
    FUZZ_CHECK(connectionMap.numips == static_cast<int32_t>(expected.entries.size()), "%d entries, the model %zu",
               connectionMap.numips, expected.entries.size());
    for (int32_t i = 0; i < connectionMap.numips; ++i) {
        FUZZ_CHECK(connectionMap.names[i] == expected.entries[static_cast<size_t>(i)].first &&
                       connectionMap.ports[i] == expected.entries[static_cast<size_t>(i)].second,
                   "entry %d (\"%s\", %d)", i, connectionMap.names[i], connectionMap.ports[i]);
    }
    FUZZ_CHECK(pendingPorts == expected.pending, "the ports waiting for components");
    FUZZ_CHECK(told == expected.lines, "%zu lines for the host, the model %zu (first: \"%s\")", told.size(),
               expected.lines.size(), told.empty() ? "" : told[0].c_str());
    registerHostCallback(nullptr);
    return 0;
}
