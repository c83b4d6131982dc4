// kelva-trace: works on the trace files that the library writes when
// KELVA_PLUS_TRACE names a directory (one Trace Event Format file per case).
//
//   kelva-trace merge FILE... -o OUTPUT   one timeline of all the cases
//   kelva-trace summary FILE...           who waits for whom, per case and port
//   kelva-trace timeline FILE... -o F.html  one picture of all the cases (or F.svg)
//
// The JSON reader below reads any JSON text, but the tool expects what the
// library writes: {"traceEvents":[...], "otherData":{...}}, or a bare array
// of events.
//
// Exit status: 0 done, 1 a file cannot be read or is not a trace, 2 usage.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_text.h"

#ifndef KELVA_VERSION
#define KELVA_VERSION "unknown"
#endif

namespace {

// main prints this itself when -h or --help follows a command, and hands it to answerHelpOrVersion
// for the first argument. The option rules stated here are enforced by hand in main, so the two
// have to change together.
const char kUsage[] =
    "Usage: kelva-trace merge FILE... -o OUTPUT\n"
    "       kelva-trace summary FILE...\n"
    "       kelva-trace timeline FILE... -o OUTPUT.html (or OUTPUT.svg)\n"
    "\n"
    "Works on the trace files that Kelva Plus writes when the environment variable\n"
    "KELVA_PLUS_TRACE names a directory (one file per case, kelvaplus-HOST-PID.json).\n"
    "\n"
    "  merge    joins the files into one timeline, OUTPUT, that Perfetto\n"
    "           (ui.perfetto.dev) or chrome://tracing opens. Cases on one computer\n"
    "           share a clock and line up; a process number that two files share\n"
    "           is renumbered in the second.\n"
    "  summary  prints, per case and port: the steps (write calls), the time spent\n"
    "           in writes, the time spent waiting in reads (total, median, 99th\n"
    "           percentile) and the share of the case's wall time spent waiting;\n"
    "           then names the case that the others wait for.\n"
    "  timeline writes one self-contained picture (HTML with a zoom, or SVG): every\n"
    "           case and port a row on one time axis, computing and waiting in two\n"
    "           colours, each call's duration as hover text, and on top the case\n"
    "           that the others wait for.\n"
    "\n"
    "Options:\n"
    "  -o OUTPUT      the merged file, or the picture (merge, timeline)\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 a file cannot be read or is not a trace, 2 usage error.\n";

// Yields the process's exit status, so that main can report the mistake and leave in a single
// return statement.
int usageError(const std::string& what) { return toolUsageError("kelva-trace", what); }

// ------------------------------------------------------------------- JSON --

struct Json {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = kNull;
    bool truth = false;
    double number = 0.0;
    // writeJson prints a number from this text and not from the double, so a timestamp or a long
    // integer passes through a merge digit for digit. Code that makes a number by hand must fill
    // both, as numberJson does.
    std::string text;  // a string's value, or a number as written (kept for the merge)
    std::vector<Json> items;
    // A list of pairs and not a map: members keep the order of the file, and duplicate names
    // survive to be written out again.
    std::vector<std::pair<std::string, Json>> members;

    // Linear search that gives the first member of that name, or null when the value is no object
    // or lacks it. The pointer leads into members, so it is good only until that vector grows or
    // the Json is moved or destroyed.
    const Json* member(const char* name) const {
        if (type != kObject) return nullptr;
        for (const auto& m : members) {
            if (m.first == name) return &m.second;
        }
        return nullptr;
    }
    // Borrows the const search and casts the constness off its result. That is allowed because
    // this overload runs only on a Json that is not const.
    Json* member(const char* name) { return const_cast<Json*>(static_cast<const Json*>(this)->member(name)); }
};

// A recursive descent parser over a byte range that it does not own: the bytes must outlive it. p
// moves forward only, and each method leaves it just behind what it has read. A method returning
// false has set error, and the whole parse is then given up.
struct Reader {
    const char* p;
    const char* end;
    const char* start;
    // Empty until the first failure.
    std::string error;

