// The coupling behind an exported FMU, the same for FMI 2.0 and 3.0: one
// instance per loaded binary, its variables, and the life cycle mapped to
// the library's calls. fmi2_functions.cpp and fmi3_functions.cpp turn the
// standard's functions into these.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fmi/fmu_config.h"

// The statuses, numbered as both versions number them.
enum FmuStatus : int32_t { kFmuOK = 0, kFmuWarning = 1, kFmuDiscard = 2, kFmuError = 3, kFmuFatal = 4 };

// The log categories of the FMU.
extern const char kLibraryCategory[];  // every line of the library, as it comes
extern const char kErrorCategory[];    // why an FMI call failed or was refused

// Where the instance's log lines go: the version's callback behind one
// function, with the importer's pointer.
struct FmuLogTarget {
    void (*emit)(const struct FmuInstance* instance, FmuStatus status, const char* category, const char* text);
    void* environment;  // the importer's pointer, handed back
    void* callback;     // the importer's logger (its type is the version's)
};

enum FmuState : int32_t { kInstantiated, kInitializationMode, kStepMode, kTerminated, kFailed };

struct FmuInstance {
    FmuConfig config;
    std::string instanceName;
    FmuLogTarget log;
    bool loggingOn;       // the importer's switch
    bool libraryLinesOn;  // kLibraryCategory enabled
    FmuState state;
    int32_t port;                // the parameter's value
    int32_t programSource;       // the parameter's value
    double time;                 // the current communication point
    std::vector<double> values;  // one per variable, in reference order
    bool couplingStarted;        // kelva_com_init_c was called and needs its teardown
};

// Makes the one instance of this binary: reads the configuration of
// resourceDir (a path, with or without its last separator), checks the
// token, loads the map. Null, with the reason logged, when it cannot or
// when an instance of this binary lives already.
FmuInstance* fmuInstantiate(const char* instanceName, const char* token, const char* resourceDir,
                            const FmuLogTarget& log, bool loggingOn);
// Tears the coupling down when it is up, then releases everything.
void fmuFree(FmuInstance* instance);

FmuStatus fmuSetDebugLogging(FmuInstance* instance, bool loggingOn, size_t nCategories, const char* const categories[]);
FmuStatus fmuEnterInitialization(FmuInstance* instance, double startTime);
FmuStatus fmuExitInitialization(FmuInstance* instance);
FmuStatus fmuDoStep(FmuInstance* instance, double currentPoint, double stepSize);
FmuStatus fmuTerminate(FmuInstance* instance);
FmuStatus fmuReset(FmuInstance* instance);

FmuStatus fmuGetReal(FmuInstance* instance, const uint32_t references[], size_t n, double values[]);
FmuStatus fmuSetReal(FmuInstance* instance, const uint32_t references[], size_t n, const double values[]);
FmuStatus fmuGetInteger(FmuInstance* instance, const uint32_t references[], size_t n, int32_t values[]);
FmuStatus fmuSetInteger(FmuInstance* instance, const uint32_t references[], size_t n, const int32_t values[]);

// A call the FMU does not support: logs "NAME is not supported by this FMU"
// and gives kFmuError. typeName names values it has none of: with n = 0
// the call is fine (nothing to do), else refused the same way.
FmuStatus fmuUnsupported(FmuInstance* instance, const char* functionName);
FmuStatus fmuNoVariablesOfType(FmuInstance* instance, const char* functionName, size_t n);

// One line of the instance's log, formatted (printf rules).
void fmuLog(const FmuInstance* instance, FmuStatus status, const char* category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
