// The coupling behind an exported FMU: the one instance of this binary, its
// variables, and the life cycle mapped to the library's calls. The library
// is this binary's own copy, so its state is this FMU's alone.
#include "fmi/fmu_coupling.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "sink/message_sink.h"
#include "kelvaplus.h"

const char kLibraryCategory[] = "kelvaLibrary";
const char kErrorCategory[] = "kelvaError";

// The instance that the library's lines go to; one per binary, as the
// library's state is one per binary. Host thread only.
static FmuInstance* liveInstance = nullptr;
// The lines the library sent during the current call (host thread only),
// and how many there were when it would have ended the process: the host
// thread sends its line and the socket's cause just before, and those two
// are repeated as the error lines of the call.
static std::vector<std::string> callLines;
static std::atomic<size_t> callLineCount{0};
static std::atomic<size_t> linesAtProcessEnd{0};
enum { kLinesBeforeProcessEnd = 2 };
// Set by the library where it would have ended the process; any thread (the
// reader threads too, whose line is in the thread error file), read by the
// host thread after the call.
static std::atomic<bool> processEndAsked{false};
// The map is the binary's: given once, it stays with the library.
static bool mapLoaded = false;

static void noteProcessEnd(void) {
    linesAtProcessEnd.store(callLineCount.load());
    processEndAsked.store(true);
}

void fmuLog(const FmuInstance* instance, FmuStatus status, const char* category, const char* format, ...) {
    // Errors and warnings always go out: they say why a call failed.
    bool wanted = status != kFmuOK || (instance->loggingOn && instance->libraryLinesOn);
    if (!wanted || instance->log.emit == nullptr) return;
    char line[kSinkLineBytes + 200];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line, format, values);
    va_end(values);
    instance->log.emit(instance, status, category, line);
}

// The library's host callback: one call, one line (timing lines bring a
// line end of their own, which the log does not need).
static void KELVA_CALL libraryLine(int32_t kind, int32_t length, const char* text, int32_t length2) {
    (void)kind;
    (void)length2;
    int32_t n = length;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    callLines.emplace_back(text, static_cast<size_t>(n));
    callLineCount.store(callLines.size());
    if (liveInstance != nullptr) fmuLog(liveInstance, kFmuOK, kLibraryCategory, "%s", callLines.back().c_str());
}

static std::string withoutLastSeparator(const char* path) {
    std::string dir = path;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir;
}

// The configuration's variables come in the order inputs, outputs, initial
// sends, initial receives: the step's arrays are then slices of values.
static bool variablesInOrder(const FmuConfig& config) {
    for (size_t i = 1; i < config.variables.size(); ++i)
        if (config.variables[i].kind < config.variables[i - 1].kind) return false;
    return true;
}

static FmuInstance* refuse(FmuInstance* instance, const char* why) {
    fmuLog(instance, kFmuError, kErrorCategory, "%s", why);
    delete instance;
    return nullptr;
}

FmuInstance* fmuInstantiate(const char* instanceName, const char* token, const char* resourceDir,
                            const FmuLogTarget& log, bool loggingOn) {
    FmuInstance* instance = new FmuInstance();
    instance->instanceName = instanceName != nullptr ? instanceName : "";
    instance->log = log;
    instance->loggingOn = loggingOn;
    instance->libraryLinesOn = true;
    instance->state = kInstantiated;
    instance->time = 0.0;
    instance->couplingStarted = false;
    if (liveInstance != nullptr)
        return refuse(instance,
                      "This FMU is instantiated already in this process: a Kelva Plus FMU stands for one coupling per "
                      "process. Free the other instance first, or export a second FMU for a second port.");
    if (resourceDir == nullptr || resourceDir[0] == '\0') return refuse(instance, "No resource location was given.");
    std::string dir = withoutLastSeparator(resourceDir);
    std::string why;
    if (!readFmuConfig((dir + "/" + kFmuConfigFile).c_str(), &instance->config, &why))
        return refuse(instance, ("The FMU's configuration cannot be read: " + why + ".").c_str());
    if (!variablesInOrder(instance->config))
        return refuse(instance, "The FMU's configuration lists its variables out of order.");
    if (token != nullptr && instance->config.token != token)
        return refuse(instance, ("The token " + std::string(token) + " is not this FMU's (" + instance->config.token +
                                 "): the model description and the binary are from different builds.")
                                    .c_str());
    // The library's lines go to this instance's logger from here on, and
    // nothing the library does may end the importer's process.
    replaceProcessEnd(noteProcessEnd);
    liveInstance = instance;
    kelva_plus_write_callback(libraryLine);
    if (!mapLoaded) {
        std::string map = dir + "/" + instance->config.mapFile;
        if (kelva_plus_fileread(map.c_str()) != 0) {
            liveInstance = nullptr;
            kelva_plus_write_callback(nullptr);
            return refuse(instance, ("The mapping file " + map + " cannot be opened.").c_str());
        }
        mapLoaded = true;
    }
    instance->port = instance->config.port;
    instance->programSource = instance->config.programSource;
    for (const FmuVariable& v : instance->config.variables) instance->values.push_back(v.start);
    return instance;
}

