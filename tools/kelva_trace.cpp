// kelva-trace: works on the trace files that the library writes when
// KELVA_PLUS_TRACE names a directory (one Trace Event Format file per case).
//
//   kelva-trace merge FILE... -o OUTPUT   one timeline of all the cases
//   kelva-trace summary FILE...           who waits for whom, per case and port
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

const char kUsage[] =
    "Usage: kelva-trace merge FILE... -o OUTPUT\n"
    "       kelva-trace summary FILE...\n"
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
    "\n"
    "Options:\n"
    "  -o OUTPUT      the merged file (merge only)\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 a file cannot be read or is not a trace, 2 usage error.\n";

int usageError(const std::string& what) { return toolUsageError("kelva-trace", what); }

// ------------------------------------------------------------------- JSON --

struct Json {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = kNull;
    bool truth = false;
    double number = 0.0;
    std::string text;  // a string's value, or a number as written (kept for the merge)
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* member(const char* name) const {
        if (type != kObject) return nullptr;
        for (const auto& m : members) {
            if (m.first == name) return &m.second;
        }
        return nullptr;
    }
    Json* member(const char* name) {
        return const_cast<Json*>(static_cast<const Json*>(this)->member(name));
    }
};

struct Reader {
    const char* p;
    const char* end;
    const char* start;
    std::string error;

    void blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(p - start);
        return false;
    }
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
    bool string(std::string* out) {
        ++p;  // the opening quote
        while (p < end && *p != '"') {
            char c = *p++;
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control byte in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (p >= end) break;
            char e = *p++;
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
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
                default: return fail("a bad escape");
            }
        }
        if (p >= end) return fail("an unterminated string");
        ++p;
        return true;
    }
    bool literal(const char* word) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - p) < n || strncmp(p, word, n) != 0) return fail("an unknown word");
        p += n;
        return true;
    }
    bool value(Json* v, int depth) {
        if (depth > 64) return fail("nesting too deep");
        blanks();
        if (p >= end) return fail("the end of the text where a value was expected");
        char c = *p;
        if (c == '{') {
            v->type = Json::kObject;
            ++p;
            blanks();
            if (p < end && *p == '}') {
                ++p;
                return true;
            }
            for (;;) {
                blanks();
                if (p >= end || *p != '"') return fail("a member name was expected");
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
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            const char* first = p;
            while (p < end && (strchr("+-.eE", *p) != nullptr || (*p >= '0' && *p <= '9'))) ++p;
            v->type = Json::kNumber;
            v->text.assign(first, p);
            char* stop = nullptr;
            v->number = strtod(v->text.c_str(), &stop);
            if (stop == nullptr || *stop != '\0') return fail("a bad number");
            return true;
        }
        return fail("an unexpected byte");
    }
};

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
    Reader reader{bytes.data(), bytes.data() + bytes.size(), bytes.data(), ""};
    if (!reader.value(out, 0)) {
        *error = "not JSON: " + reader.error;
        return false;
    }
    reader.blanks();
    if (reader.p != reader.end) {
        *error = "not JSON: text after the value at byte " + std::to_string(reader.p - reader.start);
        return false;
    }
    return true;
}

