// kelva-check: reads a mapping file the way kelva_plus_fileread does and
// shows, line by line, what the library makes of it on this computer (or on
// a computer named with --as), with every problem that can be seen before a
// run. It calls the mapping reader's own routines (forEachMappingPiece,
// parseMappingPiece, keptRemoteName, localComputerNames) and the launch's
// (resolveAddress, openListener), so what it shows is what the library does.
//
//   kelva-check MAPFILE [--as HOSTNAME]
//
// Each problem is reported once, at its cause, with the fix where one is
// plain: a line that the library refuses only because an earlier line left
// port 0 is shown as a follow-up of that line, not counted as a new problem.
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
#include "connections/launch.h"
#include "state/peer_table.h"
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
    "twice, lines cut after 79 characters, lines without a port, names that hold a\n"
    "tab, ports outside 1..65535, names that do not resolve, a local host name that\n"
    "resolves to a loopback address while the map names other computers, and ports\n"
    "on which another process of this computer already listens; it notes comments\n"
    "written after a port. Each problem is reported once, where it starts, with\n"
    "the fix where one is plain; a line refused only because an earlier line left\n"
    "port 0 is shown as a follow-up and not counted again.\n"
    "\n"
    "Options:\n"
    "  --as HOSTNAME  read the map as the computer HOSTNAME would: HOSTNAME and its\n"
    "                 first IPv4 address (resolved here) replace this computer's\n"
    "                 host name and address. Ports are checked for listeners only\n"
    "                 when that address belongs to this computer.\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 the map is sound for this computer, 1 problems were found,\n"
    "2 usage error or the file cannot be read.\n";

int usageError(const std::string& what) { return toolUsageError("kelva-check", what); }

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

// 1 when the name ends in the line feed that the reader keeps there, 0
// otherwise. The reader drops a carriage return right before a line feed on
// every platform, so one left in a name is a byte of its own (a line that
// ends in two of them): a control character like any other.
size_t lineEndLength(const char* name) {
    size_t n = strlen(name);
    return n > 0 && name[n - 1] == '\n' ? 1 : 0;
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

// A problem is counted and stops the exit status from being 0; a note is
// not; a follow-up is what the library does because of a problem reported on
// an earlier line, shown but not counted again.
enum Severity { kProblem, kNote, kFollowUp };
struct Finding {
    Severity severity;
    std::string text;
    std::string fix;  // what to write instead, when it is plain; may be empty
};
typedef std::vector<Finding> Findings;

int problemCount = 0;
int followUpLines = 0;

// The line's own findings first, then what follows from earlier lines.
void printFindings(const Findings& findings) {
    bool followUp = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Finding& f : findings) {
            if ((f.severity == kFollowUp) != (pass == 1)) continue;
            const char* label = f.severity == kProblem ? "problem" : f.severity == kNote ? "note" : "follow-up";
            printf("  %s: %s%s%s\n", label, f.text.c_str(), f.fix.empty() ? "" : "; fix: ", f.fix.c_str());
            if (f.severity == kProblem) problemCount += 1;
            if (f.severity == kFollowUp) followUp = true;
        }
    }
    if (followUp) followUpLines += 1;
}

// ------------------------------------------------------------ the names --

struct LocalNames {
    char hostName[kHostNameBytes];
    char addressText[16];
    bool known;              // both could be had: the library can keep lines
    std::string whyUnknown;  // otherwise, why not
    bool givenByAs;          // --as named the computer
    bool isThisComputer;     // the names are this computer's own (always without --as)
};