// A library call begins: its lines and its wish to end the process are its own.
static void beginLibraryCall(void) {
    callLines.clear();
    callLineCount.store(0);
    processEndAsked.store(false);
}

// The failed call's error lines: where the library would have ended the
// process on this thread, its two lines from just before, then the call's
// own words.
static FmuStatus failCall(FmuInstance* instance, const char* what, int32_t result, bool hostThreadEnd) {
    if (processEndAsked.exchange(false) && hostThreadEnd) {
        size_t end = linesAtProcessEnd.load();
        if (end > callLines.size()) end = callLines.size();
        for (size_t i = end > kLinesBeforeProcessEnd ? end - kLinesBeforeProcessEnd : 0; i < end; ++i)
            fmuLog(instance, kFmuError, kErrorCategory, "%s", callLines[i].c_str());
    }
    fmuLog(instance, kFmuError, kErrorCategory, "%s returned %d on port %d at t = %.17g (see the lines before).", what,
           result, instance->port, instance->time);
    instance->state = kFailed;
    return kFmuError;
}

static void tearDown(FmuInstance* instance) {
    if (!instance->couplingStarted) return;
    instance->couplingStarted = false;
    int32_t r = kelva_com_teardown_c(&instance->port);
    if (r != 0)
        fmuLog(instance, kFmuWarning, kErrorCategory, "kelva_com_teardown_c returned %d on port %d.", r,
               instance->port);
}

void fmuFree(FmuInstance* instance) {
    if (instance == nullptr) return;
    tearDown(instance);
    if (liveInstance == instance) {
        liveInstance = nullptr;
        kelva_plus_write_callback(nullptr);
    }
    delete instance;
}

static bool categoryIs(const char* name, const char* category) {
    return name != nullptr && strcmp(name, category) == 0;
}

FmuStatus fmuSetDebugLogging(FmuInstance* instance, bool loggingOn, size_t nCategories,
                             const char* const categories[]) {
    instance->loggingOn = loggingOn;
    if (nCategories == 0) {
        instance->libraryLinesOn = true;
        return kFmuOK;
    }
    // kelvaError holds errors and warnings only, which always go out.
    instance->libraryLinesOn = false;
    for (size_t i = 0; i < nCategories; ++i) {
        if (categoryIs(categories[i], kLibraryCategory)) {
            instance->libraryLinesOn = true;
        } else if (!categoryIs(categories[i], kErrorCategory)) {
            fmuLog(instance, kFmuError, kErrorCategory, "Unknown log category %s: this FMU has %s and %s.",
                   categories[i] != nullptr ? categories[i] : "(null)", kLibraryCategory, kErrorCategory);
            return kFmuError;
        }
    }
    return kFmuOK;
}

static FmuStatus outOfOrder(FmuInstance* instance, const char* call) {
    fmuLog(instance, kFmuError, kErrorCategory, "%s is not allowed now: the instance is %s.", call,
           instance->state == kInstantiated         ? "instantiated"
           : instance->state == kInitializationMode ? "in initialization mode"
           : instance->state == kStepMode           ? "stepping"
           : instance->state == kTerminated         ? "terminated"
                                                    : "failed");
    return kFmuError;
}

FmuStatus fmuEnterInitialization(FmuInstance* instance, double startTime) {
    if (instance->state != kInstantiated) return outOfOrder(instance, "Entering initialization mode");
    instance->time = startTime;
    instance->state = kInitializationMode;
    return kFmuOK;
}