    void blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    // Keeps the first message only, since that one is nearest to the cause. It returns false in
    // each case, so a caller can write "return fail(...)". The offset counts from 0 at the start
    // of the text and is where p stands, which may be just behind the offending byte.
    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(p - start);
        return false;
    }
    // Splits a code point into groups of six bits, lowest group last, under the UTF-8 lead and
    // continuation marks. For 0x20AC: 0xE0 | 2 gives E2, 0x80 | 2 gives 82, 0x80 | 0x2C gives AC,
    // three bytes in all.
    static void appendUtf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    bool hex4(uint32_t* c) {
        if (end - p < 4) return fail("a short \\u escape");
        *c = 0;
        for (int i = 0; i < 4; ++i) {
            char h = *p++;
            uint32_t d;
            if (h >= '0' && h <= '9') {
                d = static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                d = static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                d = static_cast<uint32_t>(h - 'A' + 10);
            } else {
                return fail("a bad \\u escape");
            }
            *c = *c * 16 + d;
        }
        return true;
    }
    // Expects p on the opening quote, which the callers have checked. Decoded text is appended to
    // out, so out must come in empty. Afterwards p is behind the closing quote.
    bool string(std::string* out) {
        ++p;  // the opening quote
        while (p < end && *p != '"') {
            char c = *p++;
            // The cast matters: where char is signed, the bytes of a UTF-8 sequence are negative
            // and would be refused here as control bytes.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control byte in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            // A backslash as the last byte leaves the loop with p at end, so the check behind the
            // loop reports an unterminated string.
            if (p >= end) break;
            char e = *p++;
            switch (e) {
                case '"':
                    *out += '"';
                    break;
                case '\\':
                    *out += '\\';
                    break;
                case '/':
                    *out += '/';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    uint32_t c1;
                    if (!hex4(&c1)) return false;
                    if (c1 >= 0xD800 && c1 < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        p += 2;
                        uint32_t c2;
                        if (!hex4(&c2)) return false;
                        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                    }
                    appendUtf8(*out, c1);
                    break;
                }
                default:
                    return fail("a bad escape");
            }
        }
        // The loop ends either on a quote or at the end of the text; only the quote may be stepped
        // over.
        if (p >= end) return fail("an unterminated string");
        ++p;
        return true;
    }
    // Compares just the letters of the word. What follows them is judged by the caller: "truex"
    // passes here and fails when a comma, a closing bracket or the end of the text is expected.
    bool literal(const char* word) {
        size_t n = strlen(word);
        // The remaining length is tested first, so the comparison cannot run past the end of the
        // text.
        if (static_cast<size_t>(end - p) < n || strncmp(p, word, n) != 0) return fail("an unknown word");
        p += n;
        return true;
    }
    // Parses one value of any kind into v, which must be freshly made. The first byte decides the
    // kind, and arrays and objects call this method again for their contents. On failure v may be
    // left half filled.
    bool value(Json* v, int depth) {
        // Bounds the recursion, so a file of endless opening brackets gives an error and does not
        // exhaust the stack. The outermost value has depth 0, so values down to depth 64 are
        // accepted. writeJson recurses over the same tree and gains the same bound.
        if (depth > 64) return fail("nesting too deep");
        blanks();
        if (p >= end) return fail("the end of the text where a value was expected");
        char c = *p;
        if (c == '{') {
            v->type = Json::kObject;
            ++p;
            blanks();
            // The empty object is settled before the loop. Inside the loop a name must follow, so
            // a comma right before the closing brace is refused.
            if (p < end && *p == '}') {
                ++p;
                return true;
            }
            for (;;) {
                blanks();
                if (p >= end || *p != '"') return fail("a member name was expected");
                // Built on its own and moved into members once complete, so an object does not get
                // a member whose value failed to parse.
                std::pair<std::string, Json> m;
                if (!string(&m.first)) return false;
                blanks();
                if (p >= end || *p != ':') return fail("':' was expected");
                ++p;
                if (!value(&m.second, depth + 1)) return false;
                v->members.push_back(std::move(m));
                blanks();
                if (p < end && *p == ',') {
                    ++p;
                    continue;
                }
                if (p < end && *p == '}') {
                    ++p;
                    return true;
                }
                return fail("',' or '}' was expected");
            }
        }
        if (c == '[') {
            v->type = Json::kArray;
            ++p;
            blanks();
            if (p < end && *p == ']') {
                ++p;
                return true;
            }
            for (;;) {
                // The element is made first and parsed in place, which saves a move. The pointer
                // stays good during the call because the nested value adds only to its own
                // vectors, not to this one.
                v->items.emplace_back();
                if (!value(&v->items.back(), depth + 1)) return false;
                blanks();
                if (p < end && *p == ',') {
                    ++p;
                    continue;
                }
                if (p < end && *p == ']') {
                    ++p;
                    return true;
                }
                return fail("',' or ']' was expected");
            }
        }
        if (c == '"') {
            v->type = Json::kString;
            return string(&v->text);
        }
        if (c == 't') {
            v->type = Json::kBool;
            v->truth = true;
            return literal("true");
        }
        if (c == 'f') {
            v->type = Json::kBool;
            return literal("false");
        }
        // Nothing to store: v already has the type kNull.
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            // Gathers the characters a number can be made of without checking their order, and
            // leaves the grammar to strtod. "1-2" is taken whole, strtod stops at the minus sign,
            // and the test of stop rejects it.
            const char* first = p;
            while (p < end && (strchr("+-.eE", *p) != nullptr || (*p >= '0' && *p <= '9'))) ++p;
            v->type = Json::kNumber;
            // The copy also gives strtod a terminated string of its own, so the conversion cannot
            // run on into the bytes after the number.
            v->text.assign(first, p);
            char* stop = nullptr;
            v->number = strtod(v->text.c_str(), &stop);
            if (stop == nullptr || *stop != '\0') return fail("a bad number");
            return true;
        }
        return fail("an unexpected byte");
    }
};

// Loads the whole file into memory and parses it as exactly one JSON value. On failure error holds
// the reason without the path, which readTrace puts in front. An empty file fails too, as a value
// was expected at byte 0.
bool readJsonFile(const char* path, Json* out, std::string* error) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        *error = strerror(errno);
        return false;
    }
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    fclose(f);
    // Fills the members in the order of their declaration: p, end, start, error. The reader points
    // into bytes, while the parsed strings are copies, so out stays valid after this function
    // returns.
    Reader reader{bytes.data(), bytes.data() + bytes.size(), bytes.data(), ""};
    if (!reader.value(out, 0)) {
        *error = "not JSON: " + reader.error;
        return false;
    }
    reader.blanks();
    // value stops behind the first complete value. Only blanks may follow it, so two JSON texts
    // joined in one file are refused.
    if (reader.p != reader.end) {
        *error = "not JSON: text after the value at byte " + std::to_string(reader.p - reader.start);
        return false;
    }
    return true;
}

