// The FMI 2.0 co-simulation functions of an exported FMU: each checks its
// arguments as the standard has them and calls the coupling behind the FMU
// (fmu_coupling.h). The binary exports these names and nothing else.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fmi/fmi2_interface.h"
#include "fmi/fmu_coupling.h"

static void emitFmi2(const FmuInstance* instance, FmuStatus status, const char* category, const char* text) {
    fmi2CallbackLogger logger = reinterpret_cast<fmi2CallbackLogger>(instance->log.callback);
    // The text is passed as an argument, never as the format: a library
    // line may hold a '%'.
    if (logger != nullptr)
        logger(instance->log.environment, instance->instanceName.c_str(), static_cast<fmi2Status>(status), category,
               "%s", text);
}

static FmuInstance* instanceOf(fmi2Component c) { return static_cast<FmuInstance*>(c); }
static fmi2Status statusOf(FmuStatus s) { return static_cast<fmi2Status>(s); }

// A file: URI as the importer gives it ("file:///dir", "file:/dir",
// "file://localhost/dir", percent escapes), made a path. "/C:/dir" loses
// its first slash, so that a Windows drive path comes out whole.
static std::string pathOfUri(const char* uri) {
    std::string text = uri;
    if (text.compare(0, 5, "file:") == 0) {
        text.erase(0, 5);
        if (text.compare(0, 11, "//localhost") == 0)
            text.erase(0, 11);
        else if (text.compare(0, 2, "//") == 0)
            text.erase(0, 2);
    }
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            path += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            path += text[i];
        }
    }
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
    return path;
}

extern "C" {

const char* fmi2GetTypesPlatform(void) { return fmi2TypesPlatform; }
const char* fmi2GetVersion(void) { return fmi2Version; }

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions,
                              fmi2Boolean visible, fmi2Boolean loggingOn) {
    (void)visible;
    FmuLogTarget log = {emitFmi2, nullptr, nullptr};
    if (functions != nullptr) {
        log.environment = functions->componentEnvironment;
        log.callback = reinterpret_cast<void*>(functions->logger);
    }
    if (fmuType != fmi2CoSimulation) {
        FmuInstance probe;
        probe.instanceName = instanceName != nullptr ? instanceName : "";
        probe.log = log;
        probe.loggingOn = true;
        fmuLog(&probe, kFmuError, kErrorCategory, "This FMU is for co-simulation only.");
        return nullptr;
    }
    std::string resources = fmuResourceLocation != nullptr ? pathOfUri(fmuResourceLocation) : "";
    return fmuInstantiate(instanceName, fmuGUID, resources.c_str(), log, loggingOn != fmi2False);
}

