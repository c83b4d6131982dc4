// The FMI 3.0 co-simulation functions of an exported FMU: each checks its
// arguments as the standard has them and calls the coupling behind the FMU
// (fmu_coupling.h). No event mode, no early return, no intermediate
// update. The binary exports these names and nothing else.
#include <string>

#include "fmi/fmi3_interface.h"
#include "fmi/fmu_coupling.h"

// Carries FMI 3.0 calls to the coupling, which works in its own types, and carries its statuses
// and messages back. A successful fmi3InstantiateCoSimulation gives the importer a handle; later
// calls turn it back into an FmuInstance, pass it on and convert the status they get. Messages
// travel the other way: emitFmi3 sits in the log target next to the importer's callback, restores
// that callback's type and calls it, or drops the message if there is none. The running state is
// in the instance, so the handle is needed until fmi3FreeInstance ends it. Functions the FMU does
// not provide are still defined, mostly by macros, and are handed to the coupling to be refused.
static void emitFmi3(const FmuInstance* instance, FmuStatus status, const char* category, const char* text) {
    fmi3LogMessageCallback logMessage = reinterpret_cast<fmi3LogMessageCallback>(instance->log.callback);
    if (logMessage != nullptr) logMessage(instance->log.environment, static_cast<fmi3Status>(status), category, text);
}

// An unchecked cast: the handle must be one that fmi3InstantiateCoSimulation returned and that has
// not been freed. A null handle stays null and is passed on as such.
static FmuInstance* instanceOf(fmi3Instance c) { return static_cast<FmuInstance*>(c); }
// Converts by number, without a table, so the values of FmuStatus have to match those of
// fmi3Status. A status added on one side alone would reach the importer with a wrong meaning or
// none.
static fmi3Status statusOf(FmuStatus s) { return static_cast<fmi3Status>(s); }

// A refusal before any instance exists, told to the importer's logger.
static void logRefusal(fmi3String instanceName, fmi3InstanceEnvironment environment, fmi3LogMessageCallback logMessage,
                       const char* text) {
    // fmuLog works on an instance, so a temporary one is filled with just what logging needs. It
    // ends with this function, and the importer gets no handle to it.
    FmuInstance probe;
    // The name may be null here, as the refusing callers pass it on unchecked. An empty string
    // replaces it, so no null pointer is assigned.
    probe.instanceName = instanceName != nullptr ? instanceName : "";
    // The callback is stored as an untyped pointer, so it has to be paired with emitFmi3, which
    // casts it back to the same function type. Another emitter would call it with the wrong
    // signature.
    probe.log = {emitFmi3, environment, reinterpret_cast<void*>(logMessage)};
    // The importer's own loggingOn is not a parameter here, so a refusal is logged in the same way
    // whether or not debug logging was asked for.
    probe.loggingOn = true;
    // The text goes in as an argument and not as the format, so a percent sign in it would be
    // printed and not interpreted.
    fmuLog(&probe, kFmuError, kErrorCategory, "%s", text);
}

extern "C" {

// Needs no instance and can be called before any is made. The returned text is a constant that the
// caller must not free.
const char* fmi3GetVersion(void) { return fmi3Version; }

// Refuses whatever the arguments are. It is defined all the same because importers look the
// functions up by name, and this way they get a logged reason and not a missing symbol.
fmi3Instance fmi3InstantiateModelExchange(fmi3String instanceName, fmi3String instantiationToken,
                                          fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                          fmi3InstanceEnvironment instanceEnvironment,
                                          fmi3LogMessageCallback logMessage) {
    (void)instantiationToken;
    (void)resourcePath;
    (void)visible;
    (void)loggingOn;
    // The logger is the one way to give the reason, since the function returns a handle and no
    // status.
    logRefusal(instanceName, instanceEnvironment, logMessage, "This FMU is for co-simulation only.");
    return nullptr;
}

// Refuses what the FMU cannot do, then bundles the logger and its environment into a log target
// and leaves the rest to fmuInstantiate. The token and the resource path go on as they came,
// without a check here; visible has no effect.
fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken,
                                         fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                         fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
                                         const fmi3ValueReference requiredIntermediateVariables[],
                                         size_t nRequiredIntermediateVariables,
                                         fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback intermediateUpdate) {
    (void)visible;
    (void)earlyReturnAllowed;  // allowed, never used: a step does not return early
    (void)requiredIntermediateVariables;
    (void)intermediateUpdate;
    // These two are demands that a step could not meet, so they fail at once and not in the middle
    // of a simulation. The count decides, not the array pointer: a count of 2 is refused, while a
    // count of 0 passes even with a non-null array. earlyReturnAllowed is merely a permission and
    // needs no refusal.
    if (eventModeUsed || nRequiredIntermediateVariables > 0) {
        logRefusal(instanceName, instanceEnvironment, logMessage,
                   "This FMU has no event mode and no intermediate variables.");
        // No instance has been made at this point, so the importer has nothing to free.
        return nullptr;
    }
    // The same triple as in logRefusal, this time for a real instance, whose messages then reach
    // the importer through emitFmi3.
    FmuLogTarget log = {emitFmi3, instanceEnvironment, reinterpret_cast<void*>(logMessage)};
    // The result becomes the importer's opaque handle. instanceOf casts it back in later calls, so
    // both ends have to agree on the pointer type.
    return fmuInstantiate(instanceName, instantiationToken, resourcePath, log, loggingOn);
}