void writeJsonString(FILE* f, const std::string& s) {
    fputc('"', f);
    // Unsigned, so that the bytes of UTF-8 text count as 0x80 and above, fail the control byte
    // test and are copied unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            fprintf(f, "\\%c", c);
        } else if (c < 0x20) {
            fprintf(f, "\\u%04x", c);
        } else {
            fputc(c, f);
        }
    }
    fputc('"', f);
}

// Writes a value and everything below it on one line, members in their stored order. Write errors
// are not looked at here; merge learns of them from fclose.
void writeJson(FILE* f, const Json& v) {
    switch (v.type) {
        case Json::kNull:
            fputs("null", f);
            break;
        case Json::kBool:
            fputs(v.truth ? "true" : "false", f);
            break;
        case Json::kNumber:
            fputs(v.text.c_str(), f);
            break;
        case Json::kString:
            writeJsonString(f, v.text);
            break;
        case Json::kArray:
            fputc('[', f);
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) fputc(',', f);
                writeJson(f, v.items[i]);
            }
            fputc(']', f);
            break;
        case Json::kObject:
            fputc('{', f);
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i > 0) fputc(',', f);
                writeJsonString(f, v.members[i].first);
                fputc(':', f);
                writeJson(f, v.members[i].second);
            }
            fputc('}', f);
            break;
    }
}

// Makes a number that both readers of the struct can use: the double for calculations and the text
// for writeJson. 17 significant digits are enough to give back the same double, and a whole number
// stays plain: 101.0 becomes "101".
Json numberJson(double value) {
    Json v;
    v.type = Json::kNumber;
    v.number = value;
    char text[40];
    snprintf(text, sizeof text, "%.17g", value);
    v.text = text;
    return v;
}

// ------------------------------------------------------------ trace files --

struct TraceFile {
    std::string path;
    Json root;
    // For a bare array this points at root of this very object, so copying or moving a TraceFile
    // leaves the pointer aimed at the old one. Keep a TraceFile where it was read: merge and
    // timeline size their vectors beforehand for this reason.
    Json* events = nullptr;  // the array of events inside root
};

// Reads a trace file and checks that it holds a list of events.
bool readTrace(const char* path, TraceFile* trace) {
    // Accepts both forms of a trace, the object with a traceEvents member and the bare array, and
    // leaves events pointing at the list in either case. It prints its own error message, so
    // callers only pass the failure on.
    trace->path = path;
    std::string error;
    if (!readJsonFile(path, &trace->root, &error)) {
        fprintf(stderr, "kelva-trace: %s: %s\n", path, error.c_str());
        return false;
    }
    if (trace->root.type == Json::kArray) {
        trace->events = &trace->root;
    } else {
        trace->events = trace->root.member("traceEvents");
    }
    // The elements are not checked here. An element that is no object is harmless later on, since
    // member gives null for it and the accessors below then return their fallback.
    if (trace->events == nullptr || trace->events->type != Json::kArray) {
        fprintf(stderr, "kelva-trace: %s: not a trace file (no list of events \"traceEvents\")\n", path);
        return false;
    }
    return true;
}

// A missing member and one of another type both give the fallback. A number in quotes, such as
// "12", is not converted.
double numberOf(const Json& event, const char* name, double otherwise) {
    const Json* v = event.member(name);
    return v != nullptr && v->type == Json::kNumber ? v->number : otherwise;
}

// Returns an empty string for a missing member as well as for one that is no string, so callers
// cannot tell these from a text that is really empty.
std::string textOf(const Json& event, const char* name) {
    const Json* v = event.member(name);
    return v != nullptr && v->type == Json::kString ? v->text : std::string();
}

double argumentOf(const Json& event, const char* name, double otherwise) {
    const Json* args = event.member("args");
    return args != nullptr ? numberOf(*args, name, otherwise) : otherwise;
}

// ------------------------------------------------------------------ merge --

