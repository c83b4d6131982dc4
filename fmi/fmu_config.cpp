// The configuration file of an exported FMU: written by kelva-fmu build,
// read by the FMU at instantiation.
#include "fmi/fmu_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// External only because the header declares it extern; a const at file scope is otherwise local to
// its file in C++.
const char kFmuConfigFile[] = "kelvaplus-fmu.txt";

// Indexed by FmuVariableKind, and takeLine casts the index back to it, so order and count must
// match the enum.
static const char* const kKindNames[] = {"input", "output", "initial-send", "initial-receive"};

// 17 significant digits bring every finite double back unchanged: 0.1 is written as
// 0.10000000000000001.
std::string fmuConfigText(const FmuConfig& config) {
    std::string text = "! Kelva Plus FMU configuration, written by kelva-fmu build\n";
    char line[128];
    text += "model " + config.modelName + "\n";
    text += "token " + config.token + "\n";
    snprintf(line, sizeof line, "fmi %d\nport %d\nsource %d\nstep %.17g\n", config.fmiVersion, config.port,
             config.programSource, config.step);
    text += line;
    text += "map " + config.mapFile + "\n";
    // The order is kept because it fixes the value references: the first variable gets 3, the next
    // 4.
    for (const FmuVariable& v : config.variables) {
        snprintf(line, sizeof line, " %.17g\n", v.start);
        text += std::string("variable ") + kKindNames[v.kind] + " " + v.name + line;
    }
    return text;
}

static bool parseInt(const char* text, int32_t* value) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // Refuses empty text and anything after the number, such as "12x". The range test matters
    // where long is wider than 32 bits.
    if (end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

static bool parseDouble(const char* text, double* value) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0') return false;
    *value = v;
    return true;
}

// One line, its line end removed; false when the line is not understood.
static bool takeLine(char* line, FmuConfig* config) {
    if (line[0] == '!' || line[0] == '\0') return true;
    // Splits at the first space only, so a model or file name may contain spaces.
    char* value = strchr(line, ' ');
    if (value == nullptr) return false;
    *value++ = '\0';
    if (strcmp(line, "model") == 0) {
        config->modelName = value;
    } else if (strcmp(line, "token") == 0) {
        config->token = value;
    } else if (strcmp(line, "fmi") == 0) {
        return parseInt(value, &config->fmiVersion);
    } else if (strcmp(line, "port") == 0) {
        return parseInt(value, &config->port);
    } else if (strcmp(line, "source") == 0) {
        return parseInt(value, &config->programSource);
    } else if (strcmp(line, "step") == 0) {
        return parseDouble(value, &config->step);
    } else if (strcmp(line, "map") == 0) {
        config->mapFile = value;
    } else if (strcmp(line, "variable") == 0) {
        // "input speed 1.5" is cut into kind, name and start. A name with a space would leave text
        // in start that parseDouble refuses.
        char* name = strchr(value, ' ');
        if (name == nullptr) return false;
        *name++ = '\0';
        char* start = strchr(name, ' ');
        if (start == nullptr) return false;
        *start++ = '\0';
        FmuVariable v;
        v.name = name;
        int32_t kind = -1;
        for (int32_t k = 0; k < 4; ++k)
            if (strcmp(value, kKindNames[k]) == 0) kind = k;
        if (kind < 0 || !parseDouble(start, &v.start)) return false;
        v.kind = static_cast<FmuVariableKind>(kind);
        config->variables.push_back(v);
    } else {
        return false;
    }
    return true;
}

// Fills *config line by line and appends variables, so pass a fresh one; after a failure it may be
// partly filled.
bool readFmuConfig(const char* path, FmuConfig* config, std::string* why) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        *why = std::string("cannot open ") + path;
        return false;
    }
    char line[1024];
    int32_t number = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, file) != nullptr) {
        ++number;
        // Removing '\r' too lets a file with Windows line ends be read on any platform.
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (!takeLine(line, config)) {
            *why = std::string(path) + " line " + std::to_string(number) + " is not understood";
            ok = false;
        }
    }
    fclose(file);
    // Checked after the last line because the keys may come in any order. The defaults, step 0.0
    // and an empty name, reveal a missing line; other missing keys just keep their defaults.
    if (ok && (config->step <= 0.0 || config->modelName.empty())) {
        *why = std::string(path) + " names no model or no step";
        ok = false;
    }
    return ok;
}

// Goes through the whole list, so the count does not depend on the variables being sorted by kind.
int32_t countOfKind(const FmuConfig& config, FmuVariableKind kind) {
    int32_t n = 0;
    for (const FmuVariable& v : config.variables)
        if (v.kind == kind) ++n;
    return n;
}
