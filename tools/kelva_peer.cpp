// kelva-peer: a stand-in for the other case on one port, so that a host can
// be tested alone. It opens the port as the library's launch does (connect,
// or listen on the local address and accept), runs the library's handshake,
// exchanges initial values, then answers each step by echo, playback or a
// constant, answers run-count messages, and closes as a case's shutdown does:
// closing message, half-close, drain until the host's end.
//
// The library's own pieces do the work: the launch's first opening of a port
// (openPortFirstTime), handshake, the wire primitives, and the reader's classification of received values
// (classifyValues), so that this end sees the stream exactly as a case's
// reader thread would.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "connection_map/connection_map.h"
#include "kelvaplus.h"
#include "connections/launch.h"
#include "state/peer_table.h"
#include "connections/reader_thread.h"
#include "tools/tool_text.h"
#include "wire/socket_messages.h"

namespace {

const char kUsage[] =
    "Usage: kelva-peer --port PORT INITIAL MODE [OPTION...]\n"
    "\n"
    "Stands in for the other case on one port of a Kelva Plus coupling, so that a\n"
    "host can be tested alone. It connects to the host, or, when nobody listens,\n"
    "listens on this computer's address and accepts (as the library does), runs the\n"
    "handshake, exchanges initial values (sends first, receives second), then plays\n"
    "its side of every step, and at the end sends the closing message, half-closes\n"
    "and waits for the host's end.\n"
    "\n"
    "Connection:\n"
    "  --port PORT         the coupling port (1..99999)\n"
    "  --host NAME         the host's computer, as a mapping line names it\n"
    "                      (default localhost: this computer)\n"
    "  --connect-only      only connect, never listen: nine attempts one second\n"
    "                      apart, as a case with program source 2\n"
    "  --source N          program source sent in the handshake (default 1; 2 also\n"
    "                      means --connect-only)\n"
    "  --time-step DT      own time step sent in the handshake (default 1)\n"
    "  --identity ID       own identity value sent in the handshake (default 1)\n"
    "\n"
    "INITIAL, the initial values (the host's count must be the same):\n"
    "  --init V,V,...      values (at most 256)\n"
    "  --init-file FILE    values from a file (commas, blanks or lines between)\n"
    "  --init-text TEXT    a text\n"
    "  --init-text-file FILE  a text: the file's bytes (at most 11999)\n"
    "\n"
    "MODE, what this end does in each step:\n"
    "  --echo              read the host's array, send it back unchanged\n"
    "  --play FILE         send the next row of a CSV file, then read the host's\n"
    "                      array (one row per step; lines starting with # are skipped)\n"
    "  --constant V        send COUNT copies of V, then read the host's array\n"
    "\n"
    "Options:\n"
    "  --count C           values per array (needed unless --play gives it)\n"
    "  --steps N           close after N steps (default: --play's rows; otherwise\n"
    "                      go on until the host closes the port)\n"
    "  --nrun N            own run count, the least it answers with (default 1)\n"
    "  --no-nrun           do not answer the host's run-count messages\n"
    "  --log FILE          write every array received from the host to FILE as CSV\n"
    "  --timeout SECONDS   give up (exit status 1) when the session takes longer\n"
    "  --verbose           one line per step\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Exit status: 0 the session went as told and the host closed the port with\n"
    "its closing message; 1 it did not (connection, handshake or initial values\n"
    "failed, the host closed early, sent more or cut an array, or time ran out);\n"
    "2 usage error.\n";

enum InitialKind { kNoInitial, kInitialValues, kInitialText };
enum Mode { kNoMode, kEcho, kPlay, kConstant };

struct Options {
    int32_t port = 0;
    std::string host = "localhost";
    bool connectOnly = false;
    int32_t source = 1;
    double timeStep = 1.0;
    int32_t identity = 1;
    InitialKind initialKind = kNoInitial;
    std::vector<double> initialValues;
    std::string initialText;
    Mode mode = kNoMode;
    std::vector<std::vector<double>> rows;  // --play
    double constant = 0.0;
    int32_t count = 0;     // 0: not given
    long long steps = -1;  // -1: until the host closes
    int32_t nrun = 1;
    bool answerRunCounts = true;
    std::string logPath;
    int32_t timeoutSeconds = 0;
    bool verbose = false;
};

// --------------------------------------------------------------- output --

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list values;
    va_start(values, format);
    vprintf(format, values);
    va_end(values);
    fputc('\n', stdout);
    fflush(stdout);
}

