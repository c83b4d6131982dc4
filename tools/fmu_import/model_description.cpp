// modelDescription.xml read with expat: a stream of start and end tags of
// which only the few elements below matter; everything else is passed over.
// The two versions differ in how a variable is written: FMI 2.0 puts the
// type in a child of ScalarVariable, FMI 3.0 names the element by the type.
#include "tools/fmu_import/model_description.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <expat.h>

namespace {

// Handed to expat as user data, so that the handlers share it. It lives on the stack of
// readModelDescription, as long as the parser does.
struct ReadState {
    ModelDescription* description;
    std::vector<std::string> open;  // the element names from the root down
    bool inVariable = false;        // inside a variable of ModelVariables
    std::string problem;
    XML_Parser parser;
};

// Expat gives the attributes as one array of names and values in turn, closed by a null, hence the
// step of 2. The text belongs to expat and lasts only for the handler's call, so whatever is kept
// must be copied.
const char* attribute(const XML_Char** attributes, const char* name) {
    for (int i = 0; attributes[i] != nullptr; i += 2)
        if (strcmp(attributes[i], name) == 0) return attributes[i + 1];
    return nullptr;
}

bool isTrue(const char* text) { return text != nullptr && strcmp(text, "true") == 0; }

// True only when the number takes up the whole text apart from trailing spaces. A list such as
// "1.0 2.0" gives false although value already holds 1.0, so the result must be checked before
// value is used.
bool readNumber(const char* text, double* value) {
    if (text == nullptr || text[0] == '\0') return false;
    char* end = nullptr;
    *value = strtod(text, &end);
    while (*end == ' ') ++end;
    return *end == '\0';
}

// Tells the variables whose element name is also their type.
bool isFmi3VariableElement(const char* name) {
    static const char* const kTypes[] = {"Float32", "Float64", "Int8",   "UInt8", "Int16",
                                         "UInt16",  "Int32",   "UInt32", "Int64", "UInt64",
                                         "Boolean", "String",  "Binary", "Clock", "Enumeration"};
    for (const char* type : kTypes)
        if (strcmp(name, type) == 0) return true;
    return false;
}

// Takes what both versions write on the variable's own element; the type and start value come
// separately. An absent causality or variability keeps the default of ModelVariable.
void takeVariableAttributes(ReadState* state, ModelVariable* variable, const XML_Char** attributes) {
    const char* name = attribute(attributes, "name");
    const char* reference = attribute(attributes, "valueReference");
    const char* causality = attribute(attributes, "causality");
    const char* variability = attribute(attributes, "variability");
    variable->name = name != nullptr ? name : "";
    variable->valueReference = reference != nullptr ? static_cast<uint32_t>(strtoul(reference, nullptr, 10)) : 0;
    if (causality != nullptr) variable->causality = causality;
    if (variability != nullptr) variable->variability = variability;
    // The parser stands at this element only during the handler, so its line has to be taken now.
    variable->line = static_cast<int32_t>(XML_GetCurrentLineNumber(state->parser));
}

void takeStart(ModelVariable* variable, const XML_Char** attributes) {
    const char* start = attribute(attributes, "start");
    if (start == nullptr) return;
    // A start value that is not a single number, such as a string's or an array's list, counts as
    // none.
    variable->hasStart = readNumber(start, &variable->start);
}

void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    ReadState* state = static_cast<ReadState*>(data);
    ModelDescription* description = state->description;
    // The element itself is not in open yet, so depth counts its ancestors: 0 for the root, 1 for
    // its children, 2 for a variable inside ModelVariables.
    const size_t depth = state->open.size();
    const char* parent = depth > 0 ? state->open.back().c_str() : "";
    if (depth == 0) {
        if (strcmp(name, "fmiModelDescription") == 0) {
            const char* version = attribute(attributes, "fmiVersion");
            const char* modelName = attribute(attributes, "modelName");
            const char* guid = attribute(attributes, "guid");
            const char* token = attribute(attributes, "instantiationToken");
            description->fmiVersion = version != nullptr ? version : "";
            // The version has to be settled before the token is chosen below, and the later
            // elements are read by it too. "2.0" must match exactly, while "3.0" and "3.0.1" both
            // count as 3.
            if (description->fmiVersion == "2.0") description->fmiMajor = 2;
            if (description->fmiVersion.rfind("3.", 0) == 0) description->fmiMajor = 3;
            description->modelName = modelName != nullptr ? modelName : "";
            description->token =
                description->fmiMajor == 3 ? (token != nullptr ? token : "") : (guid != nullptr ? guid : "");
        } else if (state->problem.empty()) {
            state->problem = "its root element is <" + std::string(name) + ">, not <fmiModelDescription>";
            // Makes the running XML_Parse return an error, and XML_FALSE means that parsing cannot
            // be resumed. The problem is set first so that it is reported in place of expat's own
            // text.
            XML_StopParser(state->parser, XML_FALSE);
        }
    } else if (depth == 1 && strcmp(name, "CoSimulation") == 0) {
        const char* identifier = attribute(attributes, "modelIdentifier");
        description->hasCoSimulation = true;
        description->modelIdentifier = identifier != nullptr ? identifier : "";
        description->canHandleVariableStepSize =
            isTrue(attribute(attributes, "canHandleVariableCommunicationStepSize"));
        description->needsExecutionTool = isTrue(attribute(attributes, "needsExecutionTool"));
    } else if (depth == 1 && strcmp(name, "ModelExchange") == 0) {
        description->hasModelExchange = true;
    } else if (depth == 1 && strcmp(name, "ScheduledExecution") == 0) {
        description->hasScheduledExecution = true;
    } else if (depth == 1 && strcmp(name, "DefaultExperiment") == 0) {
        // Each flag tells whether its number could be read; without it the number beside it means
        // nothing.
        description->hasDefaultStep = readNumber(attribute(attributes, "stepSize"), &description->defaultStep);
        description->hasDefaultStop = readNumber(attribute(attributes, "stopTime"), &description->defaultStop);
    } else if (depth == 2 && strcmp(parent, "ModelVariables") == 0) {
        ModelVariable variable;
        takeVariableAttributes(state, &variable, attributes);
        // For FMI 2.0 the type stays empty here, which marks it as still to come from a child
        // element. An FMI 3.0 element with an unlisted name is recorded too, but without a type.
        if (description->fmiMajor == 3 && isFmi3VariableElement(name)) {
            variable.type = name;
            takeStart(&variable, attributes);
        }
        description->variables.push_back(variable);
        state->inVariable = true;
    } else if (depth == 3 && state->inVariable && !description->variables.empty()) {
        // Points into the vector, so it holds only until the next variable is added.
        ModelVariable* variable = &description->variables.back();
        // An FMI 3.0 variable is an array when it has at least one Dimension child.
        if (description->fmiMajor == 3 && strcmp(name, "Dimension") == 0) {
            variable->isArray = true;
        } else if (description->fmiMajor != 3 && variable->type.empty() && strcmp(name, "Annotations") != 0) {
            // FMI 2.0: the one type element (Real, Integer, Boolean, String,
            // Enumeration) carries the start value.
            variable->type = name;
            takeStart(variable, attributes);
        }
    }
    // Done for every element, known or not, and even after the parser was told to stop, because
    // expat may still report this element's end and endElement pops without looking.
    state->open.push_back(name);
}

