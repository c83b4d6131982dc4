/* The heat body (heat_body.h) as an FMI 2.0 co-simulation FMU, for the
 * tests of kelva-fmu run: the functions that a co-simulation importer calls,
 * with the variables of HeatBody.fmi2.xml.in. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "fmi/fmi2_interface.h"
#include "heat_body.h"

/* Puts one HeatBody per instance behind the FMI 2.0 C functions. fmi2Instantiate checks the
   request and allocates the instance, the setters change the input and the parameters,
   fmi2ExitInitializationMode copies T0 into T and locks the parameters, and fmi2DoStep then
   advances the T and step count that the getters read. The component handle is the Instance
   pointer itself, and no state lives outside it. An end made by the model takes two calls:
   fmi2DoStep returns fmi2Discard, then fmi2GetBooleanStatus tells the importer why. */
#define HEAT_BODY_GUID "{6f1d1e52-kelva-heat-body-fmi2}"

struct Instance {
    struct HeatBody body;
    int ended; /* the model has ended the simulation: fmi2Terminated */
    fmi2CallbackFunctions callbacks;
    char name[128];
};

/* The text is passed as the argument of a "%s" format because the FMI 2.0 logger is variadic like
   printf; a percent sign in it would otherwise be read as a conversion. */
static void logLine(struct Instance* instance, fmi2Status status, const char* category, const char* text) {
    if (instance->callbacks.logger != NULL)
        instance->callbacks.logger(instance->callbacks.componentEnvironment, instance->name, status, category, "%s",
                                   text);
}

const char* fmi2GetTypesPlatform(void) { return fmi2TypesPlatform; }
const char* fmi2GetVersion(void) { return fmi2Version; }

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions,
                              fmi2Boolean visible, fmi2Boolean loggingOn) {
    (void)fmuResourceLocation;
    (void)visible;
    (void)loggingOn;
    /* This test comes first because the next refusal already reads functions->logger. */
    if (functions == NULL || fmuType != fmi2CoSimulation) return NULL;
    if (fmuGUID == NULL || strcmp(fmuGUID, HEAT_BODY_GUID) != 0) {
        /* No instance exists yet, so logLine cannot be used; the message goes straight through the
           importer's own struct and name. */
        if (functions->logger != NULL)
            functions->logger(functions->componentEnvironment, instanceName, fmi2Error, "logStatusError",
                              "heat body: the GUID %s is not this FMU's", fmuGUID != NULL ? fmuGUID : "(none)");
        return NULL;
    }
    struct Instance* instance = (struct Instance*)calloc(1, sizeof *instance);
    if (instance == NULL) return NULL;
    /* The FMI 2.0 standard declares the members of this struct const, so assigning it would not
       compile; its bytes are copied instead. */
    memcpy((void*)&instance->callbacks, functions, sizeof *functions);
    /* calloc zeroed all 128 bytes and at most 127 are copied, so the name stays terminated; a
       longer one is cut. */
    strncpy(instance->name, instanceName != NULL ? instanceName : "", sizeof instance->name - 1);
    heatBodyStart(&instance->body);
    return instance;
}

void fmi2FreeInstance(fmi2Component c) { free(c); }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                               const fmi2String categories[]) {
    (void)c;
    (void)loggingOn;
    (void)nCategories;
    (void)categories;
    return fmi2OK;
}

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real startTime,
                               fmi2Boolean stopTimeDefined, fmi2Real stopTime) {
    (void)c;
    (void)toleranceDefined;
    (void)tolerance;
    (void)startTime;
    (void)stopTimeDefined;
    (void)stopTime;
    return fmi2OK;
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
    (void)c;
    return fmi2OK;
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c) {
    /* If T0 was set to 350, T still reads 373.15 before this call and 350 after it. */
    heatBodyInitialized(&((struct Instance*)c)->body);
    return fmi2OK;
}

fmi2Status fmi2Terminate(fmi2Component c) {
    (void)c;
    return fmi2OK;
}

fmi2Status fmi2Reset(fmi2Component c) {
    /* This also clears the initialized flag, so C, G and T0 can be written again. */
    heatBodyStart(&((struct Instance*)c)->body);
    return fmi2OK;
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
    struct Instance* instance = (struct Instance*)c;
    for (size_t i = 0; i < nvr; ++i) {
        if (vr[i] >= kRefSteps) {
            logLine(instance, fmi2Error, "logStatusError", "heat body: no Real variable of that reference");
            return fmi2Error;
        }
        value[i] = instance->body.values[vr[i]];
    }
    return fmi2OK;
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
    struct Instance* instance = (struct Instance*)c;
    for (size_t i = 0; i < nvr; ++i) {
        /* The range test must precede the array write. Values are stored one by one: for
           references {2, 0} C is already changed when T is refused. */
        if (vr[i] >= kRefSteps || !heatBodyWritable(&instance->body, vr[i])) {
            logLine(instance, fmi2Error, "logStatusError", "heat body: that variable cannot be set now");
            return fmi2Error;
        }
        instance->body.values[vr[i]] = value[i];
    }
    return fmi2OK;
}

fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]) {
    struct Instance* instance = (struct Instance*)c;
    for (size_t i = 0; i < nvr; ++i) {
        if (vr[i] != kRefSteps) return fmi2Error;
        value[i] = instance->body.steps;
    }
    return fmi2OK;
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean noSetFMUStatePriorToCurrentPoint) {
    struct Instance* instance = (struct Instance*)c;
    (void)currentCommunicationPoint;
    (void)noSetFMUStatePriorToCurrentPoint;
    /* Asked before the step so that T and the count stay put: built to end at step 3, the third
       call returns here with steps still 2. */
    if (heatBodyEndsNow(&instance->body)) {
        logLine(instance, fmi2OK, "logStatusDiscard", "heat body: the simulation ends here, as the FMU was built to");
        instance->ended = 1;
        return fmi2Discard;
    }
    /* With the start values and a step of 1 s, the heat is 10 * (293.15 - 373.15) = -800 J, and T
       falls by 800 / 385, about 2.08 K. */
    if (!heatBodyStep(&instance->body, communicationStepSize)) {
        if (instance->callbacks.logger != NULL)
            instance->callbacks.logger(instance->callbacks.componentEnvironment, instance->name, fmi2Error,
                                       "logStatusError", "heat body: step %d fails, as the FMU was built to",
                                       (int)instance->body.steps + 1);
        return fmi2Error;
    }
    return fmi2OK;
}

fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value) {
    if (s != fmi2Terminated) return fmi2Discard;
    *value = ((struct Instance*)c)->ended ? fmi2True : fmi2False;
    return fmi2OK;
}