// The names the host filter compares with: this computer's, as the library
// determines them, or those of the computer that --as names.
void findLocalNames(const char* asName, LocalNames* local) {
    local->givenByAs = asName != nullptr;
    local->isThisComputer = asName == nullptr;
    local->addressText[0] = '\0';
    if (asName != nullptr) {
        snprintf(local->hostName, sizeof local->hostName, "%s", asName);
        Ipv4Address address = netResolveName(local->hostName);
        local->known = address != kInvalidAddress;
        if (local->known) {
            netFormatDotted(address, local->addressText, sizeof local->addressText);
            // Whether HOSTNAME is this computer after all: then a name that
            // resolves to a loopback address here is HOSTNAME itself.
            char ownName[kHostNameBytes];
            char ownAddress[16];
            bool own = localComputerNames(ownName, ownAddress);
            bool sameName = own && equalsIgnoreCase(asName, ownName);
            bool sameAddress = own && strcmp(local->addressText, ownAddress) == 0;
            local->isThisComputer = isLoopback(address) || sameName || sameAddress;
        } else {
            local->whyUnknown = std::string("the host name ") + asName +
                                " has no IPv4 address here: " + socketErrorText("Looking up the host name");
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
    std::vector<KeptEntry> kept;              // the ports the library keeps, in order: its pending list
    std::vector<std::string> otherComputers;  // kept remote computers that are not this one
    bool listenersUnchecked = false;          // the --as address is not one of this computer's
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
        findings->push_back({kProblem,
                             "the port field does not fit in a 32-bit integer: the library drops the line "
                             "with an error",
                             "write a port from 1 to 65535"});
        return "dropped by the library";
    }
    for (const KeptEntry& e : map.kept) {
        if (e.port == parsed.port) {
            *duplicate = true;
            if (parsed.port == 0) {
                // Every later line without a port meets the port 0 that the
                // first one left: the cause is that line's, and this one's
                // own missing port, both reported as problems.
                findings->push_back({kFollowUp,
                                     "port 0 is already kept from line " + std::to_string(e.line) +
                                         ", which has no port: the library refuses this line with two "
                                         "error lines",
                                     ""});
            } else {
                findings->push_back({kProblem,
                                     "port " + std::to_string(parsed.port) + " is listed twice (kept from line " +
                                         std::to_string(e.line) +
                                         "): the library refuses this line with two error lines",
                                     "give each pair of cases a port of its own"});
            }
            return "refused by the library";
        }
    }
    if (!map.local.known) return "refused by the library";
    const char* kept = keptRemoteName(parsed.name1, parsed.name2, map.local.hostName, map.local.addressText);
    if (kept == nullptr) return "not for this computer";
    if (map.kept.size() >= static_cast<size_t>(kMaxMapEntries)) {
        findings->push_back(
            {kProblem,
             "the map holds at most " + std::to_string(kMaxMapEntries) + " entries: the library refuses this line",
             ""});
        return "refused by the library";
    }
    map.kept.push_back({parsed.port, piece.line});
    *remote = kept;
    return "kept";
}

// Where the reader's fields lie in a piece, found the way parseMappingPiece
// walks it: the port field runs from after the second name (and its blanks)
// up to a blank or the line feed; what follows it is never read.
struct FieldPlaces {
    size_t first;      // the first byte that is not a blank
    size_t portField;  // where the port field starts
    size_t portEnd;    // where it ends
};

FieldPlaces findFields(const std::string& text) {
    FieldPlaces places;
    size_t p = 0;
    auto endsName = [&](size_t at) { return at >= text.size() || text[at] == ' ' || text[at] == ':'; };
    while (p < text.size() && text[p] == ' ') ++p;
    places.first = p;
    while (!endsName(p)) ++p;
    if (p < text.size() && text[p] == ' ') {
        while (p < text.size() && text[p] == ' ') ++p;
    }
    while (!endsName(p)) ++p;
    while (p < text.size() && text[p] == ' ') ++p;
    places.portField = p;
    while (p < text.size() && text[p] != ' ' && text[p] != '\n') ++p;
    places.portEnd = p;
    return places;
}

// The fix for a control byte in a name: a tab between two words stood for a
// blank; one at either end of the name is simply too much.
std::string controlFinding(const char* name, std::string* fix) {
    size_t n = strlen(name) - lineEndLength(name);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 32 && c != 127) continue;
        bool inside = i > 0 && i + 1 < n;
        if (c == '\t') {
            *fix = inside ? "write a blank in place of the tab" : "remove the tab";
            return "the name " + quotedText(name) +
                   " holds a tab: only blanks separate the fields, so the name will "
                   "never match a computer";
        }
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02x", c);
        *fix = "remove the control character";
        return "the name " + quotedText(name) + " holds the control character " + byte +
               ": the name will never match a computer";
    }
    return std::string();
}