int merge(const std::vector<const char*>& paths, const char* output) {
    // Sized once and not resized afterwards: each events pointer, and later each pointer in all,
    // leads into these elements.
    std::vector<TraceFile> traces(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        // Every input is read completely before the output is opened, so a bad input leaves an
        // existing output file as it was.
        if (!readTrace(paths[i], &traces[i])) return 1;
    }
    // Cases on two computers may share a process number: the later file's
    // is moved past every number in use, so each case keeps its own track.
    std::vector<double> usedPids;
    // Taken over all files before any number is given out. With the numbers 10, 10 and 11 in three
    // files, the second becomes 12. Counting only the files seen so far would make it 11, which
    // the third file still uses.
    double largestPid = 0.0;
    for (const TraceFile& t : traces) {
        for (const Json& e : t.events->items) largestPid = std::max(largestPid, numberOf(e, "pid", 0.0));
    }
    std::vector<Json*> all;
    for (TraceFile& t : traces) {
        // The distinct process numbers of this file, found before any is changed. The choice to
        // keep or renumber is thus made once per process and file, and all events of a process in
        // one file stay together.
        std::vector<double> own;
        for (const Json& e : t.events->items) {
            // An event without a process number counts as 0 here, but it gains no such member
            // below, even when 0 is renumbered.
            double pid = numberOf(e, "pid", 0.0);
            if (std::find(own.begin(), own.end(), pid) == own.end()) own.push_back(pid);
        }
        std::map<double, double> renumber;
        for (double pid : own) {
            if (std::find(usedPids.begin(), usedPids.end(), pid) != usedPids.end()) {
                largestPid += 1.0;
                // Say both files use 100 and nothing is larger: the first keeps it, and the second
                // gets the entry 100 to 101. The new number is recorded as used as well.
                renumber[pid] = largestPid;
                usedPids.push_back(largestPid);
            } else {
                usedPids.push_back(pid);
            }
        }
        for (Json& e : t.events->items) {
            Json* pid = e.member("pid");
            // The lookup uses the number as read, and each event is visited once, so a number
            // already moved is not moved a second time.
            if (pid != nullptr && renumber.count(pid->number) != 0) *pid = numberJson(renumber[pid->number]);
            // Only pointers are collected, so sorting does not move whole event trees. They stay
            // valid because no list of events grows after this.
            all.push_back(&e);
        }
    }
    // Metadata first, then every event in time order (a stable sort keeps
    // the order of events that start together).
    std::stable_sort(all.begin(), all.end(), [](const Json* a, const Json* b) {
        // "M" marks metadata events in the Trace Event Format, such as the one that names a
        // process.
        bool am = textOf(*a, "ph") == "M";
        bool bm = textOf(*b, "ph") == "M";
        if (am != bm) return am;
        return numberOf(*a, "ts", 0.0) < numberOf(*b, "ts", 0.0);
    });
    FILE* f = fopen(output, "w");
    if (f == nullptr) {
        fprintf(stderr, "kelva-trace: cannot write %s: %s\n", output, strerror(errno));
        return 1;
    }
    fputs("{\"traceEvents\":[\n", f);
    for (size_t i = 0; i < all.size(); ++i) {
        writeJson(f, *all[i]);
        // JSON permits no comma after the last element, so the last event gets just the line
        // break.
        fputs(i + 1 < all.size() ? ",\n" : "\n", f);
    }
    fputs("],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"merged_from\":[", f);
    for (size_t i = 0; i < traces.size(); ++i) {
        if (i > 0) fputc(',', f);
        // Each input leaves one entry in merged_from, in the order of the command line: its own
        // otherData if it has any, otherwise its path, so that entries and files still match one
        // to one.
        const Json* other = traces[i].root.type == Json::kObject ? traces[i].root.member("otherData") : nullptr;
        if (other != nullptr) {
            writeJson(f, *other);
        } else {
            fputs("{\"file\":", f);
            writeJsonString(f, traces[i].path);
            fputc('}', f);
        }
    }
    fputs("]}}\n", f);
    // Output is buffered, so a full disk may show up only when the last bytes are flushed here.
    if (fclose(f) != 0) {
        fprintf(stderr, "kelva-trace: cannot write %s: %s\n", output, strerror(errno));
        return 1;
    }
    printf("kelva-trace: %zu events of %zu case(s) in %s\n", all.size(), traces.size(), output);
    return 0;
}

// ---------------------------------------------------------------- summary --

struct PortFigures {
    // One step per kelva_com_write_c call. timeline numbers its steps differently, by reads.
    int steps = 0;
    double writeMicroseconds = 0.0;
    // Collected in file order. percentile needs them ascending, so summary sorts them before
    // asking for the median.
    std::vector<double> readWaits;  // microseconds, one per read
    double readMicroseconds = 0.0;
};

// What figuresOf draws from one trace, and the input of both summary and waitedForLine. Times are
// in microseconds. The first and last fields mean something only when any is true.
struct CaseFigures {
    std::string name;
    std::string path;
    double first = 0.0;
    double last = 0.0;
    bool any = false;
    std::map<int, PortFigures> ports;
    // The sum over all ports, from which the case's waiting share is computed. The share of a
    // single port comes from PortFigures instead.
    double readMicroseconds = 0.0;
    double startupMicroseconds = 0.0;
    int eventsNotRecorded = 0;

    // Zero for a case without timed events or whose events all have no length, which waitingShare
    // must then not divide by.
    double wall() const { return last > first ? last - first : 0.0; }
    double waitingShare() const { return wall() > 0.0 ? readMicroseconds / wall() : 0.0; }
};

// The value at or below which the given share of the sorted values lie
// (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0.0;
    size_t rank = static_cast<size_t>(ceil(share * static_cast<double>(sorted.size())));
    // The rank counts from 1. Both limits keep the index inside the vector, for a share of 0 as
    // well as for one above 1.
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

std::string duration(double microseconds) {
    char text[40];
    if (microseconds >= 1e6) {
        snprintf(text, sizeof text, "%.3f s", microseconds / 1e6);
    } else if (microseconds >= 1e3) {
        snprintf(text, sizeof text, "%.3f ms", microseconds / 1e3);
    } else {
        snprintf(text, sizeof text, "%.1f us", microseconds);
    }
    return text;
}

