// One co-simulation instance of a loaded FMU binary, FMI 2.0 or 3.0, behind
// the few calls that kelva-fmu run makes: the functions looked up by name,
// the FMU's log lines printed as they come, and one status scale for both
// versions (their first five statuses have the same values).
#pragma once

#include <stdint.h>

#include <string>

#include "fmi/fmi2_interface.h"
#include "fmi/fmi3_interface.h"
#include "platform/platform.h"
#include "tools/fmu_import/model_description.h"

enum FmuStatus { kFmuOK = 0, kFmuWarning = 1, kFmuDiscard = 2, kFmuError = 3, kFmuFatal = 4, kFmuPending = 5 };

struct Fmi2Functions {
    fmi2InstantiateFunction instantiate;
    fmi2FreeInstanceFunction freeInstance;
    fmi2SetupExperimentFunction setupExperiment;
    fmi2EnterInitializationModeFunction enterInitializationMode;
    fmi2ExitInitializationModeFunction exitInitializationMode;
    fmi2TerminateFunction terminate;
    fmi2GetRealFunction getReal;
    fmi2SetRealFunction setReal;
    fmi2DoStepFunction doStep;
    fmi2GetBooleanStatusFunction getBooleanStatus;  // optional: asked after fmi2Discard
};

struct Fmi3Functions {
    fmi3InstantiateCoSimulationFunction instantiateCoSimulation;
    fmi3FreeInstanceFunction freeInstance;
    fmi3EnterInitializationModeFunction enterInitializationMode;
    fmi3ExitInitializationModeFunction exitInitializationMode;
    fmi3TerminateFunction terminate;
    fmi3GetFloat64Function getFloat64;
    fmi3SetFloat64Function setFloat64;
    fmi3DoStepFunction doStep;
};

struct FmuInstance {
    int32_t fmiMajor = 0;         // 2 or 3
    std::string modelIdentifier;  // names the instance in its log lines
    LoadedCode code = nullptr;    // the binary, while loaded
    void* component = nullptr;    // fmi2Component or fmi3Instance, while instantiated
    Fmi2Functions fmi2 = {};
    Fmi3Functions fmi3 = {};
    bool fatal = false;                          // a call returned Fatal: no further call may be made
    bool failed = false;                         // a call returned Error or Fatal: only the instance's release is left
    int32_t logLines = 0;                        // lines the FMU has logged so far
    fmi2CallbackFunctions* callbacks = nullptr;  // FMI 2.0: kept for the instance's life
};

// Loads the binary and looks up every function that the run calls. False
// when the binary cannot be loaded or lacks one (problem names them all).
bool fmuLoad(const ModelDescription& description, const std::string& binaryPath, FmuInstance* fmu,
             std::string* problem);

// Instantiates for co-simulation with the unpacked folder's resources/.
// False when the FMU gives no instance.
bool fmuInstantiate(FmuInstance* fmu, const ModelDescription& description, const std::string& unpackedFolder,
                    bool loggingOn);

// The calls of the run, each returning the FMU's status. The start time is
// 0 and the stop time is announced.
int32_t fmuEnterInitialization(FmuInstance* fmu, double stopTime);
int32_t fmuExitInitialization(FmuInstance* fmu);
int32_t fmuSetReals(FmuInstance* fmu, const uint32_t* references, const double* values, size_t count);
int32_t fmuGetReals(FmuInstance* fmu, const uint32_t* references, double* values, size_t count);
// *endRequested: the FMU asked to end the simulation (FMI 3.0
// terminateSimulation, FMI 2.0 fmi2Terminated after fmi2Discard).
int32_t fmuDoStep(FmuInstance* fmu, double time, double step, bool* endRequested);
int32_t fmuTerminate(FmuInstance* fmu);

// Frees the instance (not after Fatal, when no call is allowed) and unloads
// the binary.
void fmuRelease(FmuInstance* fmu);

// "fmi2Error", "fmi3OK", ...
std::string fmuStatusName(const FmuInstance& fmu, int32_t status);
// "fmi2DoStep", "fmi3DoStep", ... for a function named without its prefix.
std::string fmuFunctionName(const FmuInstance& fmu, const char* function);
// Whether a status lets the run go on.
bool fmuStatusOk(int32_t status);