void fmi2FreeInstance(fmi2Component c) { fmuFree(instanceOf(c)); }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                               const fmi2String categories[]) {
    return statusOf(fmuSetDebugLogging(instanceOf(c), loggingOn != fmi2False, nCategories, categories));
}

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real startTime,
                               fmi2Boolean stopTimeDefined, fmi2Real stopTime) {
    (void)toleranceDefined;
    (void)tolerance;
    (void)stopTimeDefined;
    (void)stopTime;
    FmuInstance* instance = instanceOf(c);
    if (instance->state != kInstantiated)
        return statusOf(fmuUnsupported(instance, "fmi2SetupExperiment after instantiation"));
    instance->time = startTime;
    return fmi2OK;
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
    FmuInstance* instance = instanceOf(c);
    return statusOf(fmuEnterInitialization(instance, instance->time));
}
fmi2Status fmi2ExitInitializationMode(fmi2Component c) { return statusOf(fmuExitInitialization(instanceOf(c))); }
fmi2Status fmi2Terminate(fmi2Component c) { return statusOf(fmuTerminate(instanceOf(c))); }
fmi2Status fmi2Reset(fmi2Component c) { return statusOf(fmuReset(instanceOf(c))); }

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
    return statusOf(fmuGetReal(instanceOf(c), vr, nvr, value));
}
fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
    return statusOf(fmuSetReal(instanceOf(c), vr, nvr, value));
}
fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]) {
    return statusOf(fmuGetInteger(instanceOf(c), vr, nvr, value));
}
fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer value[]) {
    return statusOf(fmuSetInteger(instanceOf(c), vr, nvr, value));
}
fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[]) {
    (void)vr;
    (void)value;
    return statusOf(fmuNoVariablesOfType(instanceOf(c), "fmi2GetBoolean", nvr));
}
fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean value[]) {
    (void)vr;
    (void)value;
    return statusOf(fmuNoVariablesOfType(instanceOf(c), "fmi2SetBoolean", nvr));
}
fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[]) {
    (void)vr;
    (void)value;
    return statusOf(fmuNoVariablesOfType(instanceOf(c), "fmi2GetString", nvr));
}
fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String value[]) {
    (void)vr;
    (void)value;
    return statusOf(fmuNoVariablesOfType(instanceOf(c), "fmi2SetString", nvr));
}

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* FMUstate) {
    (void)FMUstate;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2GetFMUstate"));
}
fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate FMUstate) {
    (void)FMUstate;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2SetFMUstate"));
}
fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* FMUstate) {
    (void)FMUstate;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2FreeFMUstate"));
}
fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate, size_t* size) {
    (void)FMUstate;
    (void)size;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2SerializedFMUstateSize"));
}
fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[], size_t size) {
    (void)FMUstate;
    (void)serializedState;
    (void)size;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2SerializeFMUstate"));
}
fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                   fmi2FMUstate* FMUstate) {
    (void)serializedState;
    (void)size;
    (void)FMUstate;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2DeSerializeFMUstate"));
}
fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,
                                        const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[],
                                        fmi2Real dvUnknown[]) {
    (void)vUnknown_ref;
    (void)nUnknown;
    (void)vKnown_ref;
    (void)nKnown;
    (void)dvKnown;
    (void)dvUnknown;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2GetDirectionalDerivative"));
}

fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                       const fmi2Integer order[], const fmi2Real value[]) {
    (void)vr;
    (void)nvr;
    (void)order;
    (void)value;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2SetRealInputDerivatives"));
}
fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                        const fmi2Integer order[], fmi2Real value[]) {
    (void)vr;
    (void)nvr;
    (void)order;
    (void)value;
    return statusOf(fmuUnsupported(instanceOf(c), "fmi2GetRealOutputDerivatives"));
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean noSetFMUStatePriorToCurrentPoint) {
    (void)noSetFMUStatePriorToCurrentPoint;
    return statusOf(fmuDoStep(instanceOf(c), currentCommunicationPoint, communicationStepSize));
}
fmi2Status fmi2CancelStep(fmi2Component c) { return statusOf(fmuUnsupported(instanceOf(c), "fmi2CancelStep")); }

// Steps never run asynchronously: there is no pending status to tell.
fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status* value) {
    (void)c;
    (void)s;
    (void)value;
    return fmi2Discard;
}
fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value) {
    if (s != fmi2LastSuccessfulTime) return fmi2Discard;
    *value = instanceOf(c)->time;
    return fmi2OK;
}
fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind s, fmi2Integer* value) {
    (void)c;
    (void)s;
    (void)value;
    return fmi2Discard;
}
fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value) {
    (void)c;
    if (s != fmi2Terminated) return fmi2Discard;
    *value = fmi2False;
    return fmi2OK;
}
fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind s, fmi2String* value) {
    (void)c;
    (void)s;
    (void)value;
    return fmi2Discard;
}

}  // extern "C"