void XMLCALL endElement(void* data, const XML_Char*) {
    ReadState* state = static_cast<ReadState*>(data);
    state->open.pop_back();
    // Two names left means that a child of ModelVariables, or of another list, has just closed.
    // The end of a Real inside a ScalarVariable leaves three, so the variable stays open until its
    // own end tag.
    if (state->open.size() == 2) state->inVariable = false;
}

}  // namespace

// Starts from a fresh description, but may leave it half filled when it returns false, so it is of
// use only after true.
bool readModelDescription(const std::string& path, ModelDescription* description, std::string* problem) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *problem = "cannot be opened";
        return false;
    }
    *description = ModelDescription();
    ReadState state;
    state.description = description;
    state.parser = XML_ParserCreate(nullptr);
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, startElement, endElement);
    bool ok = true;
    char chunk[16384];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, file);
        // A short read marks the end. A file of exactly 16384 bytes takes a second round with n =
        // 0, which still tells expat that the input is over; without that, elements left open
        // would go unnoticed.
        bool last = n < sizeof chunk;
        if (XML_Parse(state.parser, chunk, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) {
            // A problem set by startElement says more than expat's note that parsing was stopped,
            // so it is kept.
            if (state.problem.empty()) {
                char line[256];
                // Expat counts lines from 1 but columns from 0, hence the 1 added to the column.
                // The text must be taken before the parser is freed.
                snprintf(line, sizeof line, "is not well-formed XML: line %lu, column %lu: %s",
                         static_cast<unsigned long>(XML_GetCurrentLineNumber(state.parser)),
                         static_cast<unsigned long>(XML_GetCurrentColumnNumber(state.parser)) + 1,
                         XML_ErrorString(XML_GetErrorCode(state.parser)));
                state.problem = line;
            }
            ok = false;
            break;
        }
        if (last) break;
    }
    XML_ParserFree(state.parser);
    fclose(file);
    if (ok && !state.problem.empty()) ok = false;
    if (!ok) *problem = state.problem;
    return ok;
}

// Gives the first match in file order, or null. The pointer leads into description.variables and
// lasts only until that vector changes.
const ModelVariable* findVariable(const ModelDescription& description, const std::string& name) {
    for (const ModelVariable& variable : description.variables)
        if (variable.name == name) return &variable;
    return nullptr;
}

// Tells which variables fmuSetReals and fmuGetReals can handle, with one double for each
// reference. Float32 has functions of its own in FMI 3.0, and an array would need several values,
// so both are left out.
bool carriesOneDouble(const ModelDescription& description, const ModelVariable& variable) {
    if (description.fmiMajor == 3) return variable.type == "Float64" && !variable.isArray;
    return variable.type == "Real";
}