// One pass over the events, in whatever order they come. Only complete events (ph "X") carry a
// duration and count as time; of the metadata just the process name is used. Calls of other names
// still widen the wall time, though they belong to no port.
CaseFigures figuresOf(const TraceFile& t) {
    CaseFigures c;
    c.path = t.path;
    for (const Json& e : t.events->items) {
        std::string ph = textOf(e, "ph");
        std::string name = textOf(e, "name");
        if (ph == "M" && name == "process_name") {
            const Json* args = e.member("args");
            // If several events name the process, the last one wins.
            if (args != nullptr) c.name = textOf(*args, "name");
        }
        if (ph != "X") continue;
        double ts = numberOf(e, "ts", 0.0);
        double dur = numberOf(e, "dur", 0.0);
        // This must come before first and last are updated, or these events would stretch the wall
        // time and so lower the waiting share.
        if (name == "receive") continue;  // the reader's, not the host's time
        // The first counted event sets both limits whatever its time, since the initial 0 is no
        // real time stamp. Later ones only widen the range.
        if (!c.any || ts < c.first) c.first = ts;
        if (!c.any || ts + dur > c.last) c.last = ts + dur;
        c.any = true;
        // A call that states no port is counted under port 0.
        int port = static_cast<int>(argumentOf(e, "port", 0.0));
        if (name == "kelva_com_write_c") {
            PortFigures& p = c.ports[port];
            p.steps += 1;
            p.writeMicroseconds += dur;
        } else if (name == "kelva_com_init_c") {
            c.startupMicroseconds += dur;
        } else if (name == "kelva_com_read_c") {
            PortFigures& p = c.ports[port];
            p.readWaits.push_back(dur);
            p.readMicroseconds += dur;
            c.readMicroseconds += dur;
        }
    }
    if (t.root.type == Json::kObject) {
        const Json* other = t.root.member("otherData");
        if (other != nullptr) c.eventsNotRecorded = static_cast<int>(numberOf(*other, "events_not_recorded", 0.0));
    }
    // The tables and the picture label a case by its name, so one that its trace leaves unnamed
    // goes by its path.
    if (c.name.empty()) c.name = t.path;
    return c;
}

// The case that the others wait for is the one that waits least itself:
// while it computes, its peers sit in their reads. It is named only when it
// waits clearly less than every other case (kClearMargin of wall time, in
// percentage points); otherwise the line says that none stands out.
const double kClearMargin = 5.0;

// Needs at least two cases: the average divides by their number less one. Both callers handle the
// single case themselves.
std::string waitedForLine(const std::vector<CaseFigures>& cases) {
    // An index, so that the second loop can leave this case out. On a tie the earlier file stays,
    // since only a strictly smaller share replaces it.
    size_t slowest = 0;
    for (size_t i = 1; i < cases.size(); ++i) {
        if (cases[i].waitingShare() < cases[slowest].waitingShare()) slowest = i;
    }
    double others = 0.0;
    double nearest = 1e300;
    double largest = 0.0;
    for (size_t i = 0; i < cases.size(); ++i) {
        largest = std::max(largest, cases[i].waitingShare());
        if (i == slowest) continue;
        others += cases[i].waitingShare();
        nearest = std::min(nearest, cases[i].waitingShare());
    }
    others /= static_cast<double>(cases.size() - 1);
    char line[1200];
    // The gap is measured to the next smallest share, not to the average. Shares of 10, 40 and 50
    // % leave a gap of 30, so the first case is named, with 45 % for the others. With 20, 23 and
    // 60 % the gap is 3 and nobody is named.
    if (100.0 * (nearest - cases[slowest].waitingShare()) < kClearMargin) {
        snprintf(line, sizeof line,
                 "No case clearly waits less than the others (%.1f %% to %.1f %% of wall time waiting in reads): "
                 "none of them holds the others up.",
                 100.0 * cases[slowest].waitingShare(), 100.0 * largest);
        return line;
    }
    snprintf(line, sizeof line,
             "The others wait for %s: it spends %.1f %% of its wall time waiting in reads, the others %.1f %% on "
             "average.",
             cases[slowest].name.c_str(), 100.0 * cases[slowest].waitingShare(), 100.0 * others);
    return line;
}

// Prints nothing until all files have been read, so a bad file gives its error message and no
// partial report. Each parsed trace is released at the end of its loop pass; only its figures are
// kept, which saves memory with large traces.
int summary(const std::vector<const char*>& paths) {
    std::vector<CaseFigures> cases;
    for (const char* path : paths) {
        TraceFile t;
        if (!readTrace(path, &t)) return 1;
        cases.push_back(figuresOf(t));
    }
    for (CaseFigures& c : cases) {
        printf("%s (%s): wall time %s, %s of it in start-up, %s waiting in reads (%.1f %%)\n", c.name.c_str(),
               c.path.c_str(), duration(c.wall()).c_str(), duration(c.startupMicroseconds).c_str(),
               duration(c.readMicroseconds).c_str(), 100.0 * c.waitingShare());
        if (c.eventsNotRecorded > 0)
            printf("  the trace buffer was full: %d events were not recorded; the figures cover the start only\n",
                   c.eventsNotRecorded);
        // Not const, because the waits are sorted in place just below. The map yields the ports in
        // ascending order.
        for (auto& entry : c.ports) {
            PortFigures& p = entry.second;
            std::sort(p.readWaits.begin(), p.readWaits.end());
            // The same formula as waitingShare, but for this port only, with the same guard
            // against a wall time of zero.
            double share = c.wall() > 0.0 ? p.readMicroseconds / c.wall() : 0.0;
            printf(
                "  port %d: %s; writes %s; reads waited %s (%zu reads, median %s, 99th percentile %s); "
                "%.1f %% of wall time waiting\n",
                entry.first, (std::to_string(p.steps) + (p.steps == 1 ? " step" : " steps")).c_str(),
                duration(p.writeMicroseconds).c_str(), duration(p.readMicroseconds).c_str(), p.readWaits.size(),
                duration(percentile(p.readWaits, 0.5)).c_str(), duration(percentile(p.readWaits, 0.99)).c_str(),
                100.0 * share);
        }
        if (c.ports.empty()) printf("  no writes or reads\n");
    }
    // A comparison needs a second case, and waitedForLine must not be called without one. This is
    // still a success, as the figures above are complete.
    if (cases.size() < 2) {
        printf("One case only: give the files of all the coupled cases to see who waits for whom.\n");
        return 0;
    }
    printf("%s\n", waitedForLine(cases).c_str());
    return 0;
}

