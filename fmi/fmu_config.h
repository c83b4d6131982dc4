// What an exported FMU knows about its coupling: the configuration that
// kelva-fmu build writes into resources/ and the FMU reads when it is
// instantiated, and the value references both derive from it. One file, so
// that the writer and the reader cannot drift apart.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The configuration's file name inside the FMU's resources/ folder.
extern const char kFmuConfigFile[];

// What a variable of the FMU does on the port.
enum FmuVariableKind : int32_t {
    kFmuInput = 0,           // sent on the port every step (causality input)
    kFmuOutput = 1,          // read from the port every step (causality output)
    kFmuInitialSend = 2,     // sent once as an initial value (causality parameter)
    kFmuInitialReceive = 3,  // the peer's initial value (causality calculatedParameter)
};

struct FmuVariable {
    std::string name;  // the FMU's variable name
    FmuVariableKind kind;
    double start;  // start value (inputs and initial sends; 0 for the others)
};

struct FmuConfig {
    std::string modelName;               // model name and modelIdentifier
    std::string token;                   // the guid (2.0) or instantiation token (3.0)
    int32_t fmiVersion = 2;              // 2 or 3
    int32_t port = 0;                    // the port's start value
    int32_t programSource = 0;           // programSource's start value
    double step = 0.0;                   // the communication step, also the time step sent to the peer
    std::string mapFile;                 // the mapping file's name inside resources/
    std::vector<FmuVariable> variables;  // inputs, outputs, initial sends, initial receives
};

// The value references: time, the two integer parameters, then the
// variables in their order, one reference each.
enum : uint32_t {
    kTimeReference = 0,
    kPortReference = 1,
    kProgramSourceReference = 2,
    kFirstVariableReference = 3,
};

// The configuration as the file holds it: one "key value" line each, one
// "variable KIND NAME START" line per variable.
std::string fmuConfigText(const FmuConfig& config);

// Reads the file; false with the reason in *why when it cannot be opened or
// a line is not understood.
bool readFmuConfig(const char* path, FmuConfig* config, std::string* why);

// How many variables of the kind the configuration has.
int32_t countOfKind(const FmuConfig& config, FmuVariableKind kind);