void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) {
    fflush(stdout);
    fputs("kelva-peer: ", stderr);
    va_list values;
    va_start(values, format);
    vfprintf(stderr, format, values);
    va_end(values);
    fputc('\n', stderr);
    fflush(stderr);
}

// The library's own lines (a failed receive, a name without an address) go
// to the error output; the count tells a step whether the library spoke.
int libraryLineCount = 0;
void KELVA_CALL printLibraryLine(int32_t, int32_t, const char* text, int32_t) {
    libraryLineCount += 1;
    complain("%s", text);
}

int usageError(const std::string& what) { return toolUsageError("kelva-peer", what); }

std::string counted(long long n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

std::string valuesText(const double* values, size_t n, const char* separator) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += separator;
        text += formatValue(&values[i]);
    }
    return text;
}

// ---------------------------------------------------------------- input --

// Every value of a list: fields at commas and blanks. Empty on an error,
// with *bad naming the field.
bool parseValueList(const std::string& text, std::vector<double>* values, std::string* bad) {
    for (const std::string& field : splitFields(text)) {
        double v;
        if (!parseValue(field, &v)) {
            *bad = field;
            return false;
        }
        values->push_back(v);
    }
    return true;
}

// The rows of a CSV file, one array each; "#" lines and blank lines are
// skipped. On an error *why says which line.
bool parseRows(const std::string& content, std::vector<std::vector<double>>* rows, std::string* why) {
    size_t at = 0;
    int line = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        std::string text = content.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? content.size() : end + 1;
        line += 1;
        size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text[first] == '#') continue;
        std::vector<double> row;
        std::string bad;
        if (!parseValueList(text, &row, &bad)) {
            *why = "line " + std::to_string(line) + ": \"" + bad + "\" is not a number";
            return false;
        }
        rows->push_back(row);
    }
    return true;
}