void writeJsonString(FILE* f, const std::string& s) {
    fputc('"', f);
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

void writeJson(FILE* f, const Json& v) {
    switch (v.type) {
        case Json::kNull: fputs("null", f); break;
        case Json::kBool: fputs(v.truth ? "true" : "false", f); break;
        case Json::kNumber: fputs(v.text.c_str(), f); break;
        case Json::kString: writeJsonString(f, v.text); break;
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
    Json* events = nullptr;  // the array of events inside root
};

// Reads a trace file and checks that it holds a list of events.
bool readTrace(const char* path, TraceFile* trace) {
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
    if (trace->events == nullptr || trace->events->type != Json::kArray) {
        fprintf(stderr, "kelva-trace: %s: not a trace file (no list of events \"traceEvents\")\n", path);
        return false;
    }
    return true;
}

double numberOf(const Json& event, const char* name, double otherwise) {
    const Json* v = event.member(name);
    return v != nullptr && v->type == Json::kNumber ? v->number : otherwise;
}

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
    std::vector<TraceFile> traces(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!readTrace(paths[i], &traces[i])) return 1;
    }
    // Cases on two computers may share a process number: the later file's
    // is moved past every number in use, so each case keeps its own track.
    std::vector<double> usedPids;
    double largestPid = 0.0;
    for (const TraceFile& t : traces) {
        for (const Json& e : t.events->items) largestPid = std::max(largestPid, numberOf(e, "pid", 0.0));
    }
    std::vector<Json*> all;
    for (TraceFile& t : traces) {
        std::vector<double> own;
        for (const Json& e : t.events->items) {
            double pid = numberOf(e, "pid", 0.0);
            if (std::find(own.begin(), own.end(), pid) == own.end()) own.push_back(pid);
        }
        std::map<double, double> renumber;
        for (double pid : own) {
            if (std::find(usedPids.begin(), usedPids.end(), pid) != usedPids.end()) {
                largestPid += 1.0;
                renumber[pid] = largestPid;
                usedPids.push_back(largestPid);
            } else {
                usedPids.push_back(pid);
            }
        }
        for (Json& e : t.events->items) {
            Json* pid = e.member("pid");
            if (pid != nullptr && renumber.count(pid->number) != 0) *pid = numberJson(renumber[pid->number]);
            all.push_back(&e);
        }
    }
    // Metadata first, then every event in time order (a stable sort keeps
    // the order of events that start together).
    std::stable_sort(all.begin(), all.end(), [](const Json* a, const Json* b) {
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
        fputs(i + 1 < all.size() ? ",\n" : "\n", f);
    }
    fputs("],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"merged_from\":[", f);
    for (size_t i = 0; i < traces.size(); ++i) {
        if (i > 0) fputc(',', f);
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
    if (fclose(f) != 0) {
        fprintf(stderr, "kelva-trace: cannot write %s: %s\n", output, strerror(errno));
        return 1;
    }
    printf("kelva-trace: %zu events of %zu case(s) in %s\n", all.size(), traces.size(), output);
    return 0;
}

// ---------------------------------------------------------------- summary --

struct PortFigures {
    int steps = 0;
    double writeMicroseconds = 0.0;
    std::vector<double> readWaits;  // microseconds, one per read
    double readMicroseconds = 0.0;
};

struct CaseFigures {
    std::string name;
    std::string path;
    double first = 0.0;
    double last = 0.0;
    bool any = false;
    std::map<int, PortFigures> ports;
    double readMicroseconds = 0.0;
    double startupMicroseconds = 0.0;
    int eventsNotRecorded = 0;

    double wall() const { return last > first ? last - first : 0.0; }
    double waitingShare() const { return wall() > 0.0 ? readMicroseconds / wall() : 0.0; }
};

// The value at or below which the given share of the sorted values lie
// (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0.0;
    size_t rank = static_cast<size_t>(ceil(share * static_cast<double>(sorted.size())));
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

CaseFigures figuresOf(const TraceFile& t) {
    CaseFigures c;
    c.path = t.path;
    for (const Json& e : t.events->items) {
        std::string ph = textOf(e, "ph");
        std::string name = textOf(e, "name");
        if (ph == "M" && name == "process_name") {
            const Json* args = e.member("args");
            if (args != nullptr) c.name = textOf(*args, "name");
        }
        if (ph != "X") continue;
        double ts = numberOf(e, "ts", 0.0);
        double dur = numberOf(e, "dur", 0.0);
        if (name == "receive") continue;  // the reader's, not the host's time
        if (!c.any || ts < c.first) c.first = ts;
        if (!c.any || ts + dur > c.last) c.last = ts + dur;
        c.any = true;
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
    if (c.name.empty()) c.name = t.path;
    return c;
}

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
        for (auto& entry : c.ports) {
            PortFigures& p = entry.second;
            std::sort(p.readWaits.begin(), p.readWaits.end());
            double share = c.wall() > 0.0 ? p.readMicroseconds / c.wall() : 0.0;
            printf("  port %d: %d steps; writes %s; reads waited %s (%zu reads, median %s, 99th percentile %s); "
                   "%.1f %% of wall time waiting\n",
                   entry.first, p.steps, duration(p.writeMicroseconds).c_str(), duration(p.readMicroseconds).c_str(),
                   p.readWaits.size(), duration(percentile(p.readWaits, 0.5)).c_str(),
                   duration(percentile(p.readWaits, 0.99)).c_str(), 100.0 * share);
        }
        if (c.ports.empty()) printf("  no writes or reads\n");
    }
    if (cases.size() < 2) {
        printf("One case only: give the files of all the coupled cases to see who waits for whom.\n");
        return 0;
    }
    // The case that the others wait for is the one that waits least itself:
    // while it computes, its peers sit in their reads.
    size_t slowest = 0;
    for (size_t i = 1; i < cases.size(); ++i) {
        if (cases[i].waitingShare() < cases[slowest].waitingShare()) slowest = i;
    }
    double others = 0.0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (i != slowest) others += cases[i].waitingShare();
    }
    others /= static_cast<double>(cases.size() - 1);
    printf("The others wait for %s: it spends %.1f %% of its wall time waiting in reads, the others %.1f %% on "
           "average.\n",
           cases[slowest].name.c_str(), 100.0 * cases[slowest].waitingShare(), 100.0 * others);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError("no command given (merge or summary)");
    std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        printToolVersion("kelva-trace");
        return 0;
    }
    if (command != "merge" && command != "summary") return usageError("unknown command '" + command + "'");
    std::vector<const char*> files;
    const char* output = nullptr;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o") {
            if (command != "merge") return usageError("option '-o' is for merge only");
            if (i + 1 >= argc) return usageError("option '-o' needs a file name");
            output = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) return usageError("no trace files given");
    if (command == "merge") {
        if (output == nullptr) return usageError("merge needs '-o OUTPUT'");
        return merge(files, output);
    }
    return summary(files);
}
