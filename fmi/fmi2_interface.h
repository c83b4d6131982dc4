/* The FMI 2.0 co-simulation interface as C declarations: the types, the
 * callback structure, the status values and one function pointer type per
 * function of the common and co-simulation parts. Written for Kelva Plus
 * from the standard's description; both the exported FMU and the importers
 * (kelva-fmu run, the test importer) are compiled against this one file. */
#ifndef KELVA_FMI2_INTERFACE_H
#define KELVA_FMI2_INTERFACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types -- */
typedef void* fmi2Component;            /* one instance of the FMU */
/* Opaque to the FMU, which passes it as the first argument of logger and stepFinished. The two
   memory callbacks have no such parameter, so an importer cannot tell from them which instance is
   asking. */
typedef void* fmi2ComponentEnvironment; /* the importer's pointer, handed back to its callbacks */
/* The functions that make or release a state take the address of this handle, because they change
   the handle itself; those that read a state take it by value. */
typedef void* fmi2FMUstate;             /* a saved state of an instance */
/* A number is unique only within one base type, so a real and an integer variable may share it.
   The function called, fmi2GetReal or fmi2GetInteger, settles which is meant. */
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
/* An int, not a C++ bool: an array of bool has elements of another size and cannot be passed where
   an fmi2Boolean array is expected. */
typedef int fmi2Boolean;
typedef char fmi2Char;
/* A pointer to characters, so an array of fmi2String holds addresses and not text. Whoever
   receives one has to copy the characters to keep them beyond the callee's lifetime for them. */
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

/* The text fmi2GetTypesPlatform returns for the types above. */
#define fmi2TypesPlatform "default"
/* The text fmi2GetVersion returns. */
#define fmi2Version "2.0"

/* The enumerators count from 0 (fmi2OK) to 5 (fmi2Pending), and these numbers cross the library
   boundary, so their order must stay. Severity rises up to fmi2Fatal, but fmi2Pending is no
   severity: a test such as status > fmi2Warning also catches a step that is still running. */
typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;

/* Passed as fmuType when instantiating: 0 asks for model exchange, 1 for co-simulation. */
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;

/* Chooses what a status query asks for. The kind has to suit the function: fmi2LastSuccessfulTime
   is a real, fmi2Terminated a boolean, fmi2PendingStatus a string. */
typedef enum { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated } fmi2StatusKind;

/* ------------------------------------------------------------ callbacks -- */
/* message is a printf format; the arguments follow it. */
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment componentEnvironment, fmi2String instanceName,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
/* Takes a count and an element size as calloc does, and the memory must come back zeroed: 10 and 8
   ask for 80 bytes. */
typedef void* (*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
/* Releases what allocateMemory returned. The two belong together, as the FMU and the importer may
   be linked to different heaps. */
typedef void (*fmi2CallbackFreeMemory)(void* obj);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment componentEnvironment, fmi2Status status);

/* All members are const, so a structure has to be filled where it is defined and cannot be
   assigned to later. Their order is part of the binary interface and of any positional
   initialiser. */