// Differs from the model exchange refusal only in its parameters. The clock and preemption
// callbacks are dropped and never called.
fmi3Instance fmi3InstantiateScheduledExecution(fmi3String instanceName, fmi3String instantiationToken,
                                               fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                               fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3LogMessageCallback logMessage, fmi3ClockUpdateCallback clockUpdate,
                                               fmi3LockPreemptionCallback lockPreemption,
                                               fmi3UnlockPreemptionCallback unlockPreemption) {
    (void)instantiationToken;
    (void)resourcePath;
    (void)visible;
    (void)loggingOn;
    (void)clockUpdate;
    (void)lockPreemption;
    (void)unlockPreemption;
    logRefusal(instanceName, instanceEnvironment, logMessage, "This FMU is for co-simulation only.");
    return nullptr;
}

// Ends the life of the handle: no function here may be given it afterwards. There is no status, so
// a failure could not be returned to the caller.
void fmi3FreeInstance(fmi3Instance instance) { fmuFree(instanceOf(instance)); }

// The categories and their count are passed on together and unchecked, so nCategories must not
// exceed the length of the array.
fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                               const fmi3String categories[]) {
    return statusOf(fmuSetDebugLogging(instanceOf(instance), loggingOn, nCategories, categories));
}

// FMI 3.0 puts into this call what FMI 2.0 splits between setting up the experiment and entering
// initialization. Only the start time goes further: with start 0 and a defined stop of 10, the
// coupling learns of the 0 but not of the 10, nor of the tolerance.
fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance,
                                       fmi3Float64 startTime, fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
    (void)toleranceDefined;
    (void)tolerance;
    (void)stopTimeDefined;
    (void)stopTime;
    return statusOf(fmuEnterInitialization(instanceOf(instance), startTime));
}
// Closes the phase opened by fmi3EnterInitializationMode. As event mode is refused at
// instantiation, the importer goes on to stepping from here.
fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
    return statusOf(fmuExitInitialization(instanceOf(instance)));
}
// An importer that keeps to the standard does not get here, since asking for event mode already
// made the instantiation fail. The name is passed on to say which call was refused.
fmi3Status fmi3EnterEventMode(fmi3Instance instance) {
    return statusOf(fmuUnsupported(instanceOf(instance), "fmi3EnterEventMode"));
}
// Ends the simulation but not the instance: the handle still has to go to fmi3FreeInstance.
fmi3Status fmi3Terminate(fmi3Instance instance) { return statusOf(fmuTerminate(instanceOf(instance))); }
// The importer keeps its handle across a reset, as nothing is returned to replace it.
fmi3Status fmi3Reset(fmi3Instance instance) { return statusOf(fmuReset(instanceOf(instance))); }

