/* The FMI 3.0 co-simulation interface as C declarations: the types, the
 * callbacks, the status values and one function pointer type per function
 * of the common and co-simulation parts (and the other two instantiate
 * functions, which a co-simulation-only FMU answers with NULL). Written for
 * Kelva Plus from the standard's description; the exported FMU and the
 * importers are compiled against this one file. */
#ifndef KELVA_FMI3_INTERFACE_H
#define KELVA_FMI3_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types -- */
typedef void* fmi3Instance;            /* one instance of the FMU */
typedef void* fmi3InstanceEnvironment; /* the importer's pointer, handed back to its callbacks */
/* Opaque to the importer, which can only pass it back to the FMU that made it; the byte form from
   the serialize functions is what can be stored outside the process. */
typedef void* fmi3FMUState;            /* a saved state of an instance */
/* The same underlying type as the uint32_t references of fmuGetReal and fmuSetReal, so an array of
   these can be passed to them without conversion. */
typedef uint32_t fmi3ValueReference;
typedef float fmi3Float32;
typedef double fmi3Float64;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
typedef uint64_t fmi3UInt64;
/* A C bool here, where FMI 2.0 used an int, so boolean arrays of the two versions have different
   element sizes and cannot be cast into each other. */
typedef bool fmi3Boolean;
typedef char fmi3Char;
/* The const belongs to the characters. A parameter such as const fmi3String categories[] therefore
   makes the pointers in the array constant as well. */
typedef const fmi3Char* fmi3String;
typedef uint8_t fmi3Byte;
/* Carries no length and no terminator, so every exchange of binaries needs a separate array of
   sizes. */
typedef const fmi3Byte* fmi3Binary;
/* The same C type as fmi3Boolean: the compiler does not notice when a clock array and a boolean
   array are mixed up. */
typedef bool fmi3Clock;

#define fmi3True true
#define fmi3False false
#define fmi3ClockActive true
#define fmi3ClockInactive false

/* The text fmi3GetVersion returns. */
#define fmi3Version "3.0"

/* The values follow from the position, 0 for fmi3OK up to 4 for fmi3Fatal, and they cross the
   binary border between importer and FMU. Reordering or inserting a name would change the meaning
   of a returned status without any compile error. After fmi3Error the instance can still be reset
   or freed; after fmi3Fatal it must not be used at all. */
typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;

/* Values are positional here too, from 0 to 5; they tell how a dependent variable varies with one
   independent, as filled in by the dependency query below. */
typedef enum { fmi3Independent, fmi3Constant, fmi3Fixed, fmi3Tunable, fmi3Discrete, fmi3Dependent } fmi3DependencyKind;

/* Tells whether the interval returned beside it can be used: with fmi3IntervalNotYetKnown the
   number has no meaning, and with fmi3IntervalUnchanged the earlier one still holds. */
typedef enum { fmi3IntervalNotYetKnown, fmi3IntervalUnchanged, fmi3IntervalChanged } fmi3IntervalQualifier;

/* ------------------------------------------------------------ callbacks -- */
/* message is a finished text (no format arguments, unlike FMI 2.0). */
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);
/* Called by the FMU from inside a running step. The five values before the pointers go to the
   importer, the last two come back from it: a request to return early counts only when
   canReturnEarly was true, and earlyReturnTime only when a return was requested. */
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetRequested,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean* earlyReturnRequested, fmi3Float64* earlyReturnTime);
/* Scheduled execution only: tells the importer that a clock ticked or that an interval changed. It
   names no clock, so the importer has to ask for the details itself. */
typedef void (*fmi3ClockUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment);
/* The lock and unlock calls come in pairs around code that must not be preempted. They take no
   environment pointer, so the importer cannot tell from the call which instance made it. */
typedef void (*fmi3LockPreemptionCallback)(void);
typedef void (*fmi3UnlockPreemptionCallback)(void);

