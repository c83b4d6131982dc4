// kelva-fmu build: makes a co-simulation FMU that stands for the case at
// the other end of one port. The FMU is the generic binary of its FMI
// version (built with the library, one per platform) under the FMU's
// model identifier, its modelDescription.xml, and in resources/ the map and
// the configuration that the binary reads (fmi/fmu_config.h).
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zip.h>

#include <string>
#include <vector>

#include "fmi/fmu_config.h"
#include "tools/kelva_fmu.h"
#include "tools/tool_text.h"

#ifndef KELVA_FMU_INSTALLED_BINARIES
#error "the build gives the generic binaries' folder, relative to the tool's, as KELVA_FMU_INSTALLED_BINARIES"
#endif

namespace {

// Turns the command line into an FMU archive. The options fill one FmuConfig, whose list of
// variables fixes the order and the value references used in the model description. A token hashed
// from the configuration and the map is stored in the configuration before the description and the
// configuration text are made from it. These texts, the map and the generic binaries found are
// then handed to libzip, which reads them from memory when the archive is closed, so all of them
// must live until then.
const char kTool[] = "kelva-fmu build";

const char kUsage[] =
    "Usage: kelva-fmu build --name NAME --port PORT --map FILE --send NAMES\n"
    "                       --receive NAMES --step SECONDS -o FILE.fmu [options]\n"
    "\n"
    "Makes a co-simulation FMU that stands for the Kelva Plus case at the other\n"
    "end of one port. The importing model's values for the FMU's inputs are sent\n"
    "on the port each step (kelva_com_write_c); the FMU's outputs are the values\n"
    "read back (kelva_com_read_c). The peer's initial values come in when the\n"
    "importer leaves initialization mode (kelva_com_init_c).\n"
    "\n"
    "  --name NAME        the model name and model identifier (a C name)\n"
    "  --port PORT        the port (the parameter 'port', changeable in the importer)\n"
    "  --map FILE         the mapping file, copied into the FMU's resources/\n"
    "  --send NAMES       the inputs, in the order of the port's array; NAME=VALUE\n"
    "                     gives a start value (default 0)\n"
    "  --receive NAMES    the outputs, in the order of the peer's array\n"
    "  --step SECONDS     the communication step: every doStep is one step of this\n"
    "                     size, and the start-up sends it as this case's time step\n"
    "  -o, --output FILE  the FMU to write\n"
    "\n"
    "Options:\n"
    "  --fmi 2|3          FMI 2.0 (default) or FMI 3.0 co-simulation\n"
    "  --source N         the program source (the parameter 'programSource';\n"
    "                     2 connects only, never listens; default 0)\n"
    "  --initial-send NAMES     parameters sent as the initial values instead of\n"
    "                     the inputs' start values; NAME=VALUE gives the start\n"
    "  --initial-receive NAMES  calculated parameters that take the peer's\n"
    "                     initial values (with --initial-send; default: the outputs\n"
    "                     take them)\n"
    "  --binaries DIR     where the generic binaries are (kelvaplus-fmi2.so,\n"
    "                     kelvaplus-fmi2.dll, ...); may be given more than once.\n"
    "                     Default: next to kelva-fmu, then its installed folder\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Exit status: 0 the FMU was written, 1 it could not be, 2 usage error.\n";

int usageError(const std::string& what) { return toolUsageError(kTool, what); }

// Returns the status 1 that the usage text promises, so a caller can report and leave in one
// statement.
int failure(const std::string& what) {
    fprintf(stderr, "%s: %s\n", kTool, what.c_str());
    return 1;
}

// Names that pass go unescaped into XML attributes, and the model name also becomes a file name,
// so widening the accepted characters would need escaping there. The casts matter because the
// ctype functions are undefined for negative char values.
bool isCName(const std::string& name) {
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// One platform the FMU carries: the folder under binaries/ and the generic
// binary's file.
struct Platform {
    std::string folder;  // e.g. "linux64"
    std::string source;  // the generic binary found
    std::string suffix;  // ".so" or ".dll"
};

// The standard's platform folders, by FMI version and binary suffix.
std::string platformFolder(int32_t fmiVersion, const std::string& suffix) {
    // FMI 2.0 and 3.0 name the same platform differently, and an importer looks only in the folder
    // of its own version. A suffix other than .so gets the 32-bit Windows folder.
    if (suffix == ".so") return fmiVersion == 2 ? "linux64" : "x86_64-linux";
    return fmiVersion == 2 ? "win32" : "x86-windows";
}

// Tests by opening for reading, so a file that exists but cannot be read counts as absent and the
// search goes on to the next folder.
bool fileExists(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

// The tool's folder: from the path it was started by, or, when that names
// no folder (started through PATH), the first PATH folder that holds it.
std::string folderOf(const char* path) {
    std::string p = path != nullptr ? path : "";
    size_t slash = p.find_last_of("/\\");
    // "/opt/bin/kelva-fmu" gives "/opt/bin", and "./kelva-fmu" gives ".".
    if (slash != std::string::npos) return p.substr(0, slash);
    const char* searched = getenv("PATH");
    std::string list = searched != nullptr ? searched : "";
    size_t start = 0;
    // With "/usr/bin:/bin" the first round takes characters 0 to 7 and moves start to 9; the
    // second finds no colon, takes the rest and stops. The bound includes the size itself because
    // a list ending in a colon leaves start there, where substr still gives an empty string. Empty
    // entries are skipped.
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty() && fileExists(folder + "/" + p)) return folder;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return ".";
}

// The generic binaries of the version: in the folders given, else next to
// the tool and in the installed folder; the first folder that has a
// platform's binary gives it.
std::vector<Platform> findBinaries(int32_t fmiVersion, std::vector<std::string> folders, const char* toolPath) {
    // Folders given with --binaries replace the default ones; they are not searched in addition to
    // them.
    if (folders.empty()) {
        std::string here = folderOf(toolPath);
        folders.push_back(here);
        folders.push_back(here + "/" + KELVA_FMU_INSTALLED_BINARIES);
    }
    std::vector<Platform> found;
    for (const char* suffix : {".so", ".dll"}) {
        for (const std::string& folder : folders) {
            std::string path = folder + "/kelvaplus-fmi" + std::to_string(fmiVersion) + suffix;
            if (fileExists(path)) {
                found.push_back({platformFolder(fmiVersion, suffix), path, suffix});
                // Leaves only the folder loop, so each platform is packed at most once, and the
                // .so and the .dll may come from different folders.
                break;
            }
        }
    }
    return found;
}

// 64 bits of FNV-1a over the text, from a chosen basis, with a final mix
// so that texts that differ in one byte differ in every digit.
uint64_t fnv1a(const std::string& text, uint64_t basis) {
    uint64_t h = basis;
    // The unsigned type keeps bytes from 0x80 upward from being sign-extended into the high bits
    // of the hash. The multiplication wraps modulo 2^64, which unsigned arithmetic defines.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Each shift-and-xor and each multiplication by an odd constant can be undone, so the mix
    // never makes two different hashes equal.
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

// The guid: a hash of the configuration and the map, so that the same build
// gives the same token and a changed one another.
std::string tokenOf(const FmuConfig& config, const std::string& mapText) {
    // Needs the configuration complete except for its token: the token is the result and must not
    // feed its own hash. The generic binaries are not hashed, so replacing them alone leaves the
    // token as it was.
    std::string text = fmuConfigText(config) + mapText;
    uint64_t a = fnv1a(text, 0xcbf29ce484222325ull);
    // A second pass from another basis supplies the remaining digits, as one 64-bit hash fills
    // only half of the 32.
    uint64_t b = fnv1a(text, 0x84222325cbf29ce4ull);
    char token[64];
    // The first hash fills the first three groups: 0x0123456789abcdef prints as
    // 01234567-89ab-cdef. The second gives its top 16 bits to the fourth group and its low 48 to
    // the last. With braces and hyphens that makes 38 characters, well inside the buffer.
    snprintf(token, sizeof token, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
             static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
    return token;
}

std::string number(double v) {
    char text[40];
    // 17 significant digits bring every finite double back exactly when read again, at the price
    // of forms such as 0.10000000000000001 for 0.1. The longest result has 24 characters.
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string description(const FmuConfig& config) {
    return "The Kelva Plus case at the other end of port " + std::to_string(config.port) +
           ": the inputs are sent on the port each step, the outputs are read back";
}

// What both versions write alike after the CoSimulation element.
std::string logCategoriesAndExperiment(const FmuConfig& config) {
    // Both FMI schemas fix the order of these elements: log categories, then the default
    // experiment, then the model variables. The callers therefore append ModelVariables directly
    // after this text.
    return "  <LogCategories>\n"
           "    <Category name=\"kelvaLibrary\" description=\"every line of the Kelva Plus library\"/>\n"
           "    <Category name=\"kelvaError\" description=\"why a call failed or was refused\"/>\n"
           "  </LogCategories>\n"
           "  <DefaultExperiment startTime=\"0\" stepSize=\"" +
           number(config.step) + "\"/>\n";
}

// Indexed by the kind of a variable, so the entries must stay in the numeric order of
// FmuVariableKind; a kind added there needs its text here.
const char* const kVariableDescriptions[] = {
    "sent on the port every step",
    "read from the port every step",
    "sent once, as an initial value",
    "the peer's initial value",
};

// FMI 2.0: ScalarVariable elements, numbered by their index (1 upward).
std::string modelDescription2(const FmuConfig& config) {
    // Builds the text in document order while collecting the structure lists on the side, because
    // ModelStructure comes after the variables it refers to. KELVA_VERSION is joined to its
    // neighbours by the compiler and so has to be a string literal.
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"" + config.modelName + "\" guid=\"" + config.token +
         "\" description=\"" + description(config) +
         "\" generationTool=\"kelva-fmu (Kelva Plus) " KELVA_VERSION
         "\" variableNamingConvention=\"flat\" numberOfEventIndicators=\"0\">\n";
    // The importer loads the binary by this identifier, so it must equal the file name that
    // fmuBuildCommand gives the binaries; both come from modelName.
    x += "  <CoSimulation modelIdentifier=\"" + config.modelName +
         "\" needsExecutionTool=\"false\" canHandleVariableCommunicationStepSize=\"false\""
         " canInterpolateInputs=\"false\" maxOutputDerivativeOrder=\"0\" canRunAsynchronuously=\"false\""
         " canBeInstantiatedOnlyOncePerProcess=\"true\" canNotUseMemoryManagementFunctions=\"true\""
         " canGetAndSetFMUstate=\"false\" canSerializeFMUstate=\"false\" providesDirectionalDerivative=\"false\"/>\n";
    x += logCategoriesAndExperiment(config) + "  <ModelVariables>\n";
    // The three fixed variables hold value references 0, 1 and 2, so kFirstVariableReference has
    // to stay above 2. Their names are refused for user variables in addVariables.
    x += "    <ScalarVariable name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\""
         " description=\"the communication point\"><Real/></ScalarVariable>\n";
    x += "    <ScalarVariable name=\"port\" valueReference=\"1\" causality=\"parameter\" variability=\"fixed\""
         " initial=\"exact\" description=\"the Kelva Plus port\"><Integer start=\"" +
         std::to_string(config.port) + "\"/></ScalarVariable>\n";
    x += "    <ScalarVariable name=\"programSource\" valueReference=\"2\" causality=\"parameter\""
         " variability=\"fixed\" initial=\"exact\" description=\"2: connect only, never listen\"><Integer start=\"" +
         std::to_string(config.programSource) + "\"/></ScalarVariable>\n";
    std::string outputs, initialUnknowns;
    for (size_t i = 0; i < config.variables.size(); ++i) {
        const FmuVariable& v = config.variables[i];
        std::string reference = std::to_string(kFirstVariableReference + i);
        // The index is the position in ModelVariables counted from 1, not the value reference: the
        // first listed variable is number 4, the third number 6. Another fixed variable above
        // would shift them all and change this offset.
        std::string index = std::to_string(i + 4);  // after time, port and programSource
        x += "    <ScalarVariable name=\"" + v.name + "\" valueReference=\"" + reference + "\" description=\"" +
             kVariableDescriptions[v.kind] + "\"";
        // Start values are written for what the importer supplies, the inputs and the sent
        // parameters. Calculated variables carry none, since FMI 2.0 forbids a start together with
        // initial="calculated".
        switch (v.kind) {
            case kFmuInput:
                x += " causality=\"input\" variability=\"discrete\"><Real start=\"" + number(v.start) + "\"/>";
                break;
            case kFmuOutput:
                x += " causality=\"output\" variability=\"discrete\" initial=\"calculated\"><Real/>";
                outputs += "      <Unknown index=\"" + index + "\"/>\n";
                // An output is listed twice: as an output of the model and, being calculated at
                // the start, as an unknown of the initialization.
                initialUnknowns += "      <Unknown index=\"" + index + "\"/>\n";
                break;
            case kFmuInitialSend:
                x += " causality=\"parameter\" variability=\"fixed\" initial=\"exact\"><Real start=\"" +
                     number(v.start) + "\"/>";
                break;
            case kFmuInitialReceive:
                x += " causality=\"calculatedParameter\" variability=\"fixed\" initial=\"calculated\"><Real/>";
                // Known only after initialization, but not an output, so it enters this list
                // alone.
                initialUnknowns += "      <Unknown index=\"" + index + "\"/>\n";
                break;
        }
        x += "</ScalarVariable>\n";
    }
    x += "  </ModelVariables>\n  <ModelStructure>\n";
    // A list without entries is left out with its enclosing element, for instance Outputs when
    // only --send was given.
    if (!outputs.empty()) x += "    <Outputs>\n" + outputs + "    </Outputs>\n";
    if (!initialUnknowns.empty()) x += "    <InitialUnknowns>\n" + initialUnknowns + "    </InitialUnknowns>\n";
    x += "  </ModelStructure>\n</fmiModelDescription>\n";
    return x;
}

// FMI 3.0: typed variable elements, named in the structure by reference.
std::string modelDescription3(const FmuConfig& config) {
    // Carries the same content as modelDescription2 in the other schema: the token is called
    // instantiationToken, the element name gives the type, and start is an attribute of the
    // variable itself. A change to the variables usually has to be made in both functions.
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<fmiModelDescription fmiVersion=\"3.0\" modelName=\"" + config.modelName + "\" instantiationToken=\"" +
         config.token + "\" description=\"" + description(config) +
         "\" generationTool=\"kelva-fmu (Kelva Plus) " KELVA_VERSION "\" variableNamingConvention=\"flat\">\n";
    x += "  <CoSimulation modelIdentifier=\"" + config.modelName +
         "\" needsExecutionTool=\"false\" canBeInstantiatedOnlyOncePerProcess=\"true\""
         " canGetAndSetFMUState=\"false\" canSerializeFMUState=\"false\" providesDirectionalDerivatives=\"false\""
         " providesAdjointDerivatives=\"false\" providesPerElementDependencies=\"false\""
         " canHandleVariableCommunicationStepSize=\"false\" maxOutputDerivativeOrder=\"0\""
         " providesIntermediateUpdate=\"false\" mightReturnEarlyFromDoStep=\"false\""
         " canReturnEarlyAfterIntermediateUpdate=\"false\" hasEventMode=\"false\""
         " providesEvaluateDiscreteStates=\"false\"/>\n";
    x += logCategoriesAndExperiment(config) + "  <ModelVariables>\n";
    x += "    <Float64 name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\""
         " description=\"the communication point\"/>\n";
    x += "    <Int32 name=\"port\" valueReference=\"1\" causality=\"parameter\" variability=\"fixed\""
         " description=\"the Kelva Plus port\" start=\"" +
         std::to_string(config.port) + "\"/>\n";
    x += "    <Int32 name=\"programSource\" valueReference=\"2\" causality=\"parameter\" variability=\"fixed\""
         " description=\"2: connect only, never listen\" start=\"" +
         std::to_string(config.programSource) + "\"/>\n";
    std::string outputs, initialUnknowns;
    for (size_t i = 0; i < config.variables.size(); ++i) {
        const FmuVariable& v = config.variables[i];
        std::string reference = std::to_string(kFirstVariableReference + i);
        x += "    <Float64 name=\"" + v.name + "\" valueReference=\"" + reference + "\" description=\"" +
             kVariableDescriptions[v.kind] + "\"";
        switch (v.kind) {
            case kFmuInput:
                x += " causality=\"input\" variability=\"discrete\" start=\"" + number(v.start) + "\"/>\n";
                break;
            case kFmuOutput:
                x += " causality=\"output\" variability=\"discrete\" initial=\"calculated\"/>\n";
                // Entries point at the value reference, so no position has to be worked out as for
                // FMI 2.0.
                outputs += "    <Output valueReference=\"" + reference + "\"/>\n";
                initialUnknowns += "    <InitialUnknown valueReference=\"" + reference + "\"/>\n";
                break;
            case kFmuInitialSend:
                x += " causality=\"parameter\" variability=\"fixed\" start=\"" + number(v.start) + "\"/>\n";
                break;
            case kFmuInitialReceive:
                x += " causality=\"calculatedParameter\" variability=\"fixed\" initial=\"calculated\"/>\n";
                initialUnknowns += "    <InitialUnknown valueReference=\"" + reference + "\"/>\n";
                break;
        }
    }
    // The entries have no enclosing lists here, so an empty string simply adds nothing. The schema
    // wants the outputs before the initial unknowns.
    x += "  </ModelVariables>\n  <ModelStructure>\n" + outputs + initialUnknowns + "  </ModelStructure>\n";
    x += "</fmiModelDescription>\n";
    return x;
}

// Adds the names of a list option (NAME or NAME=VALUE) as variables.
bool addVariables(const char* option, const char* list, FmuVariableKind kind, bool startsAllowed, FmuConfig* config,
                  std::string* why) {
    // Variables are appended in list order, which becomes the order of their value references. On
    // a bad field the earlier ones stay in config, so the caller has to give up the whole command,
    // as fmuBuildCommand does.
    for (const std::string& field : splitFields(list)) {
        FmuVariable v;
        v.kind = kind;
        v.start = 0.0;
        size_t equals = field.find('=');
        // For "u1=2.5" the equals sign is at 2, giving the name "u1" and the text "2.5". Without
        // one, find returns npos, substr takes the whole field and the start stays 0.
        v.name = field.substr(0, equals);
        if (equals != std::string::npos) {
            if (!startsAllowed) {
                *why = std::string("option '") + option + "' takes names only, no start values: " + field;
                return false;
            }
            if (!parseValue(field.substr(equals + 1), &v.start)) {
                *why = std::string("option '") + option + "': the start value of " + v.name + " is not a number";
                return false;
            }
        }
        if (!isCName(v.name)) {
            *why = std::string("option '") + option + "': '" + v.name +
                   "' is not a variable name (letters, digits and '_', not starting with a digit)";
            return false;
        }
        if (v.name == "time" || v.name == "port" || v.name == "programSource") {
            *why = "the name '" + v.name + "' is the FMU's own variable; choose another";
            return false;
        }
        // Compares with the variables of all kinds added so far, so one name cannot serve as both
        // an input and an output.
        for (const FmuVariable& other : config->variables) {
            if (other.name == v.name) {
                *why = "the variable name '" + v.name + "' is given twice";
                return false;
            }
        }
        config->variables.push_back(v);
    }
    return true;
}

// Adds one file from memory; libzip copies the bytes when the archive is
// written, so the text must live until zip_close.
bool addText(zip_t* archive, const std::string& name, const std::string& text) {
    // The last argument 0 leaves the buffer with the caller: libzip will not free it.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    if (source == nullptr) return false;
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        // The archive takes over the source only when the add succeeds; after a failure it still
        // belongs to this function.
        zip_source_free(source);
        return false;
    }
    return true;
}

}  // namespace

// Checks the whole command line before reading any input, and gathers all contents in memory
// before libzip writes the output.
int fmuBuildCommand(int argc, char** argv, const char* toolPath) {
    FmuConfig config;
    const char* send = nullptr;
    const char* receive = nullptr;
    const char* initialSend = nullptr;
    const char* initialReceive = nullptr;
    const char* mapPath = nullptr;
    const char* output = nullptr;
    bool portGiven = false;
    std::vector<std::string> binaryFolders;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Tested before a value is demanded, since help and version stand alone while every other
        // option takes one.
        if (answerHelpOrVersion(arg, "kelva-fmu", kUsage)) return 0;
        if (arg.compare(0, 1, "-") != 0) return usageError("unexpected argument '" + arg + "'");
        if (i + 1 >= argc) return usageError("option '" + arg + "' needs a value");
        // The next argument is taken as it is, even with a leading '-', so "--source -1" is not
        // mistaken for two options. A repeated option overrides the earlier one, except
        // --binaries, which collects folders.
        const char* value = argv[++i];
        if (arg == "--name") {
            config.modelName = value;
        } else if (arg == "--port") {
            double port = 0;
            if (!parseValue(value, &port) || port != static_cast<int32_t>(port) || port < 1 || port > 65535)
                return usageError(std::string("option '--port' needs a port from 1 to 65535, not '") + value + "'");
            config.port = static_cast<int32_t>(port);
            portGiven = true;
        } else if (arg == "--source") {
            double source = 0;
            if (!parseValue(value, &source) || source != static_cast<int32_t>(source))
                return usageError(std::string("option '--source' needs a whole number, not '") + value + "'");
            config.programSource = static_cast<int32_t>(source);
        } else if (arg == "--step") {
            // The negated comparison also refuses NaN, for which every ordering test is false, and
            // the upper limit refuses infinity.
            if (!parseValue(value, &config.step) || !(config.step > 0.0) || config.step > 1e300)
                return usageError(std::string("option '--step' needs a positive number of seconds, not '") + value +
                                  "'");
        } else if (arg == "--fmi") {
            if (strcmp(value, "2") != 0 && strcmp(value, "3") != 0)
                return usageError(std::string("option '--fmi' is 2 or 3, not '") + value + "'");
            // The test above leaves only "2" or "3", so a single digit is converted.
            config.fmiVersion = value[0] - '0';
        } else if (arg == "--map") {
            mapPath = value;
        } else if (arg == "--send") {
            send = value;
        } else if (arg == "--receive") {
            receive = value;
        } else if (arg == "--initial-send") {
            initialSend = value;
        } else if (arg == "--initial-receive") {
            initialReceive = value;
        } else if (arg == "-o" || arg == "--output") {
            output = value;
        } else if (arg == "--binaries") {
            binaryFolders.push_back(value);
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if (config.modelName.empty()) return usageError("no model name given (--name)");
    if (!isCName(config.modelName))
        return usageError(
            "the model name '" + config.modelName +
            "' is not a C name (letters, digits and '_', not starting with a digit): it names the binary");
    if (!portGiven) return usageError("no port given (--port)");
    if (mapPath == nullptr) return usageError("no mapping file given (--map)");
    // Every accepted --step is above zero, so a value that is not means the option was missing.
    if (config.step <= 0.0) return usageError("no communication step given (--step)");
    if (output == nullptr) return usageError("no output file given (-o)");
    if (send == nullptr && receive == nullptr) return usageError("no variables given (--send, --receive)");
    if (initialReceive != nullptr && initialSend == nullptr)
        return usageError("option '--initial-receive' needs '--initial-send': both ends send the same count");
    std::string why;
    // The order of these calls fixes the references: inputs, outputs, sent initial values, then
    // received ones. With two inputs and one output, the output gets the first reference plus 2.
    // The chain stops at the first bad list, so why describes that one.
    if ((send != nullptr && !addVariables("--send", send, kFmuInput, true, &config, &why)) ||
        (receive != nullptr && !addVariables("--receive", receive, kFmuOutput, false, &config, &why)) ||
        (initialSend != nullptr &&
         !addVariables("--initial-send", initialSend, kFmuInitialSend, true, &config, &why)) ||
        (initialReceive != nullptr &&
         !addVariables("--initial-receive", initialReceive, kFmuInitialReceive, false, &config, &why)))
        return usageError(why);
    // Without --initial-send the inputs' start values are what the start-up sends, so they are
    // counted instead. With --receive alone the count is 0 and the command is refused; 256 passes
    // and 257 does not.
    int32_t initialCount =
        initialSend != nullptr ? countOfKind(config, kFmuInitialSend) : countOfKind(config, kFmuInput);
    if (initialCount < 1)
        return usageError("the start-up sends at least one initial value: give '--send' or '--initial-send' a name");
    if (initialCount > 256)
        return usageError("the start-up receives at most 256 initial values; " + std::to_string(initialCount) +
                          " were given");

    std::string mapText;
    if (!readFile(mapPath, true, &mapText)) return failure(std::string("cannot read the mapping file ") + mapPath);
    // The map gets this fixed name inside the FMU whatever the given file was called. It is set
    // before the token is made, so that the hash sees the final configuration.
    config.mapFile = "coupling.map";
    config.token = tokenOf(config, mapText);

    std::vector<Platform> platforms = findBinaries(config.fmiVersion, binaryFolders, toolPath);
    // One platform is enough; the FMU then carries only that one.
    if (platforms.empty())
        return failure("no generic FMI " + std::to_string(config.fmiVersion) + ".0 binary (kelvaplus-fmi" +
                       std::to_string(config.fmiVersion) + ".so or .dll) was found; name its folder with --binaries");

    std::string descriptionText = config.fmiVersion == 2 ? modelDescription2(config) : modelDescription3(config);
    std::string configText = fmuConfigText(config);
    int error = 0;
    // An existing file is treated as empty, but libzip replaces it only in zip_close, so an error
    // before that leaves the old FMU in place.
    zip_t* archive = zip_open(output, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_error_t detail;
        zip_error_init_with_code(&detail, error);
        // With no archive to ask, the code is turned into text through a zip_error_t. The text is
        // copied before zip_error_fini releases it.
        std::string text = zip_error_strerror(&detail);
        zip_error_fini(&detail);
        return failure(std::string("cannot write ") + output + ": " + text);
    }
    // The chain ends at the first step that fails, so the archive's error text below belongs to
    // that step.
    bool ok = addText(archive, "modelDescription.xml", descriptionText) &&
              zip_dir_add(archive, "resources", ZIP_FL_ENC_UTF_8) >= 0 &&
              addText(archive, "resources/" + config.mapFile, mapText) &&
              addText(archive, std::string("resources/") + kFmuConfigFile, configText) &&
              zip_dir_add(archive, "binaries", ZIP_FL_ENC_UTF_8) >= 0;
    // Sized once for all platforms: the archive keeps pointers into these strings until zip_close,
    // and a vector that grew could move them.
    std::vector<std::string> binaries(platforms.size());
    for (size_t i = 0; ok && i < platforms.size(); ++i) {
        if (!readFile(platforms[i].source, true, &binaries[i])) {
            // This error comes from reading a file, not from libzip, so it gets its own message
            // and the archive is dropped here.
            zip_discard(archive);
            return failure("cannot read the generic binary " + platforms[i].source);
        }
        std::string folder = "binaries/" + platforms[i].folder;
        ok = zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8) >= 0 &&
             addText(archive, folder + "/" + config.modelName + platforms[i].suffix, binaries[i]);
    }
    if (!ok) {
        // Copied first, because the error text belongs to the archive that zip_discard frees.
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        return failure(std::string("cannot write ") + output + ": " + text);
    }
    // The buffers are read, compressed and written here, so a full disk shows up only now. A
    // failed close leaves the archive open, and it still has to be discarded.
    if (zip_close(archive) != 0) {
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        return failure(std::string("cannot write ") + output + ": " + text);
    }
    printf("%s: FMI %d.0 co-simulation FMU %s for port %d, step %s s:", output, config.fmiVersion,
           config.modelName.c_str(), config.port, number(config.step).c_str());
    for (const Platform& p : platforms) printf(" binaries/%s", p.folder.c_str());
    printf("\n");
    return 0;
}
