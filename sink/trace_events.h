// The trace of a case: when KELVA_PLUS_TRACE names a directory at the first
// start-up, every export call, each port's launch and the reader threads'
// receives are kept as timed events in a memory buffer of this process, and
// written as one Trace Event Format file (the JSON of Perfetto and Chrome's
// trace viewer) at the completed shutdown or at process exit. A leaf: it
// includes only the platform contract and the C/C++ library.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// What an event stands for; the names in the file are those of trace_events.cpp.
enum TraceKind : uint8_t {
    kTraceInit,
    kTraceWrite,
    kTraceRead,
    kTraceGetData,
    kTraceSyncNrun,
    kTraceTeardown,
    kTraceOpenPort,
    kTraceHandshake,
    kTraceInitialValues,
    kTraceReceive,
    kTraceKindCount
};

// Set once, on the host's thread, when tracing has started; never cleared, so
// that a reader thread that records after the file was written only adds to
// the next one. Every hook looks at it first: with tracing off a hook costs
// this one branch.
extern bool traceOn;

// Reads KELVA_PLUS_TRACE the first time it is called (later calls do
// nothing). When it names a directory that takes the file, tracing starts and
// the result is true. When it is set but the file cannot be made there, the
// line for the host is formatted into failureLine and the result is false;
// with the variable unset failureLine stays empty. Host thread.
bool traceStartFromEnvironment(char* failureLine, int32_t size);

// Writes every event recorded so far into the file (rewriting it). Called at
// each completed shutdown and at process exit. Host thread.
void traceWriteFile(void);

// Records one complete event. start is a perfCounter reading.
void traceRecord(TraceKind kind, int64_t start, int32_t port, int32_t count, int32_t result);

// The role of the connection the launch of a port ended with: "Master" after
// an accept, "Slave" after a connect. Names the port's launch event.
void traceNoteRole(const char* role);

// One timed call: the span starts when it is made and is recorded when it
// goes out of scope, with the result given to done().
struct TraceSpan {
    int64_t start;
    int32_t port;
    int32_t count;
    int32_t result;
    TraceKind kind;

    TraceSpan(TraceKind k, int32_t p, int32_t c, int32_t r = 0)
        : start(traceOn ? perfCounter() : 0), port(p), count(c), result(r), kind(k) {}
    ~TraceSpan() {
        if (start != 0) traceRecord(kind, start, port, count, result);
    }
    int32_t done(int32_t r) {
        result = r;
        return r;
    }
    TraceSpan(const TraceSpan&) = delete;
    TraceSpan& operator=(const TraceSpan&) = delete;
};

// The hooks of the rooms below the exports, each one line that keeps the
// span to the end of its scope.

// The handshake of one connection, with the role it runs as.
inline TraceSpan traceHandshake(int32_t port, const char* role) {
    if (traceOn) traceNoteRole(role);
    return TraceSpan(kTraceHandshake, port, 0);
}

// One receive of a port's stream, from the moment it came in until it is
// stored: r bytes (0 at the end of the stream, negative on failure). Any
// thread.
inline TraceSpan traceReceive(int32_t port, int32_t r) { return TraceSpan(kTraceReceive, port, r > 0 ? r / 8 : 0, r); }