// The shape of a line that is not blank, one cause each: a misplaced "!", a
// control byte in a name, a line that ends after a name, an empty second name
// and a missing port each explain the port 0 and the odd names that follow
// from them, so only the first of these is reported. What would stop the
// launch is a problem on a kept line (and on a line refused for its port 0);
// on other lines it is a note, since the map may be shared with the computers
// it names. A control byte in a name is a problem wherever it is: that line
// may well have been meant for this computer. Returns true when a finding
// about the names explains why a name cannot resolve.
bool judgeShape(const Piece& piece, const MappingPiece& parsed, Severity shape, Findings* findings) {
    bool nameFinding = true;
    FieldPlaces places = findFields(piece.text);
    std::string controlFix;
    std::string control = controlFinding(parsed.name1, &controlFix);
    if (control.empty()) control = controlFinding(parsed.name2, &controlFix);
    size_t end1 = lineEndLength(parsed.name1);
    size_t end2 = lineEndLength(parsed.name2);
    if (places.first > 0 && places.first < piece.text.size() && piece.text[places.first] == '!') {
        findings->push_back({shape, "a \"!\" after blanks does not start a comment: only one in the first column does",
                             "move the \"!\" to the first column"});
    } else if (!control.empty()) {
        findings->push_back({kProblem, control, controlFix});
    } else if (end1 > 0 || end2 > 0) {
        if (end1 > 0) {
            findings->push_back({shape,
                                 "the line ends after the first name, which keeps the line feed, and has no second "
                                 "name and no port",
                                 "write the second name and the port after the first name"});
        } else {
            findings->push_back({shape,
                                 "the line ends after the second name, which keeps the line feed, and has no port",
                                 "write the port after the second name"});
        }
    } else if (parsed.name2[0] == '\0') {
        // A colon that ends the first name starts the port field at once.
        size_t after = places.first + strlen(parsed.name1);
        bool colon = after < piece.text.size() && piece.text[after] == ':';
        if (colon) {
            findings->push_back({shape,
                                 "the second name is empty: a colon right after the first name starts the "
                                 "port field, which then holds no port",
                                 "write a blank in place of the colon"});
        } else {
            findings->push_back({shape, "the second name is empty, and there is no port",
                                 "write the second name and the port after the first name"});
        }
    } else if (parsed.port == 0 && !parsed.portTooLarge) {
        findings->push_back(
            {shape, "no port: the port field holds no digit, or only zeros", "write the port after the second name"});
        nameFinding = false;
    } else {
        nameFinding = false;
    }

    if (parsed.port >= kPortIndexSize && !parsed.portTooLarge) {
        findings->push_back(
            {shape,
             "port " + std::to_string(parsed.port) + " is outside 1..99999: the launch would stop at it (no record)",
             "write a port from 1 to 65535"});
    } else if (parsed.port > 65535 && !parsed.portTooLarge) {
        findings->push_back({shape,
                             "port " + std::to_string(parsed.port) + " reaches the network as port " +
                                 std::to_string(parsed.port & 0xFFFF) + " (its low 16 bits)",
                             "write a port from 1 to 65535"});
    }

    // A comment after the port: the reader never sees text after the port
    // field, but a comment written right against the port is part of it.
    if (parsed.port != 0 && control.empty() && places.portEnd <= piece.text.size()) {
        std::string field = piece.text.substr(places.portField, places.portEnd - places.portField);
        size_t bang = field.find('!');
        size_t rest = piece.text.find_first_not_of(" \r\n", places.portEnd);
        if (bang != std::string::npos && bang > 0) {
            bool digits = field.find_first_of("0123456789", bang) != std::string::npos;
            if (digits) {
                findings->push_back({shape,
                                     "a comment right after the port is read into the port field, and its "
                                     "digits join the port",
                                     "write the comment on a line of its own, starting with \"!\""});
            } else {
                findings->push_back({kNote,
                                     "a comment right after the port is read into the port field (the library "
                                     "passes over its letters); the guide asks for comments on lines of their "
                                     "own, starting with \"!\"",
                                     ""});
            }
        } else if (rest != std::string::npos) {
            std::string after = piece.text.substr(rest);
            while (!after.empty() && (after.back() == '\n' || after.back() == '\r')) after.pop_back();
            findings->push_back({kNote,
                                 "text after the port is not read: " + quotedText(after.c_str()) +
                                     "; the guide asks for comments on lines of their own, starting with \"!\"",
                                 ""});
        }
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
            findings->push_back(
                {kProblem,
                 "the remote computer " + plainOrQuoted(remote) + " has no IPv4 address: the launch would stop here",
                 ""});
        }
        return " (no address)";
    }
    char addressText[16];
    netFormatDotted(address, addressText, sizeof addressText);
    // A loopback address is this computer's; it is the --as computer's only
    // when that is this computer too.
    bool loopback = isLoopback(address);
    bool here = equalsIgnoreCase(remote, local.hostName) || equalsIgnoreCase(remote, local.addressText) ||
                (loopback && local.isThisComputer) || strcmp(addressText, local.addressText) == 0;
    if (here) return std::string(" (this computer, ") + addressText + ")";
    if (loopback) {
        findings->push_back({kNote,
                             plainOrQuoted(remote) + " resolves to " + addressText +
                                 " here, a loopback address of this computer, which is not " + local.hostName +
                                 ": what it names there is for " + local.hostName + " to resolve",
                             ""});
    }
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
        findings->push_back({kProblem, "another process on this computer already listens on " + at,
                             "end that process, or give this pair of cases another port"});
    } else if (code == 10049 && local.givenByAs) {
        map.listenersUnchecked = true;
    } else if (code == 10049) {
        findings->push_back({kProblem,
                             std::string("the local address ") + local.addressText +
                                 " is not an address of this computer: no case could listen on it",
                             ""});
    } else {
        findings->push_back({kProblem, "a case could not listen on " + at + ": " + socketErrorMeaning(code), ""});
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
            {kNote, "longer than 79 characters: the rest holds only blanks and is read as an empty line of its own",
             ""});
    } else if (cut) {
        findings.push_back({kProblem,
                            "longer than 79 characters: the library cuts it after the 79th and reads the rest as a "
                            "line of its own",
                            "shorten the line to 79 characters"});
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
    // The shape of a line the library refuses for its port 0 matters as much
    // as that of a kept line: its missing port is why. The rest of a cut line
    // is explained by the cut.
    bool zeroFollowUp = duplicate && parsed.port == 0;
    Severity shape = (isKept || zeroFollowUp) && !piece.rest ? kProblem : kNote;
    bool nameExplained = blank ? false : judgeShape(piece, parsed, shape, &findings);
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
        findings.push_back(
            {kProblem,
             "the library cannot tell this computer's names and refuses every line (255): " + local.whyUnknown, ""});
    } else {
        if (isLoopback(netParseDotted(local.addressText)) && !map.otherComputers.empty()) {
            findings.push_back({kProblem,
                                std::string("the host name ") + local.hostName + " resolves to " + local.addressText +
                                    ", a loopback address: the listeners of a case here open there, where the other "
                                    "computers of the map (" +
                                    map.otherComputers.front() + ") cannot reach them",
                                "give the host name the computer's network address (in /etc/hosts, for instance)"});
        }
        if (map.listenersUnchecked) {
            findings.push_back({kNote,
                                std::string("ports not checked for listeners: ") + local.addressText +
                                    " is not an address of this computer",
                                ""});
        }
        if (map.kept.empty()) {
            findings.push_back({kNote,
                                std::string("no line names ") + local.hostName + " (" + local.addressText +
                                    "): a start-up there would open no connection",
                                ""});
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
        } else if (answerHelpOrVersion(arg, "kelva-check", kUsage)) {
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
        printf("no problems");
    } else {
        printf("%d %s", problemCount, problemCount == 1 ? "problem" : "problems");
    }
    if (followUpLines > 0) {
        printf("; %d %s refused as %s of a missing port", followUpLines, followUpLines == 1 ? "line" : "lines",
               followUpLines == 1 ? "a follow-up" : "follow-ups");
    }
    printf("\n");
    fflush(stdout);
    return problemCount == 0 ? 0 : 1;
}