// Scalars only: one value per reference.
static bool scalarsOnly(fmi3Instance instance, size_t nValueReferences, size_t nValues) {
    // FMI 3.0 has separate counts because one reference may stand for a whole array. Here they
    // must be equal: 2 references with 5 values are refused, while 0 and 0 pass.
    if (nValueReferences == nValues) return true;
    // The casts make the arguments fit %lu. On 64-bit Windows size_t is wider than unsigned long,
    // and a mismatch in a variable argument list is undefined behaviour.
    fmuLog(instanceOf(instance), kFmuError, kErrorCategory,
           "%lu values for %lu value references: every variable of this FMU is a scalar.",
           static_cast<unsigned long>(nValues), static_cast<unsigned long>(nValueReferences));
    // The message has been logged by now, so callers just return fmi3Error and add none of their
    // own.
    return false;
}

// The coupling takes one count for both arrays, which is sound only once scalarsOnly has found the
// two equal. The arrays are passed without conversion, so the results land directly in the
// importer's memory.
fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          fmi3Float64 values[], size_t nValues) {
    // Returns before the coupling is called, so a wrong count leaves the importer's values array
    // unwritten.
    if (!scalarsOnly(instance, nValueReferences, nValues)) return fmi3Error;
    return statusOf(fmuGetReal(instanceOf(instance), valueReferences, nValueReferences, values));
}
fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          const fmi3Float64 values[], size_t nValues) {
    // Checked before anything is set, so a wrong count changes no variable, not even those that
    // have a value.
    if (!scalarsOnly(instance, nValueReferences, nValues)) return fmi3Error;
    return statusOf(fmuSetReal(instanceOf(instance), valueReferences, nValueReferences, values));
}
// Int32 is the integer type that this FMU has variables of. The other widths are handled by the
// macro below, so an importer must use this one.
fmi3Status fmi3GetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        fmi3Int32 values[], size_t nValues) {
    if (!scalarsOnly(instance, nValueReferences, nValues)) return fmi3Error;
    return statusOf(fmuGetInteger(instanceOf(instance), valueReferences, nValueReferences, values));
}
// The same path as fmi3SetFloat64, with the count check first and the integer setter of the
// coupling behind it.
fmi3Status fmi3SetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        const fmi3Int32 values[], size_t nValues) {
    if (!scalarsOnly(instance, nValueReferences, nValues)) return fmi3Error;
    return statusOf(fmuSetInteger(instanceOf(instance), valueReferences, nValueReferences, values));
}

// The types this FMU has no variables of: nothing to do for no reference.
#define KELVA_ABSENT_TYPE(Name, Type)                                                                   \
    fmi3Status fmi3Get##Name(fmi3Instance instance, const fmi3ValueReference valueReferences[],         \
                             size_t nValueReferences, Type values[], size_t nValues) {                  \
        (void)valueReferences;                                                                          \
        (void)values;                                                                                   \
        (void)nValues;                                                                                  \
        return statusOf(fmuNoVariablesOfType(instanceOf(instance), "fmi3Get" #Name, nValueReferences)); \
    }                                                                                                   \
    fmi3Status fmi3Set##Name(fmi3Instance instance, const fmi3ValueReference valueReferences[],         \
                             size_t nValueReferences, const Type values[], size_t nValues) {            \
        (void)valueReferences;                                                                          \
        (void)values;                                                                                   \
        (void)nValues;                                                                                  \
        return statusOf(fmuNoVariablesOfType(instanceOf(instance), "fmi3Set" #Name, nValueReferences)); \
    }
// Each line defines a getter and a setter: Float32 gives fmi3GetFloat32 and fmi3SetFloat32, and
// the same names as text for the coupling's message. nValues is not compared, as the number of
// references alone decides. Float64 and Int32 are not in the list because they are written out
// above; a type that gains variables has to leave the list, or its functions would be defined
// twice.
KELVA_ABSENT_TYPE(Float32, fmi3Float32)
KELVA_ABSENT_TYPE(Int8, fmi3Int8)
KELVA_ABSENT_TYPE(UInt8, fmi3UInt8)
KELVA_ABSENT_TYPE(Int16, fmi3Int16)
KELVA_ABSENT_TYPE(UInt16, fmi3UInt16)
KELVA_ABSENT_TYPE(UInt32, fmi3UInt32)
KELVA_ABSENT_TYPE(Int64, fmi3Int64)
KELVA_ABSENT_TYPE(UInt64, fmi3UInt64)
KELVA_ABSENT_TYPE(Boolean, fmi3Boolean)
KELVA_ABSENT_TYPE(String, fmi3String)
#undef KELVA_ABSENT_TYPE

fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                         size_t valueSizes[], fmi3Binary values[], size_t nValues) {
    (void)valueReferences;
    (void)valueSizes;
    (void)values;
    (void)nValues;
    // Written out because the binary functions have an extra array of sizes that the macro has no
    // place for. The sizes and values are left untouched.
    return statusOf(fmuNoVariablesOfType(instanceOf(instance), "fmi3GetBinary", nValueReferences));
}
fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                         const size_t valueSizes[], const fmi3Binary values[], size_t nValues) {
    (void)valueReferences;
    (void)valueSizes;
    (void)values;
    (void)nValues;
    return statusOf(fmuNoVariablesOfType(instanceOf(instance), "fmi3SetBinary", nValueReferences));
}
fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        fmi3Clock values[]) {
    (void)valueReferences;
    (void)values;
    // Also outside the macro: the clock functions have no nValues, as a clock reference has
    // exactly one value.
    return statusOf(fmuNoVariablesOfType(instanceOf(instance), "fmi3GetClock", nValueReferences));
}
fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        const fmi3Clock values[]) {
    (void)valueReferences;
    (void)values;
    return statusOf(fmuNoVariablesOfType(instanceOf(instance), "fmi3SetClock", nValueReferences));
}