// ---------------------------------------------------------------- timeline --

// One row of the picture: a case's calls on one port.
struct TimelineCall {
    double start;
    // In microseconds like start, which is the time stamp as read; the axis' start is subtracted
    // only when drawing.
    double duration;
    std::string name;
};

struct TimelineRow {
    std::string caseName;
    int port = 0;
    std::vector<TimelineCall> calls;  // kelva_com_write_c and kelva_com_read_c, in time order
};

const char kComputeColour[] = "#2f7fd0";  // between reads: the case computes (and writes)
const char kWaitColour[] = "#f08a24";     // inside a read: the case waits for its peer
const char kStartupColour[] = "#9a9a9a";  // the start-up calls

// The result goes into element text and also into the data-case attribute, where an unescaped
// double quote would end the attribute early.
std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The length is compared first, as the subtraction would wrap around for a text shorter than the
// ending. Upper and lower case are different here.
bool endsWith(const std::string& text, const char* end) {
    size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// The picture as SVG; the HTML page holds the same SVG and a zoom. Every
// shape of the plot carries its times (data-a, data-b: microseconds from the
// axis' start), so that the page's zoom can place it again, and each row
// declares where it lies (data-y, data-height), for whoever checks it.
int timeline(const std::vector<const char*>& paths, const char* output) {
    std::vector<TraceFile> traces(paths.size());
    std::vector<CaseFigures> cases;
    std::vector<TimelineRow> rows;
    std::vector<std::vector<std::pair<double, double>>> startups;  // per case
    // The index in rows where each case begins. A case without writes or reads adds no row, so it
    // shares its index with the case that follows.
    std::vector<size_t> firstRowOf;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!readTrace(paths[i], &traces[i])) return 1;
        cases.push_back(figuresOf(traces[i]));
        std::map<int, TimelineRow> byPort;
        std::vector<std::pair<double, double>> startup;
        for (const Json& e : traces[i].events->items) {
            if (textOf(e, "ph") != "X") continue;
            std::string name = textOf(e, "name");
            double ts = numberOf(e, "ts", 0.0);
            double dur = numberOf(e, "dur", 0.0);
            // A start-up call is kept per case and not per port, and does not by itself make a
            // row.
            if (name == "kelva_com_init_c") startup.emplace_back(ts, dur);
            if (name != "kelva_com_write_c" && name != "kelva_com_read_c") continue;
            int port = static_cast<int>(argumentOf(e, "port", 0.0));
            // Creates the row at the first call of this port. Each row therefore holds at least
            // one call, and the drawing below can take front() and back() unchecked.
            TimelineRow& row = byPort[port];
            row.port = port;
            row.caseName = cases.back().name;
            row.calls.push_back(TimelineCall{ts, dur, name});
        }
        firstRowOf.push_back(rows.size());
        startups.push_back(startup);
        for (auto& entry : byPort) {
            // The drawing walks from call to call and takes the gaps between them as computing, so
            // the calls have to be in time order.
            std::stable_sort(entry.second.calls.begin(), entry.second.calls.end(),
                             [](const TimelineCall& a, const TimelineCall& b) { return a.start < b.start; });
            rows.push_back(entry.second);
        }
    }
    // One axis for all files: the earliest start and the latest end over the cases that have any
    // events. This lines the cases up only as far as their clocks agree.
    double t0 = 0.0;
    double t1 = 0.0;
    bool any = false;
    for (const CaseFigures& c : cases) {
        if (!c.any) continue;
        if (!any || c.first < t0) t0 = c.first;
        if (!any || c.last > t1) t1 = c.last;
        any = true;
    }
    if (!any || rows.empty()) {
        fprintf(stderr, "kelva-trace: the files hold no writes or reads to draw\n");
        return 1;
    }
    // The scale divides by the span, so an axis without length is given one microsecond.
    double span = t1 > t0 ? t1 - t0 : 1.0;
    const int width = 1200;
    const int plotLeft = 260;
    const int plotRight = width - 20;
    const int rowHeight = 26;
    const int rowGap = 12;
    const int firstRowY = 78;
    // Two rows give 78 + 2 * 38 + 40 = 194 pixels. The last 40 hold the legend, and the tick lines
    // end above them.
    int height = firstRowY + static_cast<int>(rows.size()) * (rowHeight + rowGap) + 40;
    // Pixels per microsecond. The plot is 920 pixels wide, so a span of 920000 microseconds gives
    // 0.001.
    double scale = (plotRight - plotLeft) / span;
    std::string top = cases.size() < 2
                          ? "One case only: give the files of all the coupled cases to see who waits for whom."
                          : waitedForLine(cases);

    std::string svg;
    // Shared by all the formatting below and appended to svg before each reuse. Texts of unknown
    // length, such as case names and bar titles, are appended directly and do not pass through it,
    // where snprintf would cut them short.
    char piece[1024];
    snprintf(piece, sizeof piece,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"timeline\" width=\"%d\" height=\"%d\" "
             "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"13\" data-plot-left=\"%d\" "
             "data-plot-right=\"%d\" data-span=\"%.3f\">\n"
             "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n"
             "<text id=\"waited-for\" x=\"10\" y=\"24\" font-size=\"15\" font-weight=\"bold\" fill=\"#000000\">",
             width, height, width, height, plotLeft, plotRight, span, width, height);
    svg += piece;
    svg += xmlText(top) + "</text>\n";
    snprintf(piece, sizeof piece,
             "<text id=\"axis\" x=\"%d\" y=\"50\" fill=\"#333333\">time axis: 0 to %s, one tick per tenth</text>\n"
             "<clipPath id=\"plot\"><rect x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\"/></clipPath>\n"
             "<g clip-path=\"url(#plot)\">\n",
             plotLeft, xmlText(duration(span)).c_str(), plotLeft, plotRight - plotLeft, height);
    svg += piece;
    // Eleven lines for ten equal parts, with both ends of the axis marked.
    for (int k = 0; k <= 10; ++k) {
        double a = span * k / 10.0;
        double x = plotLeft + a * scale;
        snprintf(piece, sizeof piece,
                 "<line class=\"tick\" data-a=\"%.3f\" x1=\"%.2f\" x2=\"%.2f\" y1=\"58\" y2=\"%d\" "
                 "stroke=\"#dddddd\"/>\n",
                 a, x, x, height - 40);
        svg += piece;
    }
    // shape: one bar of a row, with its times and hover text.
    auto shape = [&](double a, double b, int y, const char* colour, const std::string& title) {
        double x = plotLeft + a * scale;
        double w = (b - a) * scale;
        snprintf(piece, sizeof piece,
                 "<rect data-a=\"%.3f\" data-b=\"%.3f\" x=\"%.3f\" y=\"%d\" width=\"%.3f\" height=\"%d\" "
                 "fill=\"%s\"><title>",
                 a, b, x, y, w > 0.0 ? w : 0.0, rowHeight, colour);
        svg += piece;
        svg += xmlText(title) + "</title></rect>\n";
    };
    // Kept apart and added after the clipped group is closed. The labels lie left of the plot,
    // where the clip path would hide them; the same clipping keeps zoomed bars from covering them.
    std::string labels;
    for (size_t r = 0; r < rows.size(); ++r) {
        const TimelineRow& row = rows[r];
        int y = firstRowY + static_cast<int>(r) * (rowHeight + rowGap);
        double first = row.calls.front().start - t0;
        double last = row.calls.back().start + row.calls.back().duration - t0;
        snprintf(piece, sizeof piece,
                 "<g class=\"row\" data-row=\"%zu\" data-port=\"%d\" data-y=\"%d\" data-height=\"%d\" "
                 "data-x0=\"%.2f\" data-x1=\"%.2f\" data-case=\"",
                 r, row.port, y, rowHeight, plotLeft + first * scale, plotLeft + last * scale);
        svg += piece;
        svg += xmlText(row.caseName) + "\">\n";
        // Finds the case of this row by its first row index. With 0, 2, 2, 3 and row 2 the loop
        // goes on to case 2, the last one starting there, and so passes over case 1, which has no
        // rows.
        size_t caseIndex = 0;
        while (caseIndex + 1 < firstRowOf.size() && firstRowOf[caseIndex + 1] <= r) ++caseIndex;
        // A case's start-up is drawn again on each of its rows, before the other bars, so that
        // later bars lie on top where they overlap.
        for (const auto& startup : startups[caseIndex]) {
            shape(startup.first - t0, startup.first + startup.second - t0, y, kStartupColour,
                  "kelva_com_init_c: " + duration(startup.second));
        }
        // Computing from the end of one read to the start of the next (the
        // write inside it), waiting inside each read.
        int step = 0;
        // The row starts computing with its first call. A write at 0 lasting 10, then a read at 50
        // lasting 40, gives a computing bar from 0 to 50 and a waiting bar from 50 to 90, and the
        // next computing starts at 90.
        double computeFrom = first;
        double written = 0.0;
        for (const TimelineCall& call : row.calls) {
            double a = call.start - t0;
            if (call.name == "kelva_com_write_c") {
                // A write gets no bar of its own. Its duration waits here for the hover text of
                // the computing bar that the next read closes; of several writes before one read,
                // the last is shown.
                written = call.duration;
                continue;
            }
            step += 1;
            // Two reads in direct succession, or a row that opens with a read, leave no time
            // between them and so no bar.
            if (a > computeFrom) {
                shape(computeFrom, a, y, kComputeColour,
                      "step " + std::to_string(step) + ", port " + std::to_string(row.port) + ": computing " +
                          duration(a - computeFrom) + " (kelva_com_write_c " + duration(written) + ")");
            }
            shape(a, a + call.duration, y, kWaitColour,
                  "step " + std::to_string(step) + ", port " + std::to_string(row.port) + ": kelva_com_read_c waited " +
                      duration(call.duration));
            computeFrom = a + call.duration;
            // Reset so that a step without a write shows 0 and not the write of the step before.
            written = 0.0;
        }
        // What remains behind the last read, such as a final write, has no read to close it and is
        // drawn here without a step number.
        if (last > computeFrom) {
            shape(computeFrom, last, y, kComputeColour,
                  "port " + std::to_string(row.port) + ": computing " + duration(last - computeFrom));
        }
        svg += "</g>\n";
        snprintf(piece, sizeof piece, "<text x=\"10\" y=\"%d\" fill=\"#000000\">", y + rowHeight / 2 + 5);
        labels += piece;
        labels += xmlText(row.caseName + ", port " + std::to_string(row.port)) + "</text>\n";
    }
    svg += "</g>\n" + labels;
    int legendY = height - 16;
    snprintf(piece, sizeof piece,
             "<rect x=\"10\" y=\"%d\" width=\"14\" height=\"14\" fill=\"%s\"/>"
             "<text x=\"30\" y=\"%d\">computing (between reads)</text>\n"
             "<rect x=\"230\" y=\"%d\" width=\"14\" height=\"14\" fill=\"%s\"/>"
             "<text x=\"250\" y=\"%d\">waiting in kelva_com_read_c</text>\n"
             "<rect x=\"470\" y=\"%d\" width=\"14\" height=\"14\" fill=\"%s\"/>"
             "<text x=\"490\" y=\"%d\">start-up</text>\n</svg>\n",
             legendY - 11, kComputeColour, legendY, legendY - 11, kWaitColour, legendY, legendY - 11, kStartupColour,
             legendY);
    svg += piece;

    // Anything not ending in ".svg" becomes a web page, so a name without an ending does too.
    bool html = !endsWith(output, ".svg");
    FILE* f = fopen(output, "w");
    if (f == nullptr) {
        fprintf(stderr, "kelva-trace: cannot write %s: %s\n", output, strerror(errno));
        return 1;
    }
    if (html) {
        fputs(
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Kelva Plus timeline</title>\n"
            "<style>body{margin:0;background:#ffffff}#controls{margin:8px 10px;font:13px sans-serif}</style>\n"
            "</head><body>\n",
            f);
        // The SVG already holds coordinates for the full span, so the page shows the whole picture
        // before its script has drawn anything. The script moves the bars from data-a and data-b.
        // With a span of 1000000, zoom 4 and position 500 it shows 250000 microseconds, starting
        // at 750000 * 0.5 = 375000.
        fputs(svg.c_str(), f);
        // The zoom: a range of the axis, drawn again over the plot's width.
        fputs(
            "<div id=\"controls\">zoom <input id=\"zoom\" type=\"range\" min=\"1\" max=\"400\" value=\"1\"> "
            "position <input id=\"position\" type=\"range\" min=\"0\" max=\"1000\" value=\"0\"> "
            "<span id=\"shown\"></span> (hover over a bar: its call and duration)</div>\n"
            "<script>\n"
            "(function () {\n"
            "  var svg = document.getElementById('timeline');\n"
            "  var left = +svg.dataset.plotLeft, right = +svg.dataset.plotRight, span = +svg.dataset.span;\n"
            "  var bars = svg.querySelectorAll('rect[data-a]'), ticks = svg.querySelectorAll('line.tick');\n"
            "  var zoom = document.getElementById('zoom'), position = document.getElementById('position');\n"
            "  function draw() {\n"
            "    var shown = span / +zoom.value, start = (span - shown) * (+position.value / 1000);\n"
            "    var k = (right - left) / shown, i, a;\n"
            "    for (i = 0; i < bars.length; ++i) {\n"
            "      a = +bars[i].dataset.a;\n"
            "      bars[i].setAttribute('x', left + (a - start) * k);\n"
            "      bars[i].setAttribute('width', Math.max(0, (+bars[i].dataset.b - a) * k));\n"
            "    }\n"
            "    for (i = 0; i < ticks.length; ++i) {\n"
            "      a = left + (start + shown * i / 10 - start) * k;\n"
            "      ticks[i].setAttribute('x1', a); ticks[i].setAttribute('x2', a);\n"
            "    }\n"
            "    document.getElementById('axis').textContent = 'time axis: ' + (start / 1000).toFixed(3) + ' ms to ' +\n"
            "      ((start + shown) / 1000).toFixed(3) + ' ms, one tick per tenth';\n"
            "  }\n"
            "  zoom.oninput = draw; position.oninput = draw;\n"
            "})();\n"
            "</script>\n</body></html>\n",
            f);
    } else {
        fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", f);
        fputs(svg.c_str(), f);
    }
    // As in merge, the last of the buffered text is written here, so success is reported only
    // after this has worked.
    if (fclose(f) != 0) {
        fprintf(stderr, "kelva-trace: cannot write %s: %s\n", output, strerror(errno));
        return 1;
    }
    printf("kelva-trace: %zu rows of %zu case(s) in %s\n", rows.size(), cases.size(), output);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError("no command given (merge, summary or timeline)");
    std::string command = argv[1];
    if (answerHelpOrVersion(command, "kelva-trace", kUsage)) return 0;
    // Checked before the other arguments are read, so a mistyped command is reported as such and
    // not as a wrong option.
    if (command != "merge" && command != "summary" && command != "timeline")
        return usageError("unknown command '" + command + "'");
    // These point into argv, which lasts as long as the program, so no copies are needed.
    std::vector<const char*> files;
    const char* output = nullptr;
    // Options and files may come in any order. Arguments are judged from left to right, so a
    // mistake before a later --help is reported first.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o") {
            if (command == "summary") return usageError("option '-o' is for merge and timeline only");
            if (i + 1 >= argc) return usageError("option '-o' needs a file name");
            // Takes the next argument whatever it looks like, even if it starts with a dash. If -o
            // is given twice, the last one counts.
            output = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            // The length test lets a lone "-" through as a file name.
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else {
            files.push_back(argv[i]);
        }
    }
    // Tested before the output option, so a bare command is told about the missing files first.
    if (files.empty()) return usageError("no trace files given");
    if (command == "merge") {
        if (output == nullptr) return usageError("merge needs '-o OUTPUT'");
        return merge(files, output);
    }
    if (command == "timeline") {
        if (output == nullptr) return usageError("timeline needs '-o OUTPUT.html' or '-o OUTPUT.svg'");
        return timeline(files, output);
    }
    // The only command left, as the unknown ones were turned away above.
    return summary(files);
}