bool parseInt(const char* text, long long low, long long high, long long* out) {
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// Returns 0 when the options are complete, 2 after a usage error, 1 to stop
// with status 0 (--help or --version answered).
int parseOptions(int argc, char** argv, Options* o) {
    std::string initFile, initTextFile, playFile;
    bool textFromFile = false;
    int initialGiven = 0, modeGiven = 0;
    for (int i = 1; i < argc; ++i) {
        if (answerHelpOrVersion(argv[i], "kelva-peer", kUsage)) return 1;
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&](void) -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        auto noValue = [&](void) -> bool { return !hasValue; };
        long long n = 0;
        double d = 0.0;
        if (arg == "--echo" || arg == "--connect-only" || arg == "--no-nrun" || arg == "--verbose" || arg == "--help" ||
            arg == "--version") {
            // --help and --version alone were answered above.
            if (!noValue()) return usageError("option '" + arg + "' takes no value");
            if (arg == "--echo") {
                o->mode = kEcho;
                modeGiven += 1;
            } else if (arg == "--connect-only") {
                o->connectOnly = true;
            } else if (arg == "--no-nrun") {
                o->answerRunCounts = false;
            } else {
                o->verbose = true;
            }
        } else if (arg == "--port" || arg == "--host" || arg == "--source" || arg == "--time-step" ||
                   arg == "--identity" || arg == "--init" || arg == "--init-file" || arg == "--init-text" ||
                   arg == "--init-text-file" || arg == "--play" || arg == "--constant" || arg == "--count" ||
                   arg == "--steps" || arg == "--nrun" || arg == "--log" || arg == "--timeout") {
            if (!takeValue()) return usageError("option '" + arg + "' needs a value");
            const char* v = value.c_str();
            if (arg == "--port") {
                if (!parseInt(v, 1, kPortIndexSize - 1, &n)) return usageError("--port needs a port from 1 to 99999");
                o->port = static_cast<int32_t>(n);
            } else if (arg == "--host") {
                if (value.empty() || value.size() >= kMapNameBytes) return usageError("--host needs a computer name");
                o->host = value;
            } else if (arg == "--source") {
                if (!parseInt(v, INT32_MIN, INT32_MAX, &n)) return usageError("--source needs an integer");
                o->source = static_cast<int32_t>(n);
            } else if (arg == "--time-step") {
                if (!parseValue(value, &d)) return usageError("--time-step needs a number");
                o->timeStep = d;
            } else if (arg == "--identity") {
                if (!parseInt(v, INT32_MIN, INT32_MAX, &n)) return usageError("--identity needs a 32-bit integer");
                o->identity = static_cast<int32_t>(n);
            } else if (arg == "--init") {
                std::string bad;
                o->initialValues.clear();
                if (!parseValueList(value, &o->initialValues, &bad) || o->initialValues.empty())
                    return usageError("--init needs numbers separated by commas" +
                                      (bad.empty() ? std::string() : ": \"" + bad + "\" is not one"));
                o->initialKind = kInitialValues;
                initialGiven += 1;
            } else if (arg == "--init-file") {
                initFile = value;
                o->initialKind = kInitialValues;
                initialGiven += 1;
            } else if (arg == "--init-text") {
                o->initialText = value;
                o->initialKind = kInitialText;
                textFromFile = false;
                initialGiven += 1;
            } else if (arg == "--init-text-file") {
                initTextFile = value;
                o->initialKind = kInitialText;
                textFromFile = true;
                initialGiven += 1;
            } else if (arg == "--play") {
                playFile = value;
                o->mode = kPlay;
                modeGiven += 1;
            } else if (arg == "--constant") {
                if (!parseValue(value, &d)) return usageError("--constant needs a number");
                o->constant = d;
                o->mode = kConstant;
                modeGiven += 1;
            } else if (arg == "--count") {
                if (!parseInt(v, 1, 1 << 24, &n)) return usageError("--count needs a count from 1 to 16777216");
                o->count = static_cast<int32_t>(n);
            } else if (arg == "--steps") {
                if (!parseInt(v, 0, INT64_MAX, &n)) return usageError("--steps needs a count of 0 or more");
                o->steps = n;
            } else if (arg == "--nrun") {
                if (!parseInt(v, INT32_MIN, INT32_MAX, &n)) return usageError("--nrun needs a 32-bit integer");
                o->nrun = static_cast<int32_t>(n);
            } else if (arg == "--log") {
                o->logPath = value;
            } else {
                if (!parseInt(v, 1, 24 * 3600 * 365, &n)) return usageError("--timeout needs a number of seconds");
                o->timeoutSeconds = static_cast<int32_t>(n);
            }
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if (o->port == 0) return usageError("--port is needed");
    if (initialGiven != 1)
        return usageError("give the initial values once: --init, --init-file, --init-text or --init-text-file");
    if (modeGiven != 1) return usageError("give one of --echo, --play FILE and --constant V");
    if (o->source == 2) o->connectOnly = true;

    if (!initFile.empty()) {
        std::string content, bad;
        if (!readFile(initFile, false, &content)) return usageError("cannot read " + initFile + ": " + strerror(errno));
        std::vector<std::vector<double>> rows;
        std::string why;
        if (!parseRows(content, &rows, &why)) return usageError(initFile + ", " + why);
        o->initialValues.clear();
        for (const std::vector<double>& row : rows)
            o->initialValues.insert(o->initialValues.end(), row.begin(), row.end());
        if (o->initialValues.empty()) return usageError(initFile + " holds no value");
    }
    if (textFromFile) {
        o->initialText.clear();
        if (!readFile(initTextFile, true, &o->initialText))
            return usageError("cannot read " + initTextFile + ": " + strerror(errno));
    }
    if (o->initialKind == kInitialValues && o->initialValues.size() > static_cast<size_t>(kMaxArrayValues))
        return usageError("a host receives at most 256 initial values");
    if (o->initialKind == kInitialText && o->initialText.size() > static_cast<size_t>(kMaxTextBytes))
        return usageError("a host receives an initial text of at most 11999 bytes");

    if (o->mode == kPlay) {
        std::string content, why;
        if (!readFile(playFile, false, &content)) return usageError("cannot read " + playFile + ": " + strerror(errno));
        if (!parseRows(content, &o->rows, &why)) return usageError(playFile + ", " + why);
        if (o->rows.empty()) return usageError(playFile + " holds no row");
        if (o->count == 0) o->count = static_cast<int32_t>(o->rows[0].size());
        for (size_t r = 0; r < o->rows.size(); ++r) {
            if (o->rows[r].size() != static_cast<size_t>(o->count))
                return usageError(playFile + ": row " + std::to_string(r + 1) + " holds " +
                                  std::to_string(o->rows[r].size()) + " values, not " + std::to_string(o->count));
        }
        if (o->steps < 0) o->steps = static_cast<long long>(o->rows.size());
        if (o->steps > static_cast<long long>(o->rows.size()))
            return usageError("--steps " + std::to_string(o->steps) + " needs as many rows, and " + playFile +
                              " holds " + std::to_string(o->rows.size()));
    }
    if (o->count == 0) return usageError("--count is needed with --echo and --constant");
    return 0;
}

// -------------------------------------------------------------- session --

// What arrives from the host, as a case's reader thread would see it: the
// closing and run-count messages are taken out, everything else is kept in
// order until a step takes it.
struct Incoming {
    SlotIndex slot = -1;
    MarkerWindows windows;
    std::vector<double> values;  // stored values that no step has taken yet
    long long storedTotal = 0;   // stored values since the start of the steps
    bool closingSeen = false;    // the host's closing message has arrived
    bool ended = false;          // the host's end of the stream
    bool failed = false;         // a receive failed
};

struct Session {
    Options options;
    Incoming in;
    int32_t runCount = 1;      // own run count: the larger of --nrun and what the host announced
    bool sendSideOpen = true;  // this end has not half-closed yet
    long long stepsDone = 0;
    bool sendFailed = false;
    FILE* log = nullptr;
};

Session session;

// The classification hands every run count over; they are answered in the
// order of the stream, after the values that came before them.
std::vector<int32_t> runCountsSeen;
void noteRunCount(int32_t count) { runCountsSeen.push_back(count); }

// What the --timeout watch sees of the steps' stream, to tell a stall with a
// part of an array held (the two ends' counts differ) from a slow host.
struct StreamWatch {
    std::atomic<long long> bytes{0};        // received from the host since the initial values
    std::atomic<int32_t> lastReceive{0};    // bytes of the latest receive
    std::atomic<int32_t> held{0};           // values waiting for a whole array
    std::atomic<bool> waiting{false};       // a step waits for the host's array
    std::atomic<long long> arrayNumber{0};  // the array it waits for, from 1
};
StreamWatch watch;

// Where a message stands in the host's stream: the whole arrays that came
// before it. (The steps done may lag behind when this end sends first.)
std::string arraysBefore(void) {
    long long arrays = session.in.storedTotal / session.options.count;
    long long rest = session.in.storedTotal % session.options.count;
    std::string text = counted(arrays, "array");
    if (rest != 0) text += " and " + counted(rest, "value");
    return text;
}

// Whether a send went out; a failure is said and ends the session.
bool sent(int32_t sendResult, const char* what) {
    if (sendResult >= 0) return true;
    complain("%s", socketErrorText(what));
    session.sendFailed = true;
    return false;
}

bool sendValues(const double* values, int32_t n, const char* what) {
    return sent(sendFloatArray(session.in.slot, values, n), what);
}

void answerRunCount(int32_t count) {
    if (count > session.runCount) session.runCount = count;
    if (!session.options.answerRunCounts) {
        say("run count %d from the host after %s: not answered (--no-nrun)", count, arraysBefore().c_str());
        return;
    }
    if (!session.sendSideOpen) {
        say("run count %d from the host after %s, when this end had closed its side: not answered", count,
            arraysBefore().c_str());
        return;
    }
    if (sent(sendRunCountMessage(session.in.slot, session.runCount), "Sending the run-count message"))
        say("run count %d from the host after %s: answered with %d", count, arraysBefore().c_str(), session.runCount);
}

// One receive of whatever the host has sent, classified value by value so
// that a run count is answered at its place in the stream. False at the end
// of the stream or after a failure.
bool receiveMore(void) {
    Incoming& in = session.in;
    double area[kMaxArrayValues];
    int32_t r = receiveFloatArray(in.slot, area, kMaxArrayValues, kDrainingMode);
    if (r < 0) {
        complain("%s", socketErrorText("Receiving from the host"));
        in.failed = true;
        return false;
    }
    if (r == 0) {
        in.ended = true;
        return false;
    }
    watch.bytes.fetch_add(r);
    watch.lastReceive.store(r);
    int32_t n = r / 8;
    static double stored[kWindowRoom + 1];
    for (int32_t k = 0; k < n; ++k) {
        bool closing = false;
        int32_t m = classifyValues(&in.windows, &area[k], 1, stored, noteRunCount, &closing);
        // Appended as bytes: the values may be signalling NaNs.
        size_t at = in.values.size();
        in.values.resize(at + static_cast<size_t>(m));
        if (m > 0) memcpy(&in.values[at], stored, static_cast<size_t>(m) * sizeof(double));
        in.storedTotal += m;
        for (int32_t count : runCountsSeen) answerRunCount(count);
        runCountsSeen.clear();
        if (closing && !in.closingSeen) {
            in.closingSeen = true;
            say("closing message from the host after %s", arraysBefore().c_str());
        }
    }
    return true;
}

// Waits until the host has sent count values (true), or has closed the port,
// ended the stream or failed (false).
bool awaitArray(size_t count) {
    Incoming& in = session.in;
    watch.arrayNumber.store(session.stepsDone + 1);
    watch.waiting.store(true);
    bool whole = true;
    while (in.values.size() < count) {
        watch.held.store(static_cast<int32_t>(in.values.size()));
        if (in.closingSeen || in.ended || in.failed || !receiveMore()) {
            whole = false;
            break;
        }
    }
    watch.waiting.store(false);
    return whole;
}

// A step that holds part of the host's array and gets nothing more waits for
// bytes that will not come when the host writes fewer values per step than
// this end reads (or holds back the rest because it waits for more than this
// end writes). Says once what arrived and what array size it fits.
void reportStall(int32_t quietSeconds) {
    const Options& o = session.options;
    long long bytes = watch.bytes.load();
    int32_t last = watch.lastReceive.load();
    int32_t held = watch.held.load();
    std::string fits;
    if (last > 0 && last % 8 == 0 && bytes % last == 0 && last / 8 != o.count) {
        fits = "; that fits arrays of " + counted(last / 8, "value") + ", not of " + std::to_string(o.count);
    } else {
        fits = "; that is no whole number of arrays of " + std::to_string(o.count);
    }
    complain(
        "waiting for the host's array %lld of %s: %s of it arrived, then nothing for %d s; the host has sent "
        "%lld bytes (%lld values) since the initial values, the last receive %d bytes%s. Both ends of a port "
        "must use the same count (--count)",
        watch.arrayNumber.load(), counted(o.count, "value").c_str(), counted(held, "value").c_str(), quietSeconds,
        bytes, bytes / 8, last, fits.c_str());
}

void logArray(const double* values, size_t n) {
    if (session.log == nullptr) return;
    fprintf(session.log, "%s\n", valuesText(values, n, ",").c_str());
    fflush(session.log);
}

// Every step: in echo mode read the host's array and send it back; in the
// other modes send this step's array, then read the host's.
void runSteps(void) {
    const Options& o = session.options;
    size_t count = static_cast<size_t>(o.count);
    std::vector<double> own(count, o.constant);
    std::vector<double> array(count);
    while (o.steps < 0 || session.stepsDone < o.steps) {
        if (o.mode != kEcho) {
            const double* values = o.mode == kPlay ? o.rows[static_cast<size_t>(session.stepsDone)].data() : own.data();
            if (!sendValues(values, o.count, "Sending a step's array")) return;
        }
        if (!awaitArray(count)) return;
        memcpy(array.data(), session.in.values.data(), count * sizeof(double));
        session.in.values.erase(session.in.values.begin(), session.in.values.begin() + static_cast<long>(count));
        logArray(array.data(), count);
        if (o.mode == kEcho && !sendValues(array.data(), o.count, "Sending a step's array")) return;
        session.stepsDone += 1;
        if (o.verbose) {
            say("step %lld: received %s%s", session.stepsDone, counted(o.count, "value").c_str(),
                o.mode == kEcho ? ", sent them back" : "");
        }
    }
}

// The closing of a case's shutdown: the closing message, the half-close, then
// whatever the host still sends until its end.
void closeSide(void) {
    Incoming& in = session.in;
    SocketHandle s = peerRecords[in.slot].socket;
    sent(sendClosingMessage(in.slot), "Sending the closing message");
    if (netShutdownSend(s) != 0) complain("%s", socketErrorText("Shutting down the send side"));
    session.sendSideOpen = false;
    while (!in.ended && !in.failed) receiveMore();
}

// Ends the session after --timeout seconds (never without one); meanwhile tells a stall with
// part of an array held once it has lasted kStallSeconds (or at the end).
uint32_t watchdog(void* argument) {
    const int32_t kStallSeconds = 2;
    int32_t seconds = static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
    long long bytesSeen = -1;
    int32_t quiet = 0;
    bool told = false;
    for (int32_t i = 0; seconds == 0 || i < seconds; ++i) {
        sleepMs(1000);
        long long bytes = watch.bytes.load();
        bool stalled = watch.waiting.load() && watch.held.load() > 0 && bytes == bytesSeen;
        quiet = stalled ? quiet + 1 : 0;
        bytesSeen = bytes;
        if (!told && quiet >= kStallSeconds) {
            reportStall(quiet);
            told = true;
        }
    }
    if (!told && watch.waiting.load() && watch.held.load() > 0) reportStall(quiet);
    complain("gave up after %d s (--timeout)", seconds);
    fflush(stdout);
    _Exit(1);
}

// What the port's opening tells, in this tool's words: the host's computer
// by name and address, and this end's listener.
struct PortToOpen {
    int32_t port;
    const char* remote;       // the host's computer as the mapping line names it
    char remoteText[16];      // its address
    const char* addressText;  // this computer's address, which the listener binds
};

void tellAttempt(const void* context, int32_t attempt) {
    const PortToOpen& p = *static_cast<const PortToOpen*>(context);
    say("port %d: attempt %d to connect to %s (%s)", p.port, attempt, p.remote, p.remoteText);
}

bool findListenerAddress(const void* context, char addressText[16]) {
    snprintf(addressText, 16, "%s", static_cast<const PortToOpen*>(context)->addressText);
    return true;
}

void tellListening(const void* context, const char* addressText) {
    const PortToOpen& p = *static_cast<const PortToOpen*>(context);
    say("port %d: nobody listens at %s (%s); listening on %s:%d", p.port, p.remote, p.remoteText, addressText,
        p.port & 0xFFFF);
}

// Opens the port as a case's first launch does, through the launch's own
// procedure: connect, or listen and accept, and where both ends listen the
// one with the lower address connects while it waits. Returns the connected
// socket or kNoSocket (said why).
SocketHandle openPort(const char* remote, Ipv4Address address, const char* addressText, const char** role) {
    const Options& o = session.options;
    PortToOpen p = {o.port, remote, {0}, addressText};
    netFormatDotted(address, p.remoteText, sizeof p.remoteText);
    FirstOpening opening = {address, o.port, o.connectOnly, &p, tellAttempt, findListenerAddress, tellListening};
    OpenedPort opened;
    int32_t result = openPortFirstTime(opening, &opened);
    // The tool couples once: a listener is of no further use.
    if (opened.listenSocket != kNoSocket) netClose(opened.listenSocket);
    if (result == 1) {
        complain("could not connect to %s (%s) on port %d after %d attempts", remote, p.remoteText, o.port,
                 kMaxConnectAttempts);
    }
    if (result != 0) return kNoSocket;
    if (opened.master) {
        char fromText[16];
        netFormatDotted(opened.acceptedFrom, fromText, sizeof fromText);
        say("port %d: accepted a connection from %s: this end is the master", o.port, fromText);
        *role = "Master";
    } else {
        say("port %d: connected to %s (%s): this end is the slave", o.port, remote, p.remoteText);
        *role = "Slave";
    }
    return opened.socket;
}

}  // namespace

int main(int argc, char** argv) {
    int parsed = parseOptions(argc, argv, &session.options);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;
    const Options& o = session.options;
    session.runCount = o.nrun;
    session.in.windows.closingHeld = 0;
    session.in.windows.countHeld = 0;

    if (!o.logPath.empty()) {
        session.log = fopen(o.logPath.c_str(), "w");
        if (session.log == nullptr) return usageError("cannot write " + o.logPath + ": " + strerror(errno));
        fprintf(session.log, "# kelva-peer: the arrays received on port %d, one step per row, %s each\n", o.port,
                counted(o.count, "value").c_str());
        fflush(session.log);
    }

    kelva_plus_write_callback(printLibraryLine);
    // The watch runs without --timeout too: a stall is told either way.
    static PlatformThread thread;
    if (!threadStart(&thread, watchdog, reinterpret_cast<void*>(static_cast<intptr_t>(o.timeoutSeconds))))
        complain("cannot start the --timeout watch; going on without it");
    if (startSockets() != 0) return 1;

    // The host's computer as a mapping line "this-computer NAME PORT" keeps
    // it: "localhost" and "127.0.0.1" stand for this computer's names.
    char hostName[kHostNameBytes];
    char addressText[16];
    if (!localComputerNames(hostName, addressText)) return 1;
    const char* remote = keptRemoteName(hostName, o.host.c_str(), hostName, addressText);
    Ipv4Address address = resolveAddress(remote);
    if (address == kInvalidAddress) return 1;
    if (o.port > 65535) say("port %d reaches the network as port %d (its low 16 bits)", o.port, o.port & 0xFFFF);

    SlotIndex slot = slotForPort(o.port);
    session.in.slot = slot;
    const char* role = "Slave";
    SocketHandle s = openPort(remote, address, addressText, &role);
    if (s == kNoSocket) return 1;
    peerRecords[slot].socket = s;

    int32_t hostSource = 0;
    if (handshake(slot, 0, role, o.timeStep, o.identity, o.source, &hostSource) != 0) {
        complain("the handshake failed");
        return 1;
    }
    say("handshake: the host's time step %s, identity %d, program source %d",
        formatValue(&peerRecords[slot].peerTimeStep).c_str(), connectionMap.peerSessIds[0], hostSource);

    // Initial values: send first, receive second, as a case's start-up does.
    if (o.initialKind == kInitialValues) {
        int32_t n = static_cast<int32_t>(o.initialValues.size());
        if (!sendValues(o.initialValues.data(), n, "Sending the initial values")) return 1;
        double received[kMaxArrayValues];
        int32_t r = receiveFloatArray(slot, received, n, kBlockingMode);
        if (r < 0) {
            complain("%s", socketErrorText("Receiving the initial values"));
            return 1;
        }
        if (r < 8 * n) {
            complain("the host ended the connection after %d of %d initial values", r / 8, n);
            return 1;
        }
        say("initial values: sent %d, received %s", n, valuesText(received, static_cast<size_t>(n), " ").c_str());
    } else {
        int32_t length = static_cast<int32_t>(o.initialText.size());
        if (sendCharMessage(s, o.initialText.data(), length) == 0) {
            complain("%s", socketErrorText("Sending the initial text"));
            return 1;
        }
        static char text[kTextAreaBytes];
        // A closed host and an empty text both give 0; only the closed one speaks.
        int linesBefore = libraryLineCount;
        int32_t r = receiveCharMessage(s, text);
        if (r < 0 || libraryLineCount != linesBefore) {
            complain("the initial text could not be received");
            return 1;
        }
        say("initial text: sent %d bytes, received %d: %s", length, r, quotedText(text).c_str());
    }

    runSteps();
    bool stepsComplete = o.steps < 0 || session.stepsDone == o.steps;
    Incoming& in = session.in;
    if (!in.failed) closeSide();

    int status = 0;
    if (in.failed || session.sendFailed) {
        complain("the session failed after %lld steps", session.stepsDone);
        status = 1;
    } else if (!stepsComplete) {
        complain("the host %s after %lld of %lld steps", in.closingSeen ? "closed the port" : "ended the connection",
                 session.stepsDone, o.steps);
        status = 1;
    } else if (!in.values.empty()) {
        // Values that no step took: more than the steps asked for, or the
        // start of an array that the host never finished.
        complain(o.steps < 0 ? "the host sent %u values that make no whole array of %d"
                             : "the host sent %u values after the last step (arrays of %d)",
                 static_cast<unsigned>(in.values.size()), o.count);
        status = 1;
    }
    if (!in.failed && !in.closingSeen) {
        complain("the host ended the connection without its closing message");
        status = 1;
    }
    netClose(s);
    if (session.log != nullptr) fclose(session.log);
    say("%s: %s; %s", status == 0 ? "done" : "failed", counted(session.stepsDone, "step").c_str(),
        in.closingSeen ? "the host closed the port" : "the host did not close the port");
    return status;
}