/* ---------------------------------------------------------- instantiate -- */
typedef fmi3Instance (*fmi3InstantiateModelExchangeFunction)(fmi3String instanceName, fmi3String instantiationToken,
                                                             fmi3String resourcePath, fmi3Boolean visible,
                                                             fmi3Boolean loggingOn,
                                                             fmi3InstanceEnvironment instanceEnvironment,
                                                             fmi3LogMessageCallback logMessage);
/* Returns NULL on failure, with the reason given only through logMessage. The importer states here
   what it can handle: without eventModeUsed the FMU must deal with its events inside the step, and
   without earlyReturnAllowed it may not end a step early. instanceEnvironment is passed back
   unchanged to both callbacks. */
typedef fmi3Instance (*fmi3InstantiateCoSimulationFunction)(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
    const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,
    fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3IntermediateUpdateCallback intermediateUpdate);
/* Unlike co-simulation there is no event mode or early return flag; the three callbacks at the end
   replace them, because the importer schedules the model partitions itself. */
typedef fmi3Instance (*fmi3InstantiateScheduledExecutionFunction)(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3ClockUpdateCallback clockUpdate, fmi3LockPreemptionCallback lockPreemption,
    fmi3UnlockPreemptionCallback unlockPreemption);

/* ------------------------------------------------- functions: common -- */
typedef const char* (*fmi3GetVersionFunction)(void);
/* With nCategories 0 the switch applies to all categories and the array is not looked at. */
typedef fmi3Status (*fmi3SetDebugLoggingFunction)(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                                                  const fmi3String categories[]);
/* Returns no status, since the instance that could report one is gone. The pointer must not be
   used afterwards, not even for another free. */
typedef void (*fmi3FreeInstanceFunction)(fmi3Instance instance);
/* The two flags guard the value next to them: tolerance is to be ignored when toleranceDefined is
   false, and stopTime when stopTimeDefined is false, whatever number was passed. */
typedef fmi3Status (*fmi3EnterInitializationModeFunction)(fmi3Instance instance, fmi3Boolean toleranceDefined,
                                                          fmi3Float64 tolerance, fmi3Float64 startTime,
                                                          fmi3Boolean stopTimeDefined, fmi3Float64 stopTime);
typedef fmi3Status (*fmi3ExitInitializationModeFunction)(fmi3Instance instance);
/* For co-simulation this is open only to an importer that passed eventModeUsed as true at
   instantiation. */
typedef fmi3Status (*fmi3EnterEventModeFunction)(fmi3Instance instance);
typedef fmi3Status (*fmi3TerminateFunction)(fmi3Instance instance);
/* Brings the instance back to the state just after instantiation, so values set before are lost
   and initialization has to be run again. */
typedef fmi3Status (*fmi3ResetFunction)(fmi3Instance instance);

/* Getters and setters: nValues counts the values (more than the references
 * when a variable is an array). */
#define KELVA_FMI3_GETTER(Name, Type)                                                                                \
    typedef fmi3Status (*fmi3Get##Name##Function)(fmi3Instance instance, const fmi3ValueReference valueReferences[], \
                                                  size_t nValueReferences, Type values[], size_t nValues);           \
    typedef fmi3Status (*fmi3Set##Name##Function)(fmi3Instance instance, const fmi3ValueReference valueReferences[], \
                                                  size_t nValueReferences, const Type values[], size_t nValues);
/* Each use declares two types, here fmi3GetFloat32Function and fmi3SetFloat32Function; they differ
   in the const on values. For one scalar and one array of 3, nValueReferences is 2 and nValues is
   4, the values packed in the order of the references. Binary and Clock are written out below
   because their parameters differ. */
KELVA_FMI3_GETTER(Float32, fmi3Float32)
KELVA_FMI3_GETTER(Float64, fmi3Float64)
KELVA_FMI3_GETTER(Int8, fmi3Int8)
KELVA_FMI3_GETTER(UInt8, fmi3UInt8)
KELVA_FMI3_GETTER(Int16, fmi3Int16)
KELVA_FMI3_GETTER(UInt16, fmi3UInt16)
KELVA_FMI3_GETTER(Int32, fmi3Int32)
KELVA_FMI3_GETTER(UInt32, fmi3UInt32)
KELVA_FMI3_GETTER(Int64, fmi3Int64)
KELVA_FMI3_GETTER(UInt64, fmi3UInt64)
KELVA_FMI3_GETTER(Boolean, fmi3Boolean)
KELVA_FMI3_GETTER(String, fmi3String)
#undef KELVA_FMI3_GETTER