typedef struct {
    const fmi2CallbackLogger logger;
    const fmi2CallbackAllocateMemory allocateMemory;
    const fmi2CallbackFreeMemory freeMemory;
    const fmi2StepFinished stepFinished; /* may be NULL: only for asynchronous steps */
    /* The const covers the pointer, not what it points to, so callbacks may still change the
       importer's data. */
    const fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

/* ------------------------------------------ functions: common to both -- */
typedef const char* (*fmi2GetTypesPlatformFunction)(void);
/* Takes no instance, so an importer can ask for the version before it instantiates anything. */
typedef const char* (*fmi2GetVersionFunction)(void);
typedef fmi2Status (*fmi2SetDebugLoggingFunction)(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                                                  const fmi2String categories[]);
/* Returns a handle and no status: NULL means failure, and the reason can only come through the
   logger, which is why the callbacks are handed over in this call. */
typedef fmi2Component (*fmi2InstantiateFunction)(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                                 fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions,
                                                 fmi2Boolean visible, fmi2Boolean loggingOn);
typedef void (*fmi2FreeInstanceFunction)(fmi2Component c);
/* Each Defined flag says whether the value after it counts; with stopTimeDefined 0 the stopTime is
   to be ignored. The call comes before initialization mode is entered. */
typedef fmi2Status (*fmi2SetupExperimentFunction)(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                                                  fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime);
typedef fmi2Status (*fmi2EnterInitializationModeFunction)(fmi2Component c);
typedef fmi2Status (*fmi2ExitInitializationModeFunction)(fmi2Component c);
typedef fmi2Status (*fmi2TerminateFunction)(fmi2Component c);
typedef fmi2Status (*fmi2ResetFunction)(fmi2Component c);

/* One count serves both arrays: value[i] belongs to vr[i]. With vr {3, 7} and nvr 2, the value of
   reference 7 goes to value[1]. */
typedef fmi2Status (*fmi2GetRealFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]);
typedef fmi2Status (*fmi2GetIntegerFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                             fmi2Integer value[]);
typedef fmi2Status (*fmi2GetBooleanFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                             fmi2Boolean value[]);
typedef fmi2Status (*fmi2GetStringFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                            fmi2String value[]);
typedef fmi2Status (*fmi2SetRealFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          const fmi2Real value[]);
typedef fmi2Status (*fmi2SetIntegerFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                             const fmi2Integer value[]);
typedef fmi2Status (*fmi2SetBooleanFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                             const fmi2Boolean value[]);
typedef fmi2Status (*fmi2SetStringFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                            const fmi2String value[]);

typedef fmi2Status (*fmi2GetFMUstateFunction)(fmi2Component c, fmi2FMUstate* FMUstate);
typedef fmi2Status (*fmi2SetFMUstateFunction)(fmi2Component c, fmi2FMUstate FMUstate);
typedef fmi2Status (*fmi2FreeFMUstateFunction)(fmi2Component c, fmi2FMUstate* FMUstate);
/* Asked first, so that the caller can provide a buffer of that many bytes for the serialize call. */
typedef fmi2Status (*fmi2SerializedFMUstateSizeFunction)(fmi2Component c, fmi2FMUstate FMUstate, size_t* size);
typedef fmi2Status (*fmi2SerializeFMUstateFunction)(fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[],
                                                    size_t size);
typedef fmi2Status (*fmi2DeSerializeFMUstateFunction)(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                                      fmi2FMUstate* FMUstate);
/* Multiplies a matrix of partial derivatives by a seed: dvKnown has nKnown entries and dvUnknown
   gets nUnknown. Two unknowns and three knowns give two results, each a sum of three products. */
typedef fmi2Status (*fmi2GetDirectionalDerivativeFunction)(fmi2Component c, const fmi2ValueReference vUnknown_ref[],
                                                           size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                                           size_t nKnown, const fmi2Real dvKnown[],
                                                           fmi2Real dvUnknown[]);

/* ------------------------------------------- functions: co-simulation -- */
typedef fmi2Status (*fmi2SetRealInputDerivativesFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                          const fmi2Integer order[], const fmi2Real value[]);
typedef fmi2Status (*fmi2GetRealOutputDerivativesFunction)(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                           const fmi2Integer order[], fmi2Real value[]);
/* Asks for the step from the current point to that point plus the step size: 1.0 and 0.25 ask for
   1.25. */
typedef fmi2Status (*fmi2DoStepFunction)(fmi2Component c, fmi2Real currentCommunicationPoint,
                                         fmi2Real communicationStepSize, fmi2Boolean noSetFMUStatePriorToCurrentPoint);
typedef fmi2Status (*fmi2CancelStepFunction)(fmi2Component c);
/* Two statuses are in play: the return value is about the query, while *value receives the answer. */
typedef fmi2Status (*fmi2GetStatusFunction)(fmi2Component c, const fmi2StatusKind s, fmi2Status* value);
typedef fmi2Status (*fmi2GetRealStatusFunction)(fmi2Component c, const fmi2StatusKind s, fmi2Real* value);
typedef fmi2Status (*fmi2GetIntegerStatusFunction)(fmi2Component c, const fmi2StatusKind s, fmi2Integer* value);
typedef fmi2Status (*fmi2GetBooleanStatusFunction)(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value);
typedef fmi2Status (*fmi2GetStringStatusFunction)(fmi2Component c, const fmi2StatusKind s, fmi2String* value);

#ifdef __cplusplus
}
#endif

#endif
