// The trace buffer and its file: events are kept in one bounded array that
// any thread appends to with a single atomic step, and written as Trace Event
// Format JSON only at the completed shutdown or at process exit, so that the
// coupling itself never waits for a file.
#include "sink/trace_events.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

bool traceOn = false;

namespace {

// Room for this many events; a coupled loop makes about three per step and
// port (write, read, receive). Further events are counted, not kept, and the
// file says so: the coupling never waits for room. The array is allocated
// when tracing starts; only the pages that events reach are touched.
const uint32_t kTraceCapacity = 1u << 20;

enum : uint8_t { kRoleNone, kRoleMaster, kRoleSlave };

struct TraceEvent {
    int64_t start;
    int64_t end;
    int32_t port;
    int32_t count;
    int32_t result;
    uint32_t thread;
    uint8_t kind;
    uint8_t role;
    std::atomic<uint8_t> ready;  // set last: the writer skips an event still being filled
};

TraceEvent* events = nullptr;
std::atomic<uint32_t> nextEvent{0};
std::atomic<uint32_t> eventsNotRecorded{0};
uint32_t eventsInFile = 0;       // events written by the last traceWriteFile
bool environmentRead = false;    // KELVA_PLUS_TRACE is read at the first start-up only
uint8_t launchRole = kRoleNone;  // role of the handshake inside the current port launch (host thread)
uint32_t hostThread = 0;
uint32_t processNumber = 0;
char computerName[256] = "unknown";
char caseName[256] = "case";  // KELVA_PLUS_CASE, else the program's name
char filePath[4096] = "";
int64_t firstCount = 0;  // perfCounter when tracing started

const char* const kEventNames[kTraceKindCount] = {
    "kelva_com_init_c",
    "kelva_com_write_c",
    "kelva_com_read_c",
    "kelva_com_getdata_c",
    "kelva_plus_sync_nrun_c",
    "kelva_com_teardown_c",
    "launch",
    "handshake",
    "initial_values",
    "receive",
};

// A computer name as a piece of a file name: letters, digits, '-', '_' and '.'.
void nameForFile(const char* name, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = name; *p != '\0' && n + 1 < size; ++p) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.';
        out[n++] = plain ? c : '_';
    }
    out[n] = '\0';
}

// A perfCounter reading in microseconds with three decimals, as text, from
// integers alone: a double would lose the nanoseconds of a clock that has run
// for days.
void formatMicroseconds(int64_t count, char* text, size_t size) {
    int64_t frequency = perfFrequency();
    if (frequency <= 0) frequency = 1;
    int64_t nanoseconds = (count / frequency) * 1000000000LL + (count % frequency) * 1000000000LL / frequency;
    const char* sign = nanoseconds < 0 ? "-" : "";
    if (nanoseconds < 0) nanoseconds = -nanoseconds;
    snprintf(text, size, "%s%lld.%03lld", sign, static_cast<long long>(nanoseconds / 1000),
             static_cast<long long>(nanoseconds % 1000));
}

// Writes text as a JSON string body (without the quotes).
void writeJsonText(PlatformFile* f, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            fileWritef(f, "\\%c", *p);
        } else if (*p < 0x20) {
            fileWritef(f, "\\u%04x", *p);
        } else {
            fileWritef(f, "%c", *p);
        }
    }
}

const char* eventName(const TraceEvent& e) {
    if (e.kind == kTraceOpenPort) {
        if (e.role == kRoleSlave) return "launch_connect";
        if (e.role == kRoleMaster) return "launch_listen";
    }
    return kEventNames[e.kind];
}

void writeArguments(PlatformFile* f, const TraceEvent& e) {
    switch (e.kind) {
        case kTraceSyncNrun:
            fileWritef(f, "{\"run_count\":%d,\"result\":%d}", e.count, e.result);
            return;
        case kTraceRead: {
            const char* returned = e.result > 0 ? "values" : (e.result == 0 ? "0" : "-1");
            fileWritef(f, "{\"port\":%d,\"count\":%d,\"result\":%d,\"returned\":\"%s\"}", e.port, e.count, e.result,
                       returned);
            return;
        }
        case kTraceReceive:
            fileWritef(f, "{\"port\":%d,\"count\":%d,\"result\":%d}", e.port, e.count, e.result);
            return;
        case kTraceOpenPort:
        case kTraceHandshake:
            fileWritef(f, "{\"port\":%d,\"role\":\"%s\"}", e.port,
                       e.role == kRoleMaster ? "Master" : (e.role == kRoleSlave ? "Slave" : "none"));
            return;
        case kTraceInitialValues:
            if (e.count < 0) {
                fileWritef(f, "{\"port\":%d,\"count\":%d,\"text_bytes\":%d}", e.port, e.count, -e.count);
            } else {
                fileWritef(f, "{\"port\":%d,\"count\":%d}", e.port, e.count);
            }
            return;
        default:
            fileWritef(f, "{\"port\":%d,\"count\":%d,\"result\":%d}", e.port, e.count, e.result);
            return;
    }
}