// What the model description states as not provided.
#define KELVA_UNSUPPORTED(Name, Parameters, ...)                      \
    fmi3Status Name Parameters {                                      \
        __VA_ARGS__;                                                  \
        return statusOf(fmuUnsupported(instanceOf(instance), #Name)); \
    }
// The parameter list is in parentheses so that its commas do not split it into several macro
// arguments, and the casts after it fill the variadic part. The body uses the name instance, so
// each list must have a parameter called that. Where nothing else is left to cast, (void)0 fills
// the place. Output parameters are not written: after fmi3GetNumberOfVariableDependencies,
// *nDependencies is what it was before, so an importer has to look at the status first.
KELVA_UNSUPPORTED(fmi3GetNumberOfVariableDependencies,
                  (fmi3Instance instance, fmi3ValueReference valueReference, size_t* nDependencies),
                  (void)valueReference, (void)nDependencies)
KELVA_UNSUPPORTED(fmi3GetVariableDependencies,
                  (fmi3Instance instance, fmi3ValueReference dependent, size_t elementIndicesOfDependent[],
                   fmi3ValueReference independents[], size_t elementIndicesOfIndependents[],
                   fmi3DependencyKind dependencyKinds[], size_t nDependencies),
                  (void)dependent, (void)elementIndicesOfDependent, (void)independents,
                  (void)elementIndicesOfIndependents, (void)dependencyKinds, (void)nDependencies)
KELVA_UNSUPPORTED(fmi3GetFMUState, (fmi3Instance instance, fmi3FMUState* FMUState), (void)FMUState)
KELVA_UNSUPPORTED(fmi3SetFMUState, (fmi3Instance instance, fmi3FMUState FMUState), (void)FMUState)
KELVA_UNSUPPORTED(fmi3FreeFMUState, (fmi3Instance instance, fmi3FMUState* FMUState), (void)FMUState)
KELVA_UNSUPPORTED(fmi3SerializedFMUStateSize, (fmi3Instance instance, fmi3FMUState FMUState, size_t* size),
                  (void)FMUState, (void)size)
KELVA_UNSUPPORTED(fmi3SerializeFMUState,
                  (fmi3Instance instance, fmi3FMUState FMUState, fmi3Byte serializedState[], size_t size),
                  (void)FMUState, (void)serializedState, (void)size)
KELVA_UNSUPPORTED(fmi3DeserializeFMUState,
                  (fmi3Instance instance, const fmi3Byte serializedState[], size_t size, fmi3FMUState* FMUState),
                  (void)serializedState, (void)size, (void)FMUState)
KELVA_UNSUPPORTED(fmi3GetDirectionalDerivative,
                  (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                   const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                   fmi3Float64 sensitivity[], size_t nSensitivity),
                  (void)unknowns, (void)nUnknowns, (void)knowns, (void)nKnowns, (void)seed, (void)nSeed,
                  (void)sensitivity, (void)nSensitivity)
KELVA_UNSUPPORTED(fmi3GetAdjointDerivative,
                  (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                   const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                   fmi3Float64 sensitivity[], size_t nSensitivity),
                  (void)unknowns, (void)nUnknowns, (void)knowns, (void)nKnowns, (void)seed, (void)nSeed,
                  (void)sensitivity, (void)nSensitivity)
KELVA_UNSUPPORTED(fmi3EnterConfigurationMode, (fmi3Instance instance), (void)0)
KELVA_UNSUPPORTED(fmi3ExitConfigurationMode, (fmi3Instance instance), (void)0)
KELVA_UNSUPPORTED(fmi3GetIntervalDecimal,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   fmi3Float64 intervals[], fmi3IntervalQualifier qualifiers[]),
                  (void)valueReferences, (void)nValueReferences, (void)intervals, (void)qualifiers)
KELVA_UNSUPPORTED(fmi3GetIntervalFraction,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   fmi3UInt64 counters[], fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]),
                  (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions, (void)qualifiers)
