// kelva-check: reads a mapping file the way kelva_plus_fileread does and
// shows, line by line, what the library makes of it on this computer (or on
// a computer named with --as), with every problem that can be seen before a
// run. It calls the mapping reader's own routines (forEachMappingPiece,
// parseMappingPiece, keptRemoteName, localComputerNames) and the launch's
// (resolveAddress, openListener), so what it shows is what the library does.
//
//   kelva-check MAPFILE [--as HOSTNAME]
//
// Exit status: 0 the map is sound for this computer, 1 problems were found,
// 2 usage error or the file cannot be read.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "connection_map/connection_map.h"
#include "kelvaplus.h"
#include "peer_connections/launch.h"
#include "peer_connections/peer_table.h"
#include "tools/tool_text.h"
#include "wire/socket_messages.h"

namespace {

const char kUsage[] =
    "Usage: kelva-check MAPFILE [--as HOSTNAME]\n"
    "\n"
    "Reads a Kelva Plus mapping file exactly as kelva_plus_fileread does and shows,\n"
    "line by line, what the library makes of it on this computer: the two names\n"
    "and the port as read, whether the line is kept and which remote computer it\n"
    "names. Then it reports every problem it can see before a run: ports listed\n"
    "twice, lines cut after 79 characters, names that keep the line feed, ports\n"
    "outside 1..99999, names that do not resolve, a local host name that resolves\n"
    "to a loopback address while the map names other computers, and ports on which\n"
    "another process of this computer already listens.\n"
    "\n"
    "Options:\n"
    "  --as HOSTNAME  read the map as the computer HOSTNAME would: HOSTNAME and its\n"
    "                 first IPv4 address (resolved here) replace this computer's\n"
    "                 host name and address. Ports are checked for listeners only\n"
    "                 when that address belongs to this computer.\n"
    "  -h, --help     show this help and exit\n"
    "\n"
    "Exit status: 0 the map is sound for this computer, 1 problems were found,\n"
    "2 usage error or the file cannot be read.\n";

int usageError(const std::string& what) {
    fprintf(stderr, "kelva-check: %s\nTry 'kelva-check --help' for more information.\n", what.c_str());
    return 2;
}

// Lines the library sends while the tool calls its routines. They are
// reported in the tool's own words, with the library's line where it helps.
std::vector<std::string> libraryLines;
void KELVA_CALL collectLibraryLine(int32_t, int32_t, const char* text, int32_t) { libraryLines.push_back(text); }

std::string takeLastLibraryLine(void) {
    std::string line = libraryLines.empty() ? std::string() : libraryLines.back();
    libraryLines.clear();
    return line;
}

// ---------------------------------------------------------------- pieces --

struct Piece {
    std::string text;  // as the reader handed it over, line feed included
    int line;          // line of the file it starts on
    bool rest;         // the rest of a line cut after 79 characters
};

struct PieceList {
    std::vector<Piece> pieces;
    int line = 1;             // line of the next piece
    bool nextIsRest = false;  // the last piece did not end its line
};

void collectPiece(const char* text, void* context) {
    PieceList* list = static_cast<PieceList*>(context);
    Piece piece = {text, list->line, list->nextIsRest};
    bool endsLine = !piece.text.empty() && piece.text.back() == '\n';
    list->pieces.push_back(piece);
    if (endsLine) list->line += 1;
    list->nextIsRest = !endsLine;
}

bool onlyBlanks(const std::string& text) { return text.find_first_not_of(" \r\n") == std::string::npos; }

// Bytes of a line end ("\n", or "\r\n" as a file from Windows reads on
// POSIX) at the end of a name; 0 when there is none.
size_t lineEndLength(const char* name) {
    size_t n = strlen(name);
    if (n == 0 || name[n - 1] != '\n') return 0;
    return n >= 2 && name[n - 2] == '\r' ? 2 : 1;
}

// A control byte in the name, apart from a line end at its end.
bool hasControl(const char* name) {
    size_t n = strlen(name) - lineEndLength(name);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 32 || c == 127) return true;
    }
    return false;
}

// A computer name as it is, unless it is empty or holds control bytes.
std::string plainOrQuoted(const char* name) {
    if (name[0] == '\0' || hasControl(name) || lineEndLength(name) > 0) return quotedText(name);
    return name;
}

std::string lineLabel(const Piece& piece) {
    return "line " + std::to_string(piece.line) + (piece.rest ? " (rest)" : "");
}

// -------------------------------------------------------------- findings --

