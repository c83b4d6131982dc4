// What kelva-fmu run needs from an FMU's modelDescription.xml, FMI 2.0 and
// 3.0 alike: the version, the co-simulation element, the default experiment
// and every variable with its reference, causality, type and start value.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ModelVariable {
    std::string name;
    uint32_t valueReference = 0;
    std::string causality = "local";  // as written; "local" when absent
    std::string variability;          // as written; empty when absent
    std::string type;                 // FMI 2.0: Real, Integer, ...; FMI 3.0: Float64, Int32, ...
    bool isArray = false;             // FMI 3.0: has Dimension elements
    bool hasStart = false;
    double start = 0.0;  // when hasStart and the type is a number
    int32_t line = 0;    // where it is declared in the file
};

struct ModelDescription {
    int32_t fmiMajor = 0;    // 2 or 3 (0: neither)
    std::string fmiVersion;  // as written
    std::string modelName;
    std::string token;  // FMI 2.0 guid, FMI 3.0 instantiationToken
    bool hasCoSimulation = false;
    bool hasModelExchange = false;
    bool hasScheduledExecution = false;
    std::string modelIdentifier;  // of the CoSimulation element
    bool canHandleVariableStepSize = false;
    bool needsExecutionTool = false;
    bool hasDefaultStep = false;
    double defaultStep = 0.0;
    bool hasDefaultStop = false;
    double defaultStop = 0.0;
    std::vector<ModelVariable> variables;
};

// Reads the file with a real XML parser. False when it cannot be read or is
// not well-formed, or its root is no fmiModelDescription; problem then says
// why (with the line, for a parser error).
bool readModelDescription(const std::string& path, ModelDescription* description, std::string* problem);

// The variable of that name, or null.
const ModelVariable* findVariable(const ModelDescription& description, const std::string& name);

// Whether the variable carries one double: Real (FMI 2.0) or a scalar
// Float64 (FMI 3.0).
bool carriesOneDouble(const ModelDescription& description, const ModelVariable& variable);