KELVA_UNSUPPORTED(fmi3GetShiftDecimal,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   fmi3Float64 shifts[]),
                  (void)valueReferences, (void)nValueReferences, (void)shifts)
KELVA_UNSUPPORTED(fmi3GetShiftFraction,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   fmi3UInt64 counters[], fmi3UInt64 resolutions[]),
                  (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions)
KELVA_UNSUPPORTED(fmi3SetIntervalDecimal,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   const fmi3Float64 intervals[]),
                  (void)valueReferences, (void)nValueReferences, (void)intervals)
KELVA_UNSUPPORTED(fmi3SetIntervalFraction,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]),
                  (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions)
KELVA_UNSUPPORTED(fmi3SetShiftDecimal,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   const fmi3Float64 shifts[]),
                  (void)valueReferences, (void)nValueReferences, (void)shifts)
KELVA_UNSUPPORTED(fmi3SetShiftFraction,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]),
                  (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions)
KELVA_UNSUPPORTED(fmi3EvaluateDiscreteStates, (fmi3Instance instance), (void)0)
KELVA_UNSUPPORTED(fmi3UpdateDiscreteStates,
                  (fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate, fmi3Boolean* terminateSimulation,
                   fmi3Boolean* nominalsOfContinuousStatesChanged, fmi3Boolean* valuesOfContinuousStatesChanged,
                   fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime),
                  (void)discreteStatesNeedUpdate, (void)terminateSimulation, (void)nominalsOfContinuousStatesChanged,
                  (void)valuesOfContinuousStatesChanged, (void)nextEventTimeDefined, (void)nextEventTime)
KELVA_UNSUPPORTED(fmi3EnterStepMode, (fmi3Instance instance), (void)0)
KELVA_UNSUPPORTED(fmi3GetOutputDerivatives,
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                   const fmi3Int32 orders[], fmi3Float64 values[], size_t nValues),
                  (void)valueReferences, (void)nValueReferences, (void)orders, (void)values, (void)nValues)
#undef KELVA_UNSUPPORTED

fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
                      fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
    (void)noSetFMUStatePriorToCurrentPoint;
    // Kept in a variable because the instance is needed twice, for the step and for the time
    // afterwards.
    FmuInstance* fmu = instanceOf(instance);
    // The status is held back and not returned at once, so that the outputs below are filled in
    // whatever the outcome of the step.
    FmuStatus status = fmuDoStep(fmu, currentCommunicationPoint, communicationStepSize);
    // Without event mode there is no event to hand to the importer. Each output is written only if
    // the importer gave an address for it.
    if (eventHandlingNeeded != nullptr) *eventHandlingNeeded = false;
    // The flag is false after every step, so an importer must judge from the returned status
    // whether to go on.
    if (terminateSimulation != nullptr) *terminateSimulation = false;
    // False even when earlyReturnAllowed was true at instantiation, as that permission is not
    // used.
    if (earlyReturn != nullptr) *earlyReturn = false;
    // Has to come after fmuDoStep, as it reports the time at which the step left the instance.
    // Read before the call, it would give the time from before the step.
    if (lastSuccessfulTime != nullptr) *lastSuccessfulTime = fmu->time;
    return statusOf(status);
}

}  // extern "C"