void writeMetadata(PlatformFile* f, const char* name, uint32_t thread, const char* argumentName, const char* value) {
    fileWritef(f, "{\"name\":\"%s\",\"ph\":\"M\",\"ts\":0,\"pid\":%u,\"tid\":%u,\"args\":{\"%s\":", name, processNumber,
               thread, argumentName);
    if (value == nullptr) {
        fileWritef(f, "%u", thread == hostThread ? 0u : 1u);
    } else {
        fileWriteText(f, "\"");
        writeJsonText(f, value);
        fileWriteText(f, "\"");
    }
    fileWritef(f, "}},\n");
}

// Names the process and each thread that recorded: the host's thread, and
// reader threads by the port of their first receive.
void writeNames(PlatformFile* f, uint32_t recorded) {
    char text[400];
    snprintf(text, sizeof text, "case %s (%s:%u)", caseName, computerName, processNumber);
    writeMetadata(f, "process_name", hostThread, "name", text);
    uint32_t dropped = eventsNotRecorded.load();
    if (dropped > 0) {
        snprintf(text, sizeof text, "trace buffer full: the last %u events were not recorded", dropped);
        writeMetadata(f, "process_labels", hostThread, "labels", text);
    }
    writeMetadata(f, "thread_name", hostThread, "name", "host calls");
    writeMetadata(f, "thread_sort_index", hostThread, "sort_index", nullptr);
    // Threads other than the host's, each once; a coupling has a few.
    uint32_t named[64];
    uint32_t namedCount = 0;
    for (uint32_t i = 0; i < recorded && namedCount < 64; ++i) {
        const TraceEvent& e = events[i];
        if (e.ready.load(std::memory_order_acquire) == 0 || e.thread == hostThread) continue;
        bool seen = false;
        for (uint32_t k = 0; k < namedCount && !seen; ++k) seen = named[k] == e.thread;
        if (seen) continue;
        named[namedCount++] = e.thread;
        snprintf(text, sizeof text, "reader, port %d", e.port);
        writeMetadata(f, "thread_name", e.thread, "name", text);
        writeMetadata(f, "thread_sort_index", e.thread, "sort_index", nullptr);
    }
}

// The system's number of the calling thread, asked once per thread: the
// call is a system call on Linux, too dear for every event.
uint32_t callingThread(void) {
    static thread_local uint32_t number = 0;
    if (number == 0) number = threadIdNumber();
    return number;
}

void writeAtExit(void) {
    if (nextEvent.load() != eventsInFile || eventsNotRecorded.load() != 0) traceWriteFile();
}

}  // namespace

bool traceStartFromEnvironment(char* failureLine, int32_t size) {
    if (size > 0) failureLine[0] = '\0';
    if (environmentRead) return traceOn;
    environmentRead = true;
    char directory[3000];
    if (!environmentValue("KELVA_PLUS_TRACE", directory, sizeof directory) || directory[0] == '\0') return false;
    if (!computerNameText(computerName, sizeof computerName)) snprintf(computerName, sizeof computerName, "unknown");
    // The case names itself, so that its trace says "plant" rather than a
    // process number; the program's name serves when it does not.
    if ((!environmentValue("KELVA_PLUS_CASE", caseName, sizeof caseName) || caseName[0] == '\0') &&
        !programNameText(caseName, sizeof caseName))
        snprintf(caseName, sizeof caseName, "case");
    processNumber = processIdNumber();
    hostThread = threadIdNumber();
    char caseForFile[300];
    char fileName[300];
    nameForFile(caseName, caseForFile, sizeof caseForFile);
    nameForFile(computerName, fileName, sizeof fileName);
    size_t length = strlen(directory);
    bool endsInSeparator = directory[length - 1] == '/' || directory[length - 1] == '\\';
    snprintf(filePath, sizeof filePath, "%s%skelvaplus-%s-%s-%u.json", directory, endsInSeparator ? "" : "/",
             caseForFile, fileName, processNumber);
    // Made now, so that a directory that cannot take it is told at start-up
    // and not found out at the end of a long run.
    const char* cause = nullptr;
    PlatformFile* f = fileOpen(filePath, kFileWrite, &cause);
    if (f == nullptr) {
        if (cause == nullptr) cause = "the file cannot be created";
        snprintf(failureLine, static_cast<size_t>(size),
                 "Kelva Plus trace: cannot write to the directory %s (%s); tracing is off.", directory, cause);
        filePath[0] = '\0';
        return false;
    }
    fileWriteText(f, "{\"traceEvents\":[]}\n");
    fileClose(f);
    events = static_cast<TraceEvent*>(calloc(kTraceCapacity, sizeof(TraceEvent)));
    if (events == nullptr) {
        snprintf(failureLine, static_cast<size_t>(size),
                 "Kelva Plus trace: cannot write to the directory %s (no memory for the trace buffer); tracing is off.",
                 directory);
        fileRemove(filePath);
        return false;
    }
    firstCount = perfCounter();
    platformCallAtExit(writeAtExit);
    traceOn = true;
    return true;
}

