// The fifteen exports. Each reads its by-reference arguments and calls the
// operation behind it; nothing else lives here but the trace span of each
// coupling call, which costs one branch while tracing is off (the per-step
// write and read make that branch first and call the operation alone).
#include "connection_map/connection_map.h"
#include "sink/call_results.h"
#include "lifecycle/coupling.h"
#include "exports/exports.h"
#include "sink/trace_events.h"
#include "connections/blocking_read.h"

// The first start-up looks for KELVA_PLUS_TRACE; a directory that cannot
// take the file is told in one line, and the coupling goes on untraced.
static void startTraceAtFirstStartup(void) {
    char failure[kSinkLineBytes];
    if (!traceStartFromEnvironment(failure, sizeof failure) && failure[0] != '\0') MessageSink(failure);
}

// The traced write and read, out of line: untraced, the export is the
// branch and the call of the operation.
__attribute__((noinline)) static int32_t writeTraced(int32_t port, const double* values, int32_t count, double delt) {
    TraceSpan traced(kTraceWrite, port, count);
    return traced.done(writeStep(port, values, count, delt));
}

__attribute__((noinline)) static int32_t readTraced(int32_t port, double* values, int32_t count, double time,
                                                    double endTime) {
    TraceSpan traced(kTraceRead, port, count);
    return traced.done(readPort(port, values, count, time, endTime));
}

extern "C" {

void kelva_plus_write_callback(HostMessageCallback callback) { registerHostCallback(callback); }

void kelva_plus_write_callback_(HostMessageCallback callback) { registerHostCallback(callback); }

int32_t kelva_synchronize(void) { return kResultDone; }

int32_t kelva_plus_loadip(const int32_t* port, const char* name1, const char* name2, const int32_t*, const int32_t*) {
    return loadMappingLine(*port, name1, name2);
}

int32_t kelva_plus_fileread(const char* path) { return readMappingFile(path); }

int32_t kelva_plus_verify_mappings_c(void) { return verifyMappings(); }

int32_t kelva_com_init_c(const int32_t* port, const int32_t* receiveLater, const int32_t* programSource,
                         const double* ownTimeStep, double* peerTimeStep, const int32_t*, void* data,
                         const int32_t* count) {
    startTraceAtFirstStartup();
    TraceSpan traced(kTraceInit, *port, *count);
    return traced.done(startPort(*port, *receiveLater, *programSource, *ownTimeStep, peerTimeStep, data, *count));
}

int32_t kelva_com_write_c(const int32_t* port, const double* values, const int32_t* count, const double* delt) {
    if (traceOn) return writeTraced(*port, values, *count, *delt);
    return writeStep(*port, values, *count, *delt);
}

int32_t kelva_com_getdata_c(const int32_t* port, double* peerTimeStep, void* data, const int32_t* count) {
    TraceSpan traced(kTraceGetData, *port, *count);
    return traced.done(fetchInitialValues(*port, peerTimeStep, data, *count));
}

double kelva_com_gettime_c(const int32_t* port) { return portTimeValue(*port); }

int32_t kelva_com_read_c(const int32_t* port, double* values, const int32_t* count, const double* time,
                         const double* endTime) {
    if (traceOn) return readTraced(*port, values, *count, *time, *endTime);
    return readPort(*port, values, *count, *time, *endTime);
}

int32_t kelva_plus_sync_nrun_c(int32_t* runCount) {
    TraceSpan traced(kTraceSyncNrun, 0, *runCount);
    int32_t result = traced.done(syncRunCount(runCount));
    traced.count = *runCount;  // the count agreed on
    return result;
}

int32_t kelva_com_teardown_c(const int32_t* port) {
    int32_t result;
    {
        TraceSpan traced(kTraceTeardown, *port, 0);
        result = traced.done(teardownPort(*port));
    }
    // The completed shutdown writes the trace: every reader thread has ended.
    if (traceOn && initCallCount == 0) traceWriteFile();
    return result;
}

int32_t cputime_spent(const int32_t* mode, double* seconds) { return cputimeSpent(*mode, seconds); }

int32_t write_cputime(const int32_t* mode) { return writeCputime(*mode); }

}  // extern "C"