enum Severity { kProblem, kNote };
struct Finding {
    Severity severity;
    std::string text;
};
typedef std::vector<Finding> Findings;

int problemCount = 0;

void printFindings(const Findings& findings) {
    for (const Finding& f : findings) {
        printf("  %s: %s\n", f.severity == kProblem ? "problem" : "note", f.text.c_str());
        if (f.severity == kProblem) problemCount += 1;
    }
}

// ------------------------------------------------------------ the names --

struct LocalNames {
    char hostName[kHostNameBytes];
    char addressText[16];
    bool known;              // both could be had: the library can keep lines
    std::string whyUnknown;  // otherwise, why not
    bool givenByAs;          // --as named the computer
};

// The names the host filter compares with: this computer's, as the library
// determines them, or those of the computer that --as names.
void findLocalNames(const char* asName, LocalNames* local) {
    local->givenByAs = asName != nullptr;
    local->addressText[0] = '\0';
    if (asName != nullptr) {
        snprintf(local->hostName, sizeof local->hostName, "%s", asName);
        Ipv4Address address = netResolveName(local->hostName);
        local->known = address != kInvalidAddress;
        if (local->known) {
            netFormatDotted(address, local->addressText, sizeof local->addressText);
        } else {
            local->whyUnknown = std::string("the host name ") + asName + " has no IPv4 address here: " +
                                socketErrorText("Looking up the host name");
        }
    } else {
        local->known = localComputerNames(local->hostName, local->addressText);
        if (!local->known) local->whyUnknown = takeLastLibraryLine();
    }
    libraryLines.clear();
}

// ------------------------------------------------------------- the map --

struct KeptEntry {
    int32_t port;
    int line;
};

struct MapState {
    LocalNames local;
    std::vector<KeptEntry> kept;             // the ports the library keeps, in order: its pending list
    std::vector<std::string> otherComputers;  // kept remote computers that are not this one
    bool listenersUnchecked = false;         // the --as address is not one of this computer's
};

// What the library does with one piece. The port field too large for 32 bits
// drops the line first; then comes the duplicate check, which runs before
// the host filter and so refuses even a line for other computers; then the
// filter. Returns the verdict, and the kept remote computer or null.
std::string judgePiece(MapState& map, const Piece& piece, const MappingPiece& parsed, const char** remote,
                       bool* duplicate, Findings* findings) {
    *remote = nullptr;
    *duplicate = false;
    if (parsed.portTooLarge) {
        findings->push_back(
            {kProblem, "the port field does not fit in a 32-bit integer: the library drops the line with an error"});
        return "dropped by the library";
    }
    for (const KeptEntry& e : map.kept) {
        if (e.port == parsed.port) {
            *duplicate = true;
            findings->push_back({kProblem, "port " + std::to_string(parsed.port) + " is listed twice (kept from line " +
                                               std::to_string(e.line) +
                                               "): the library refuses this line with two error lines"});
            return "refused by the library";
        }
    }
    if (!map.local.known) return "refused by the library";
    const char* kept = keptRemoteName(parsed.name1, parsed.name2, map.local.hostName, map.local.addressText);
    if (kept == nullptr) return "not for this computer";
    if (map.kept.size() >= static_cast<size_t>(kMaxMapEntries)) {
        findings->push_back({kProblem, "the map holds at most " + std::to_string(kMaxMapEntries) +
                                           " entries: the library refuses this line"});
        return "refused by the library";
    }
    map.kept.push_back({parsed.port, piece.line});
    *remote = kept;
    return "kept";
}