typedef fmi3Status (*fmi3GetBinaryFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                            size_t nValueReferences, size_t valueSizes[], fmi3Binary values[],
                                            size_t nValues);
/* valueSizes[i] is the length in bytes of values[i], so both arrays have nValues elements. */
typedef fmi3Status (*fmi3SetBinaryFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                            size_t nValueReferences, const size_t valueSizes[],
                                            const fmi3Binary values[], size_t nValues);
/* There is no nValues here: values has one element per reference. */
typedef fmi3Status (*fmi3GetClockFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                           size_t nValueReferences, fmi3Clock values[]);
typedef fmi3Status (*fmi3SetClockFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                           size_t nValueReferences, const fmi3Clock values[]);

/* Has to be called first: its result is the length that the arrays of the next function must have,
   and the nDependencies to pass there. */
typedef fmi3Status (*fmi3GetNumberOfVariableDependenciesFunction)(fmi3Instance instance,
                                                                  fmi3ValueReference valueReference,
                                                                  size_t* nDependencies);
/* The four arrays run in parallel, one entry per dependency. Element indices start at 1, and 0
   stands for the whole variable. */
typedef fmi3Status (*fmi3GetVariableDependenciesFunction)(fmi3Instance instance, fmi3ValueReference dependent,
                                                          size_t elementIndicesOfDependent[],
                                                          fmi3ValueReference independents[],
                                                          size_t elementIndicesOfIndependents[],
                                                          fmi3DependencyKind dependencyKinds[], size_t nDependencies);

/* *FMUState is read as well as written: NULL asks for a new state, while a state from an earlier
   call is overwritten. An uninitialized pointer must therefore not be passed. */
typedef fmi3Status (*fmi3GetFMUStateFunction)(fmi3Instance instance, fmi3FMUState* FMUState);
typedef fmi3Status (*fmi3SetFMUStateFunction)(fmi3Instance instance, fmi3FMUState FMUState);
/* Takes the address of the pointer so that it can be set to NULL after the free. Each state has to
   be freed through the FMU, not with the importer's own free. */
typedef fmi3Status (*fmi3FreeFMUStateFunction)(fmi3Instance instance, fmi3FMUState* FMUState);
/* Gives the size for the buffer of the serialize call that follows; ask again for each state, as
   the size may differ. */
typedef fmi3Status (*fmi3SerializedFMUStateSizeFunction)(fmi3Instance instance, fmi3FMUState FMUState, size_t* size);
typedef fmi3Status (*fmi3SerializeFMUStateFunction)(fmi3Instance instance, fmi3FMUState FMUState,
                                                    fmi3Byte serializedState[], size_t size);
/* Creates a state object, which needs its own free like one from fmi3GetFMUState; the instance
   itself changes only when that state is then set. */
typedef fmi3Status (*fmi3DeserializeFMUStateFunction)(fmi3Instance instance, const fmi3Byte serializedState[],
                                                      size_t size, fmi3FMUState* FMUState);

/* Multiplies the Jacobian by seed. With 2 scalar unknowns and 3 scalar knowns, seed has 3 elements
   and sensitivity 2. */
typedef fmi3Status (*fmi3GetDirectionalDerivativeFunction)(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                           size_t nUnknowns, const fmi3ValueReference knowns[],
                                                           size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                           fmi3Float64 sensitivity[], size_t nSensitivity);
/* Multiplies by the transposed Jacobian, so the sizes swap although the signature is the same:
   with 2 scalar unknowns and 3 scalar knowns, seed has 2 elements and sensitivity 3. */