// Each definition has the type the declarations give it: a mismatch is a
// compile error here, not a crash in an importer.
[[maybe_unused]] static const fmi2GetTypesPlatformFunction checkGetTypesPlatform = fmi2GetTypesPlatform;
[[maybe_unused]] static const fmi2GetVersionFunction checkGetVersion = fmi2GetVersion;
[[maybe_unused]] static const fmi2InstantiateFunction checkInstantiate = fmi2Instantiate;
[[maybe_unused]] static const fmi2FreeInstanceFunction checkFreeInstance = fmi2FreeInstance;
[[maybe_unused]] static const fmi2SetDebugLoggingFunction checkSetDebugLogging = fmi2SetDebugLogging;
[[maybe_unused]] static const fmi2SetupExperimentFunction checkSetupExperiment = fmi2SetupExperiment;
[[maybe_unused]] static const fmi2EnterInitializationModeFunction checkEnterInit = fmi2EnterInitializationMode;
[[maybe_unused]] static const fmi2ExitInitializationModeFunction checkExitInit = fmi2ExitInitializationMode;
[[maybe_unused]] static const fmi2TerminateFunction checkTerminate = fmi2Terminate;
[[maybe_unused]] static const fmi2ResetFunction checkReset = fmi2Reset;
[[maybe_unused]] static const fmi2GetRealFunction checkGetReal = fmi2GetReal;
[[maybe_unused]] static const fmi2SetRealFunction checkSetReal = fmi2SetReal;
[[maybe_unused]] static const fmi2GetIntegerFunction checkGetInteger = fmi2GetInteger;
[[maybe_unused]] static const fmi2SetIntegerFunction checkSetInteger = fmi2SetInteger;
[[maybe_unused]] static const fmi2GetBooleanFunction checkGetBoolean = fmi2GetBoolean;
[[maybe_unused]] static const fmi2SetBooleanFunction checkSetBoolean = fmi2SetBoolean;
[[maybe_unused]] static const fmi2GetStringFunction checkGetString = fmi2GetString;
[[maybe_unused]] static const fmi2SetStringFunction checkSetString = fmi2SetString;
[[maybe_unused]] static const fmi2GetFMUstateFunction checkGetFMUstate = fmi2GetFMUstate;
[[maybe_unused]] static const fmi2SetFMUstateFunction checkSetFMUstate = fmi2SetFMUstate;
[[maybe_unused]] static const fmi2FreeFMUstateFunction checkFreeFMUstate = fmi2FreeFMUstate;
[[maybe_unused]] static const fmi2SerializedFMUstateSizeFunction checkStateSize = fmi2SerializedFMUstateSize;
[[maybe_unused]] static const fmi2SerializeFMUstateFunction checkSerialize = fmi2SerializeFMUstate;
[[maybe_unused]] static const fmi2DeSerializeFMUstateFunction checkDeSerialize = fmi2DeSerializeFMUstate;
[[maybe_unused]] static const fmi2GetDirectionalDerivativeFunction checkDerivative = fmi2GetDirectionalDerivative;
[[maybe_unused]] static const fmi2SetRealInputDerivativesFunction checkInputDerivatives = fmi2SetRealInputDerivatives;
[[maybe_unused]] static const fmi2GetRealOutputDerivativesFunction checkOutputDerivatives =
    fmi2GetRealOutputDerivatives;
[[maybe_unused]] static const fmi2DoStepFunction checkDoStep = fmi2DoStep;
[[maybe_unused]] static const fmi2CancelStepFunction checkCancelStep = fmi2CancelStep;
[[maybe_unused]] static const fmi2GetStatusFunction checkGetStatus = fmi2GetStatus;
[[maybe_unused]] static const fmi2GetRealStatusFunction checkGetRealStatus = fmi2GetRealStatus;
[[maybe_unused]] static const fmi2GetIntegerStatusFunction checkGetIntegerStatus = fmi2GetIntegerStatus;
[[maybe_unused]] static const fmi2GetBooleanStatusFunction checkGetBooleanStatus = fmi2GetBooleanStatus;
[[maybe_unused]] static const fmi2GetStringStatusFunction checkGetStringStatus = fmi2GetStringStatus;