// The shape of a line that is not blank. What would stop the launch is a
// problem on a kept line; on other lines it is a note, since the map may be
// shared with the computers it names. Returns true when a finding about the
// names explains why a name cannot resolve.
bool judgeShape(const Piece& piece, const MappingPiece& parsed, bool isKept, Findings* findings) {
    Severity shape = isKept ? kProblem : kNote;
    bool nameFinding = false;
    size_t first = piece.text.find_first_not_of(' ');
    if (first != std::string::npos && first > 0 && piece.text[first] == '!') {
        findings->push_back({shape, "a \"!\" after blanks does not start a comment: only one in the first column does"});
    }
    size_t end1 = lineEndLength(parsed.name1);
    size_t end2 = lineEndLength(parsed.name2);
    if (end1 > 0 || end2 > 0) {
        findings->push_back({shape, std::string("the line ends after the ") + (end1 > 0 ? "first" : "second") +
                                        " name, which keeps the " +
                                        ((end1 > 0 ? end1 : end2) == 2 ? "carriage return and line feed" : "line feed") +
                                        ", and has no port"});
        nameFinding = true;
    } else {
        if (parsed.name2[0] == '\0') {
            // A colon that ends the first name starts the port field at once.
            size_t after = first + strlen(parsed.name1);
            bool colon = first != std::string::npos && after < piece.text.size() && piece.text[after] == ':';
            findings->push_back({shape, colon ? "the second name is empty: a colon right after the first name starts "
                                                "the port field"
                                              : "the second name is empty"});
            nameFinding = true;
        }
        if (parsed.port == 0 && !parsed.portTooLarge) {
            findings->push_back({shape, "no port: the port field holds no digit, or only zeros"});
        }
    }
    if (hasControl(parsed.name1) || hasControl(parsed.name2)) {
        findings->push_back(
            {shape, "a name holds a tab or another control character (only blanks separate the fields)"});
        nameFinding = true;
    }
    if (parsed.port >= kPortIndexSize && !parsed.portTooLarge) {
        findings->push_back({shape, "port " + std::to_string(parsed.port) +
                                        " is outside 1..99999: the launch would stop at it (no record)"});
    } else if (isKept && parsed.port > 65535) {
        findings->push_back({kNote, "port " + std::to_string(parsed.port) + " reaches the network as port " +
                                        std::to_string(parsed.port & 0xFFFF) + " (its low 16 bits)"});
    }
    return nameFinding;
}

// The remote computer of a kept line, resolved as the launch resolves it.
// Returns the text that follows its name in the listing.
std::string judgeRemote(MapState& map, const char* remote, bool nameExplained, Findings* findings) {
    const LocalNames& local = map.local;
    Ipv4Address address = resolveAddress(remote);
    libraryLines.clear();
    if (address == kInvalidAddress) {
        if (!nameExplained) {
            findings->push_back({kProblem, "the remote computer " + plainOrQuoted(remote) +
                                               " has no IPv4 address: the launch would stop here"});
        }
        return " (no address)";
    }
    char addressText[16];
    netFormatDotted(address, addressText, sizeof addressText);
    bool here = equalsIgnoreCase(remote, local.hostName) || equalsIgnoreCase(remote, local.addressText) ||
                isLoopback(address) || strcmp(addressText, local.addressText) == 0;
    if (here) return std::string(" (this computer, ") + addressText + ")";
    map.otherComputers.push_back(remote);
    return std::string(" (") + addressText + ")";
}

// Another process that listens on the port: a case started here would
// connect to it, or could not listen. The listener opens as the launch opens
// its own, on the local address and the port's low 16 bits.
void judgeListener(MapState& map, int32_t port, Findings* findings) {
    if (port < 1 || port >= kPortIndexSize || map.listenersUnchecked) return;
    const LocalNames& local = map.local;
    SocketHandle s = openListener(local.addressText, port);
    if (s != kNoSocket) {
        netClose(s);
        return;
    }
    int32_t code = netLastError();
    std::string at = std::string(local.addressText) + ":" + std::to_string(port & 0xFFFF);
    if (code == 10048) {
        findings->push_back({kProblem, "another process on this computer already listens on " + at});
    } else if (code == 10049 && local.givenByAs) {
        map.listenersUnchecked = true;
    } else if (code == 10049) {
        findings->push_back({kProblem, std::string("the local address ") + local.addressText +
                                           " is not an address of this computer: no case could listen on it"});
    } else {
        findings->push_back({kProblem, "a case could not listen on " + at + ": " + socketErrorMeaning(code)});
    }
}