// Where a kind's values start in values, and how many there are.
static double* sliceOf(FmuInstance* instance, FmuVariableKind kind, int32_t* count) {
    size_t first = 0;
    while (first < instance->config.variables.size() && instance->config.variables[first].kind < kind) ++first;
    *count = countOfKind(instance->config, kind);
    return instance->values.data() + first;
}

FmuStatus fmuExitInitialization(FmuInstance* instance) {
    if (instance->state != kInitializationMode) return outOfOrder(instance, "Leaving initialization mode");
    // The initial values: the initial sends when there are any, else the
    // inputs' start values; the peer's come back into the initial receives,
    // else into the outputs.
    int32_t sendCount = 0, receiveCount = 0;
    double* send = sliceOf(instance, kFmuInitialSend, &sendCount);
    double* receive = sliceOf(instance, kFmuInitialReceive, &receiveCount);
    if (sendCount == 0) {
        send = sliceOf(instance, kFmuInput, &sendCount);
        receive = sliceOf(instance, kFmuOutput, &receiveCount);
    }
    // Both ends exchange the same count; a text exchange (count 0) is not
    // what an FMU's variables could hold.
    std::vector<double> area(static_cast<size_t>(sendCount > receiveCount ? sendCount : receiveCount) + 1, 0.0);
    memcpy(area.data(), send, static_cast<size_t>(sendCount) * sizeof(double));
    int32_t receiveNow = 0;
    int32_t spare = 0;
    double ownTimeStep = instance->config.step;
    double peerTimeStep = 0.0;
    beginLibraryCall();
    instance->couplingStarted = true;  // every start-up call, failed ones too, needs its teardown
    int32_t r = kelva_com_init_c(&instance->port, &receiveNow, &instance->programSource, &ownTimeStep, &peerTimeStep,
                                 &spare, area.data(), &sendCount);
    if (r != 0 || processEndAsked.load()) return failCall(instance, "kelva_com_init_c", r, true);
    int32_t taken = receiveCount < sendCount ? receiveCount : sendCount;
    memcpy(receive, area.data(), static_cast<size_t>(taken) * sizeof(double));
    r = kelva_plus_verify_mappings_c();
    if (r != 0) return failCall(instance, "kelva_plus_verify_mappings_c", r, false);
    instance->state = kStepMode;
    if (peerTimeStep != instance->config.step) {
        fmuLog(instance, kFmuWarning, kErrorCategory, "The case on port %d steps by %.17g s, this FMU by %.17g s.",
               instance->port, peerTimeStep, instance->config.step);
        return kFmuWarning;
    }
    return kFmuOK;
}

FmuStatus fmuDoStep(FmuInstance* instance, double currentPoint, double stepSize) {
    if (instance->state != kStepMode) return outOfOrder(instance, "A step");
    double step = instance->config.step;
    if (!(fabs(stepSize - step) <= 1e-9 * step)) {
        fmuLog(instance, kFmuError, kErrorCategory,
               "A step of %.17g s was asked for; this FMU steps by its communication step of %.17g s only.", stepSize,
               step);
        return kFmuError;
    }
    int32_t inputCount = 0, outputCount = 0;
    double* inputs = sliceOf(instance, kFmuInput, &inputCount);
    double* outputs = sliceOf(instance, kFmuOutput, &outputCount);
    beginLibraryCall();
    int32_t r = kelva_com_write_c(&instance->port, inputs, &inputCount, &step);
    if (r != 1) return failCall(instance, "kelva_com_write_c", r, false);
    // The read's end time stays a step and a second past its time, so that
    // the end-of-run rule (zeros for a read at the end time) never replaces
    // the peer's real values: the last step's outputs are the peer's last.
    double time = currentPoint + stepSize;
    double endTime = time + step + 1.0;
    if (outputCount > 0) {
        r = kelva_com_read_c(&instance->port, outputs, &outputCount, &time, &endTime);
        if (r != outputCount || processEndAsked.load()) {
            if (r == 0)
                fmuLog(instance, kFmuError, kErrorCategory, "The case on port %d has ended: it closed the port.",
                       instance->port);
            if (r == -1)
                fmuLog(
                    instance, kFmuError, kErrorCategory,
                    "The receive of port %d failed; the cause is in threaderrors_<slot>.txt in the current directory.",
                    instance->port);
            return failCall(instance, "kelva_com_read_c", r, false);
        }
    }
    instance->time = time;
    return kFmuOK;
}