void traceNoteRole(const char* role) { launchRole = role != nullptr && role[0] == 'M' ? kRoleMaster : kRoleSlave; }

void traceRecord(TraceKind kind, int64_t start, int32_t port, int32_t count, int32_t result) {
    if (events == nullptr) return;
    int64_t end = perfCounter();
    // Past the room nothing is kept; checking first keeps the index from
    // running on without end.
    if (nextEvent.load(std::memory_order_relaxed) >= kTraceCapacity) {
        eventsNotRecorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint32_t i = nextEvent.fetch_add(1, std::memory_order_relaxed);
    if (i >= kTraceCapacity) {
        eventsNotRecorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    TraceEvent& e = events[i];
    e.start = start;
    e.end = end;
    e.port = port;
    e.count = count;
    e.result = result;
    e.thread = callingThread();
    e.kind = static_cast<uint8_t>(kind);
    e.role = kRoleNone;
    if (kind == kTraceHandshake) e.role = launchRole;
    if (kind == kTraceOpenPort) {
        e.role = launchRole;
        launchRole = kRoleNone;
    }
    e.ready.store(1, std::memory_order_release);
}

void traceWriteFile(void) {
    if (events == nullptr || filePath[0] == '\0') return;
    PlatformFile* f = fileOpen(filePath, kFileWrite, nullptr);
    if (f == nullptr) return;
    uint32_t recorded = nextEvent.load();
    if (recorded > kTraceCapacity) recorded = kTraceCapacity;
    fileWritef(f, "{\"traceEvents\":[\n");
    writeNames(f, recorded);
    char ts[40];
    char dur[40];
    uint32_t written = 0;
    for (uint32_t i = 0; i < recorded; ++i) {
        const TraceEvent& e = events[i];
        if (e.ready.load(std::memory_order_acquire) == 0) continue;
        formatMicroseconds(e.start, ts, sizeof ts);
        formatMicroseconds(e.end - e.start, dur, sizeof dur);
        fileWritef(
            f,
            "{\"name\":\"%s\",\"cat\":\"kelvaplus\",\"ph\":\"X\",\"ts\":%s,\"dur\":%s,\"pid\":%u,\"tid\":%u,\"args\":",
            eventName(e), ts, dur, processNumber, e.thread);
        writeArguments(f, e);
        fileWritef(f, "},\n");
        ++written;
    }
    // The first start-up's moment closes the list, so that no event needs to
    // know whether it is the last.
    formatMicroseconds(firstCount, ts, sizeof ts);
    fileWritef(
        f,
        "{\"name\":\"trace_start\",\"cat\":\"kelvaplus\",\"ph\":\"i\",\"s\":\"p\",\"ts\":%s,\"pid\":%u,\"tid\":%u}\n",
        ts, processNumber, hostThread);
    fileWritef(f, "],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"library\":\"Kelva Plus\",\"case\":\"");
    writeJsonText(f, caseName);
    fileWritef(f, "\",\"computer\":\"");
    writeJsonText(f, computerName);
    fileWritef(f, "\",\"pid\":%u,\"clock\":\"%s\",\"events\":%u,\"events_not_recorded\":%u,\"capacity\":%u}}\n",
               processNumber, perfCounterClockName(), written, eventsNotRecorded.load(), kTraceCapacity);
    fileClose(f);
    eventsInFile = nextEvent.load();
}