typedef fmi3Status (*fmi3GetAdjointDerivativeFunction)(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                       size_t nUnknowns, const fmi3ValueReference knowns[],
                                                       size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                       fmi3Float64 sensitivity[], size_t nSensitivity);

/* Structural parameters are changed between this call and its exit. Array sizes can depend on
   them, so nValues must be worked out again afterwards. */
typedef fmi3Status (*fmi3EnterConfigurationModeFunction)(fmi3Instance instance);
typedef fmi3Status (*fmi3ExitConfigurationModeFunction)(fmi3Instance instance);

/* Intervals are in seconds; read qualifiers[i] before intervals[i]. */
typedef fmi3Status (*fmi3GetIntervalDecimalFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                     size_t nValueReferences, fmi3Float64 intervals[],
                                                     fmi3IntervalQualifier qualifiers[]);
/* The interval is counters[i] / resolutions[i] seconds, for example 3 and 1000 for 0.003 s, which
   a double could not hold exactly. */
typedef fmi3Status (*fmi3GetIntervalFractionFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                      size_t nValueReferences, fmi3UInt64 counters[],
                                                      fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]);
/* The shift is the delay before the clock's first tick, not the time between ticks. */
typedef fmi3Status (*fmi3GetShiftDecimalFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                  size_t nValueReferences, fmi3Float64 shifts[]);
typedef fmi3Status (*fmi3GetShiftFractionFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                   size_t nValueReferences, fmi3UInt64 counters[],
                                                   fmi3UInt64 resolutions[]);
/* The setters have no qualifiers: what the importer passes is taken as the interval. */
typedef fmi3Status (*fmi3SetIntervalDecimalFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                     size_t nValueReferences, const fmi3Float64 intervals[]);
typedef fmi3Status (*fmi3SetIntervalFractionFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                      size_t nValueReferences, const fmi3UInt64 counters[],
                                                      const fmi3UInt64 resolutions[]);
typedef fmi3Status (*fmi3SetShiftDecimalFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                  size_t nValueReferences, const fmi3Float64 shifts[]);
typedef fmi3Status (*fmi3SetShiftFractionFunction)(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                   size_t nValueReferences, const fmi3UInt64 counters[],
                                                   const fmi3UInt64 resolutions[]);
typedef fmi3Status (*fmi3EvaluateDiscreteStatesFunction)(fmi3Instance instance);
/* To be repeated as long as *discreteStatesNeedUpdate comes back true, unless *terminateSimulation
   does. *nextEventTime may be read only when *nextEventTimeDefined is true. */
typedef fmi3Status (*fmi3UpdateDiscreteStatesFunction)(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                                       fmi3Boolean* terminateSimulation,
                                                       fmi3Boolean* nominalsOfContinuousStatesChanged,
                                                       fmi3Boolean* valuesOfContinuousStatesChanged,
                                                       fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime);

/* ------------------------------------------- functions: co-simulation -- */
typedef fmi3Status (*fmi3EnterStepModeFunction)(fmi3Instance instance);
/* orders[i] belongs to valueReferences[i], with 1 for the first derivative; order 0, the value
   itself, is not allowed. */
typedef fmi3Status (*fmi3GetOutputDerivativesFunction)(fmi3Instance instance,
                                                       const fmi3ValueReference valueReferences[],
                                                       size_t nValueReferences, const fmi3Int32 orders[],
                                                       fmi3Float64 values[], size_t nValues);
/* On an early return the FMU has not reached the end of the step, and the importer must go on from
   *lastSuccessfulTime: from 2.0 with a step of 0.5 that may be 2.3 instead of 2.5.
   noSetFMUStatePriorToCurrentPoint promises that no earlier state will be restored, so the FMU may
   drop what it kept for that. */
typedef fmi3Status (*fmi3DoStepFunction)(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                                         fmi3Float64 communicationStepSize,
                                         fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
                                         fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn,
                                         fmi3Float64* lastSuccessfulTime);

#ifdef __cplusplus
}
#endif

#endif