FmuStatus fmuTerminate(FmuInstance* instance) {
    if (instance->state != kStepMode && instance->state != kFailed) return outOfOrder(instance, "Terminating");
    tearDown(instance);
    instance->state = kTerminated;
    return kFmuOK;
}

FmuStatus fmuReset(FmuInstance* instance) {
    tearDown(instance);
    for (size_t i = 0; i < instance->values.size(); ++i) instance->values[i] = instance->config.variables[i].start;
    instance->port = instance->config.port;
    instance->programSource = instance->config.programSource;
    instance->time = 0.0;
    instance->state = kInstantiated;
    return kFmuOK;
}

static FmuStatus badReference(FmuInstance* instance, const char* what, uint32_t reference) {
    fmuLog(instance, kFmuError, kErrorCategory, "Value reference %u is not %s of this FMU.", reference, what);
    return kFmuError;
}

static const FmuVariable* variableAt(FmuInstance* instance, uint32_t reference) {
    if (reference < kFirstVariableReference) return nullptr;
    size_t i = reference - kFirstVariableReference;
    return i < instance->config.variables.size() ? &instance->config.variables[i] : nullptr;
}

FmuStatus fmuGetReal(FmuInstance* instance, const uint32_t references[], size_t n, double values[]) {
    for (size_t i = 0; i < n; ++i) {
        if (references[i] == kTimeReference) {
            values[i] = instance->time;
            continue;
        }
        if (variableAt(instance, references[i]) == nullptr)
            return badReference(instance, "a Real variable", references[i]);
        values[i] = instance->values[references[i] - kFirstVariableReference];
    }
    return kFmuOK;
}

FmuStatus fmuSetReal(FmuInstance* instance, const uint32_t references[], size_t n, const double values[]) {
    bool initializing = instance->state == kInstantiated || instance->state == kInitializationMode;
    for (size_t i = 0; i < n; ++i) {
        const FmuVariable* v = variableAt(instance, references[i]);
        if (v == nullptr) return badReference(instance, "a Real variable", references[i]);
        bool settable = (v->kind == kFmuInput && instance->state != kTerminated && instance->state != kFailed) ||
                        (v->kind == kFmuInitialSend && initializing);
        if (!settable) {
            fmuLog(instance, kFmuError, kErrorCategory, "%s cannot be set now: %s.", v->name.c_str(),
                   v->kind == kFmuInitialSend ? "initial values go out when initialization mode ends"
                   : v->kind == kFmuInput     ? "the instance has ended its coupling"
                                              : "the peer's values are outputs");
            return kFmuError;
        }
        instance->values[references[i] - kFirstVariableReference] = values[i];
    }
    return kFmuOK;
}

FmuStatus fmuGetInteger(FmuInstance* instance, const uint32_t references[], size_t n, int32_t values[]) {
    for (size_t i = 0; i < n; ++i) {
        if (references[i] == kPortReference) {
            values[i] = instance->port;
        } else if (references[i] == kProgramSourceReference) {
            values[i] = instance->programSource;
        } else {
            return badReference(instance, "an Integer variable", references[i]);
        }
    }
    return kFmuOK;
}

FmuStatus fmuSetInteger(FmuInstance* instance, const uint32_t references[], size_t n, const int32_t values[]) {
    bool initializing = instance->state == kInstantiated || instance->state == kInitializationMode;
    for (size_t i = 0; i < n; ++i) {
        if (references[i] != kPortReference && references[i] != kProgramSourceReference)
            return badReference(instance, "an Integer variable", references[i]);
        if (!initializing) {
            fmuLog(instance, kFmuError, kErrorCategory,
                   "%s cannot be set now: the coupling starts when initialization mode ends, and keeps its port.",
                   references[i] == kPortReference ? "port" : "programSource");
            return kFmuError;
        }
        (references[i] == kPortReference ? instance->port : instance->programSource) = values[i];
    }
    return kFmuOK;
}

FmuStatus fmuUnsupported(FmuInstance* instance, const char* functionName) {
    if (instance != nullptr)
        fmuLog(instance, kFmuError, kErrorCategory, "%s is not supported by this FMU.", functionName);
    return kFmuError;
}

FmuStatus fmuNoVariablesOfType(FmuInstance* instance, const char* functionName, size_t n) {
    if (n == 0) return kFmuOK;
    fmuLog(instance, kFmuError, kErrorCategory, "%s: this FMU has no variables of that type.", functionName);
    return kFmuError;
}
