/* The heat body (heat_body.h) as an FMI 3.0 co-simulation FMU, for the
 * tests of kelva-fmu run: the functions that a co-simulation importer calls,
 * with the variables of HeatBody.fmi3.xml.in (no event mode, no early
 * return). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fmi/fmi3_interface.h"
#include "heat_body.h"

/* Puts one HeatBody per instance behind the FMI 3.0 C functions. Instantiation accepts plain
   co-simulation only; after it the importer sets parameters, leaves initialization mode, which
   copies T0 into T and locks the parameters, and then alternates fmi3DoStep with setting T_other
   and reading T. All state hangs on the Instance pointer that serves as the handle. A step's
   outcome comes back in the status and the output arguments of fmi3DoStep, so an end made by the
   model needs no flag in the instance and no second query. */
#define HEAT_BODY_TOKEN "{6f1d1e52-kelva-heat-body-fmi3}"

struct Instance {
    struct HeatBody body;
    fmi3InstanceEnvironment environment;
    fmi3LogMessageCallback logMessage;
};

/* The FMI 3.0 callback takes a finished message, not a format, so text is handed over as it is and
   any numbers must be formatted by the caller. */
static void logLine(struct Instance* instance, fmi3Status status, const char* category, const char* text) {
    if (instance->logMessage != NULL) instance->logMessage(instance->environment, status, category, text);
}

const char* fmi3GetVersion(void) { return fmi3Version; }

fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken,
                                         fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                         fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
                                         const fmi3ValueReference requiredIntermediateVariables[],
                                         size_t nRequiredIntermediateVariables,
                                         fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback intermediateUpdate) {
    (void)instanceName;
    (void)resourcePath;
    (void)visible;
    (void)loggingOn;
    (void)requiredIntermediateVariables;
    (void)nRequiredIntermediateVariables;
    (void)intermediateUpdate;
    /* The null test guards strcmp. Event mode and early return are refused here because fmi3DoStep
       has no handling for them and always reports both as false. */
    if (instantiationToken == NULL || strcmp(instantiationToken, HEAT_BODY_TOKEN) != 0 || eventModeUsed ||
        earlyReturnAllowed) {
        if (logMessage != NULL)
            logMessage(instanceEnvironment, fmi3Error, "logStatusError",
                       "heat body: wrong token, or event mode or early return asked for");
        return NULL;
    }
    /* The zeroed block holds the whole instance, with no further allocations, so a single free in
       fmi3FreeInstance releases it. */
    struct Instance* instance = (struct Instance*)calloc(1, sizeof *instance);
    if (instance == NULL) return NULL;
    /* The environment is never looked into here, only handed back to the importer with each
       message. */
    instance->environment = instanceEnvironment;
    instance->logMessage = logMessage;
    heatBodyStart(&instance->body);
    return instance;
}

/* Refuses every request, whatever the token, and sends no message; the null instance is the only
   answer. */
fmi3Instance fmi3InstantiateModelExchange(fmi3String instanceName, fmi3String instantiationToken,
                                          fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                          fmi3InstanceEnvironment instanceEnvironment,
                                          fmi3LogMessageCallback logMessage) {
    (void)instanceName;
    (void)instantiationToken;
    (void)resourcePath;
    (void)visible;
    (void)loggingOn;
    (void)instanceEnvironment;
    (void)logMessage;
    return NULL;
}

/* A null instance is accepted, since free ignores it. */
void fmi3FreeInstance(fmi3Instance instance) { free(instance); }

fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance,
                                       fmi3Float64 startTime, fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
    (void)instance;
    (void)toleranceDefined;
    (void)tolerance;
    (void)startTime;
    (void)stopTimeDefined;
    (void)stopTime;
    return fmi3OK;
}

fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
    /* From here on only T_other can be set. The copy also means that a T0 written during
       initialization shows in T only after this call. */
    heatBodyInitialized(&((struct Instance*)instance)->body);
    return fmi3OK;
}

fmi3Status fmi3Terminate(fmi3Instance instance) {
    (void)instance;
    return fmi3OK;
}

fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          fmi3Float64 values[], size_t nValues) {
    struct Instance* self = (struct Instance*)instance;
    /* Each variable here is a scalar, so there must be exactly one value per reference; a mismatch
       is refused before either array is touched. */
    if (nValues != nValueReferences) return fmi3Error;
    for (size_t i = 0; i < nValueReferences; ++i) {
        /* References 0 to 4 are the Float64 variables. Number 5, the step count, has a slot in the
           array too but is served by fmi3GetInt32 alone. */
        if (valueReferences[i] >= kRefSteps) {
            logLine(self, fmi3Error, "logStatusError", "heat body: no Float64 variable of that reference");
            return fmi3Error;
        }
        values[i] = self->body.values[valueReferences[i]];
    }
    return fmi3OK;
}

fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          const fmi3Float64 values[], size_t nValues) {
    struct Instance* self = (struct Instance*)instance;
    if (nValues != nValueReferences) return fmi3Error;
    for (size_t i = 0; i < nValueReferences; ++i) {
        /* The reference is checked again for each element, and values before a refused one stay
           written: with {1, 0} T_other is changed and T is then refused. */
        if (valueReferences[i] >= kRefSteps || !heatBodyWritable(&self->body, valueReferences[i])) {
            logLine(self, fmi3Error, "logStatusError", "heat body: that variable cannot be set now");
            return fmi3Error;
        }
        self->body.values[valueReferences[i]] = values[i];
    }
    return fmi3OK;
}

fmi3Status fmi3GetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        fmi3Int32 values[], size_t nValues) {
    struct Instance* self = (struct Instance*)instance;
    if (nValues != nValueReferences) return fmi3Error;
    for (size_t i = 0; i < nValueReferences; ++i) {
        /* The count is the only Int32 variable; asking for it twice simply gives the same number
           twice. */
        if (valueReferences[i] != kRefSteps) return fmi3Error;
        values[i] = self->body.steps;
    }
    return fmi3OK;
}

/* The four outputs are filled before anything can return, so they are defined on each path. From
   time 2.0 with a step of 0.5, lastSuccessfulTime is 2.5 after success and stays 2.0 when the step
   ends the simulation or fails. */
fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
                      fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
    struct Instance* self = (struct Instance*)instance;
    (void)noSetFMUStatePriorToCurrentPoint;
    *eventHandlingNeeded = fmi3False;
    *terminateSimulation = fmi3False;
    *earlyReturn = fmi3False;
    *lastSuccessfulTime = currentCommunicationPoint;
    /* Tested before the step, so an end wins over a failure built for the same step number. The
       status is still fmi3OK: the importer has to look at terminateSimulation to notice that T was
       not advanced. */
    if (heatBodyEndsNow(&self->body)) {
        logLine(self, fmi3OK, "logEvents", "heat body: the simulation ends here, as the FMU was built to");
        *terminateSimulation = fmi3True;
        return fmi3OK;
    }
    if (!heatBodyStep(&self->body, communicationStepSize)) {
        char line[128];
        /* A failed step is not counted, hence the + 1: built to fail at step 3, steps is 2 here
           and the message says 3. Calling again would fail at the same step. */
        snprintf(line, sizeof line, "heat body: step %d fails, as the FMU was built to", (int)self->body.steps + 1);
        logLine(self, fmi3Error, "logStatusError", line);
        return fmi3Error;
    }
    *lastSuccessfulTime = currentCommunicationPoint + communicationStepSize;
    return fmi3OK;
}