void checkPiece(MapState& map, const PieceList& list, size_t index) {
    const Piece& piece = list.pieces[index];
    Findings findings;
    MappingPiece parsed;
    parseMappingPiece(piece.text.c_str(), &parsed);

    // A piece that does not end with a line feed, other than the file's
    // last, is a line cut after its 79th character.
    bool cut = (piece.text.empty() || piece.text.back() != '\n') && index + 1 < list.pieces.size();
    if (cut && onlyBlanks(list.pieces[index + 1].text)) {
        findings.push_back(
            {kNote, "longer than 79 characters: the rest holds only blanks and is read as an empty line of its own"});
    } else if (cut) {
        findings.push_back({kProblem, "longer than 79 characters: the library cuts it after the 79th and reads the "
                                      "rest as a line of its own"});
    }
    if (parsed.comment) {
        printf("%s: comment\n", lineLabel(piece).c_str());
        printFindings(findings);
        return;
    }

    const char* remote = nullptr;
    bool duplicate = false;
    std::string verdict = judgePiece(map, piece, parsed, &remote, &duplicate, &findings);
    bool isKept = remote != nullptr;
    // A blank line is read too (a name of just the line feed, port 0); only a
    // refusal or a kept entry makes it worth more than a word.
    bool blank = onlyBlanks(piece.text);
    if (blank && !isKept && !duplicate) {
        printf("%s: blank\n", lineLabel(piece).c_str());
        printFindings(findings);
        return;
    }
    bool nameExplained = blank ? false : judgeShape(piece, parsed, isKept, &findings);
    std::string shown = blank ? std::string("blank")
                              : quotedText(parsed.name1) + " " + quotedText(parsed.name2) +
                                    (parsed.portTooLarge ? " port too large" : " port " + std::to_string(parsed.port));
    if (isKept) {
        std::string where = judgeRemote(map, remote, nameExplained, &findings);
        judgeListener(map, parsed.port, &findings);
        printf("%s: %s -> kept: remote computer %s%s\n", lineLabel(piece).c_str(), shown.c_str(),
               plainOrQuoted(remote).c_str(), where.c_str());
    } else {
        printf("%s: %s -> %s\n", lineLabel(piece).c_str(), shown.c_str(), verdict.c_str());
    }
    printFindings(findings);
}

// What concerns the computer as a whole.
void checkThisComputer(const MapState& map) {
    const LocalNames& local = map.local;
    Findings findings;
    if (!local.known) {
        findings.push_back({kProblem, "the library cannot tell this computer's names and refuses every line (255): " +
                                          local.whyUnknown});
    } else {
        if (isLoopback(netParseDotted(local.addressText)) && !map.otherComputers.empty()) {
            findings.push_back({kProblem, std::string("the host name ") + local.hostName + " resolves to " +
                                              local.addressText +
                                              ", a loopback address: the listeners of a case here open there, where "
                                              "the other computers of the map (" +
                                              map.otherComputers.front() + ") cannot reach them"});
        }
        if (map.listenersUnchecked) {
            findings.push_back({kNote, std::string("ports not checked for listeners: ") + local.addressText +
                                           " is not an address of this computer"});
        }
        if (map.kept.empty()) {
            findings.push_back({kNote, std::string("no line names ") + local.hostName + " (" + local.addressText +
                                           "): a start-up there would open no connection"});
        }
    }
    if (findings.empty()) return;
    printf("this computer:\n");
    printFindings(findings);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    const char* asName = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            if (path != nullptr) return usageError(std::string("more than one mapping file: ") + arg);
            path = arg;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (strcmp(arg, "--as") == 0) {
            if (i + 1 >= argc) return usageError("option '--as' needs a host name");
            asName = argv[++i];
        } else if (strncmp(arg, "--as=", 5) == 0) {
            asName = arg + 5;
        } else {
            return usageError(std::string("unknown option '") + arg + "'");
        }
    }
    if (path == nullptr) return usageError("no mapping file given");
    if (asName != nullptr && (asName[0] == '\0' || strlen(asName) >= kHostNameBytes))
        return usageError("option '--as' needs a host name of 1 to 599 bytes");

    kelva_plus_write_callback(collectLibraryLine);
    if (startSockets() != 0) {
        fprintf(stderr, "kelva-check: %s\n", takeLastLibraryLine().c_str());
        return 2;
    }
    PieceList list;
    if (forEachMappingPiece(path, collectPiece, &list) != 0) {
        fprintf(stderr, "kelva-check: cannot open the mapping file %s: %s\n", path, strerror(errno));
        return 2;
    }

    MapState map;
    findLocalNames(asName, &map.local);
    if (map.local.known) {
        printf("%s, as kelva_plus_fileread reads it on %s (%s):\n", path, map.local.hostName, map.local.addressText);
    } else {
        printf("%s, as kelva_plus_fileread reads it on %s:\n", path, asName != nullptr ? asName : "this computer");
    }
    for (size_t i = 0; i < list.pieces.size(); ++i) checkPiece(map, list, i);
    checkThisComputer(map);

    size_t kept = map.kept.size();
    printf("kelva-check: %u %s kept, ", static_cast<unsigned>(kept), kept == 1 ? "entry" : "entries");
    if (problemCount == 0) {
        printf("no problems\n");
    } else {
        printf("%d %s\n", problemCount, problemCount == 1 ? "problem" : "problems");
    }
    fflush(stdout);
    return problemCount == 0 ? 0 : 1;
}