// Each definition has the type the declarations give it: a mismatch is a
// compile error here, not a crash in an importer.
#define KELVA_CHECK(Name) [[maybe_unused]] static const Name##Function check##Name = Name;
// The first line expands to a constant checkfmi3GetVersion of type fmi3GetVersionFunction,
// initialised with the function itself, which compiles only if the two types agree. The constants
// are static and so add no exported names, and maybe_unused keeps the compiler from warning that
// nothing reads them. The list is kept by hand: a function added above is not checked until it has
// a line here.
KELVA_CHECK(fmi3GetVersion)
KELVA_CHECK(fmi3InstantiateModelExchange)
KELVA_CHECK(fmi3InstantiateCoSimulation)
KELVA_CHECK(fmi3InstantiateScheduledExecution)
KELVA_CHECK(fmi3FreeInstance)
KELVA_CHECK(fmi3SetDebugLogging)
KELVA_CHECK(fmi3EnterInitializationMode)
KELVA_CHECK(fmi3ExitInitializationMode)
KELVA_CHECK(fmi3EnterEventMode)
KELVA_CHECK(fmi3Terminate)
KELVA_CHECK(fmi3Reset)
KELVA_CHECK(fmi3GetFloat32)
KELVA_CHECK(fmi3SetFloat32)
KELVA_CHECK(fmi3GetFloat64)
KELVA_CHECK(fmi3SetFloat64)
KELVA_CHECK(fmi3GetInt8)
KELVA_CHECK(fmi3SetInt8)
KELVA_CHECK(fmi3GetUInt8)
KELVA_CHECK(fmi3SetUInt8)
KELVA_CHECK(fmi3GetInt16)
KELVA_CHECK(fmi3SetInt16)
KELVA_CHECK(fmi3GetUInt16)
KELVA_CHECK(fmi3SetUInt16)
KELVA_CHECK(fmi3GetInt32)
KELVA_CHECK(fmi3SetInt32)
KELVA_CHECK(fmi3GetUInt32)
KELVA_CHECK(fmi3SetUInt32)
KELVA_CHECK(fmi3GetInt64)
KELVA_CHECK(fmi3SetInt64)
KELVA_CHECK(fmi3GetUInt64)
KELVA_CHECK(fmi3SetUInt64)
KELVA_CHECK(fmi3GetBoolean)
KELVA_CHECK(fmi3SetBoolean)
KELVA_CHECK(fmi3GetString)
KELVA_CHECK(fmi3SetString)
KELVA_CHECK(fmi3GetBinary)
KELVA_CHECK(fmi3SetBinary)
KELVA_CHECK(fmi3GetClock)
KELVA_CHECK(fmi3SetClock)
KELVA_CHECK(fmi3GetNumberOfVariableDependencies)
KELVA_CHECK(fmi3GetVariableDependencies)
KELVA_CHECK(fmi3GetFMUState)
KELVA_CHECK(fmi3SetFMUState)
KELVA_CHECK(fmi3FreeFMUState)
KELVA_CHECK(fmi3SerializedFMUStateSize)
KELVA_CHECK(fmi3SerializeFMUState)
KELVA_CHECK(fmi3DeserializeFMUState)
KELVA_CHECK(fmi3GetDirectionalDerivative)
KELVA_CHECK(fmi3GetAdjointDerivative)
KELVA_CHECK(fmi3EnterConfigurationMode)
KELVA_CHECK(fmi3ExitConfigurationMode)
KELVA_CHECK(fmi3GetIntervalDecimal)
KELVA_CHECK(fmi3GetIntervalFraction)
KELVA_CHECK(fmi3GetShiftDecimal)
KELVA_CHECK(fmi3GetShiftFraction)
KELVA_CHECK(fmi3SetIntervalDecimal)
KELVA_CHECK(fmi3SetIntervalFraction)
KELVA_CHECK(fmi3SetShiftDecimal)
KELVA_CHECK(fmi3SetShiftFraction)
KELVA_CHECK(fmi3EvaluateDiscreteStates)
KELVA_CHECK(fmi3UpdateDiscreteStates)
KELVA_CHECK(fmi3EnterStepMode)
KELVA_CHECK(fmi3GetOutputDerivatives)
KELVA_CHECK(fmi3DoStep)
#undef KELVA_CHECK
