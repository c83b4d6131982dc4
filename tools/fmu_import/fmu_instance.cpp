// The FMU's functions found by name in its binary and called in the order
// the standard gives for co-simulation; its log lines go to the standard
// error as they come, "MODEL: STATUS [CATEGORY] MESSAGE", so that a failing
// step shows the FMU's own reasons right above kelva-fmu's line.
#include "tools/fmu_import/fmu_instance.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// Indexed by the status value, so the order has to follow FmuStatus.
const char* const kStatusNames[] = {"OK", "Warning", "Discard", "Error", "Fatal", "Pending"};

// The status comes from foreign code, so it is checked against the table's range before it is used
// as an index.
const char* statusWord(int32_t status) {
    return status >= 0 && status <= kFmuPending ? kStatusNames[status] : "an unknown status";
}

// Both versions' log callbacks end here. The instance is whatever the FMU hands back as its
// environment, so a null one is still printed, under the name "FMU", but counted nowhere.
void printLogLine(FmuInstance* fmu, int32_t status, const char* category, const char* message) {
    if (fmu != nullptr) ++fmu->logLines;
    fprintf(stderr, "%s: %s [%s] %s\n", fmu != nullptr ? fmu->modelIdentifier.c_str() : "FMU", statusWord(status),
            category != nullptr ? category : "", message != nullptr ? message : "");
    // Pushes the line out at once, so that it is not lost if the FMU brings the process down next.
    fflush(stderr);
}

// FMI 2.0 logs in the manner of printf, with the values as further arguments, so the text is put
// together here first. Anything beyond 4095 characters is cut off.
void fmi2Log(fmi2ComponentEnvironment environment, fmi2String, fmi2Status status, fmi2String category,
             fmi2String message, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, message);
    vsnprintf(text, sizeof text, message != nullptr ? message : "", arguments);
    va_end(arguments);
    printLogLine(static_cast<FmuInstance*>(environment), static_cast<int32_t>(status), category, text);
}

// FMI 3.0 hands over finished text, so a percent sign in it is printed as it stands.
void fmi3Log(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category, fmi3String message) {
    printLogLine(static_cast<FmuInstance*>(environment), static_cast<int32_t>(status), category, message);
}

// Stores the symbol's address in a typed function pointer. With a missing list, an absent name is
// added to it and the caller decides later; with a null list the function is optional and its
// pointer simply stays null.
template <typename Function>
void lookUp(FmuInstance* fmu, const char* name, Function* function, std::vector<std::string>* missing) {
    void* address = codeSymbol(fmu->code, name);
    if (address == nullptr && missing != nullptr) missing->push_back(name);
    // The bits are copied because C++ does not promise a cast from an object pointer to a function
    // pointer on every platform.
    memcpy(function, &address, sizeof *function);
}

// file:// URI of a folder, as FMI 2.0 wants the resource location: the
// path's separators as slashes, and every byte outside the unreserved ones
// and "/" percent-encoded.
std::string fileUri(const std::string& path) {
    std::string uri = "file://";
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) uri += '/';
    for (unsigned char c : path) {
        if (c == '\\') c = '/';
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminator. The loop's unsigned
            // char keeps bytes from 0x80 up at two digits, where a signed one could print as a
            // long negative value.
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", c);
            uri += escape;
        }
    }
    return uri;
}

// Wraps the FMU's calls so that no bad status goes by unseen: Fatal sets both flags, Error only
// failed, and nothing here clears them again. The status is passed through unchanged, so the call
// can stand in a return.
int32_t noted(FmuInstance* fmu, int32_t status) {
    if (status == kFmuFatal) fmu->fatal = true;
    if (status == kFmuError || status == kFmuFatal) fmu->failed = true;
    return status;
}

}  // namespace

// After success, code and all required function pointers of the one version are set; the other
// version's table stays null. Any major version other than 2 is looked up as FMI 3.0.
bool fmuLoad(const ModelDescription& description, const std::string& binaryPath, FmuInstance* fmu,
             std::string* problem) {
    fmu->fmiMajor = description.fmiMajor;
    fmu->modelIdentifier = description.modelIdentifier;
    char reason[1024] = "";
    fmu->code = codeLoad(binaryPath.c_str(), reason, sizeof reason);
    if (fmu->code == nullptr) {
        // The system's text names the unpacked file's path first, which
        // says nothing to the user: the entry's name is told already.
        std::string text = reason;
        // The 2 is the length of ": ". For a binary at /tmp/m.so, "/tmp/m.so: wrong format" is cut
        // to "wrong format"; text that starts otherwise is kept whole.
        if (text.compare(0, binaryPath.size() + 2, binaryPath + ": ") == 0) text = text.substr(binaryPath.size() + 2);
        *problem = "cannot be loaded: " + text;
        return false;
    }
    std::vector<std::string> missing;
    if (fmu->fmiMajor == 2) {
        Fmi2Functions* f = &fmu->fmi2;
        lookUp(fmu, "fmi2Instantiate", &f->instantiate, &missing);
        lookUp(fmu, "fmi2FreeInstance", &f->freeInstance, &missing);
        lookUp(fmu, "fmi2SetupExperiment", &f->setupExperiment, &missing);
        lookUp(fmu, "fmi2EnterInitializationMode", &f->enterInitializationMode, &missing);
        lookUp(fmu, "fmi2ExitInitializationMode", &f->exitInitializationMode, &missing);
        lookUp(fmu, "fmi2Terminate", &f->terminate, &missing);
        lookUp(fmu, "fmi2GetReal", &f->getReal, &missing);
        lookUp(fmu, "fmi2SetReal", &f->setReal, &missing);
        lookUp(fmu, "fmi2DoStep", &f->doStep, &missing);
        // Passed without the missing list, so an FMU that lacks it still loads; fmuDoStep tests
        // the pointer before use.
        lookUp(fmu, "fmi2GetBooleanStatus", &f->getBooleanStatus, nullptr);
    } else {
        Fmi3Functions* f = &fmu->fmi3;
        lookUp(fmu, "fmi3InstantiateCoSimulation", &f->instantiateCoSimulation, &missing);
        lookUp(fmu, "fmi3FreeInstance", &f->freeInstance, &missing);
        lookUp(fmu, "fmi3EnterInitializationMode", &f->enterInitializationMode, &missing);
        lookUp(fmu, "fmi3ExitInitializationMode", &f->exitInitializationMode, &missing);
        lookUp(fmu, "fmi3Terminate", &f->terminate, &missing);
        lookUp(fmu, "fmi3GetFloat64", &f->getFloat64, &missing);
        lookUp(fmu, "fmi3SetFloat64", &f->setFloat64, &missing);
        lookUp(fmu, "fmi3DoStep", &f->doStep, &missing);
    }
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        *problem = "lacks the function" + std::string(missing.size() > 1 ? "s " : " ") + names;
        // The pointers found so far lead into this binary and must not be called after this.
        // Clearing code keeps a later fmuRelease from unloading it twice.
        codeUnload(fmu->code);
        fmu->code = nullptr;
        return false;
    }
    return true;
}

bool fmuInstantiate(FmuInstance* fmu, const ModelDescription& description, const std::string& unpackedFolder,
                    bool loggingOn) {
    std::string resources = unpackedFolder + "/resources";
    if (fmu->fmiMajor == 2) {
        // FMI 2.0 passes the callbacks by pointer and the FMU may go on using them, so they live
        // on the heap until fmuRelease. They carry fmu itself as the environment for the log, so
        // the FmuInstance must not be moved or copied elsewhere while the instance lives.
        fmu->callbacks = new fmi2CallbackFunctions{fmi2Log, calloc, free, nullptr, fmu};
        fmu->component = fmu->fmi2.instantiate(fmu->modelIdentifier.c_str(), fmi2CoSimulation,
                                               description.token.c_str(), fileUri(resources).c_str(), fmu->callbacks,
                                               fmi2False, loggingOn ? fmi2True : fmi2False);
    } else {
        // The resource path of FMI 3.0 is a plain path that ends in a separator.
        std::string path = resources + "/";
        // FMI 3.0 takes the log callback and its environment directly, so no struct has to be
        // kept. The null and 0 after the two switches mean that no variables are set between
        // steps, and the last null that no intermediate updates are wanted.
        fmu->component = fmu->fmi3.instantiateCoSimulation(
            fmu->modelIdentifier.c_str(), description.token.c_str(), path.c_str(), fmi3False, loggingOn,
            fmi3False /* no event mode */, fmi3False /* no early return */, nullptr, 0, fmu, fmi3Log, nullptr);
    }
    // Even when this is false, fmuRelease is still needed: it frees the callbacks and unloads the
    // binary.
    return fmu->component != nullptr;
}

// None of the calls from here to fmuTerminate looks at fatal or failed first; stopping after a bad
// status is up to the caller.
int32_t fmuEnterInitialization(FmuInstance* fmu, double stopTime) {
    if (fmu->fmiMajor == 2) {
        // FMI 2.0 announces the times in a call of its own before initialization, FMI 3.0 in the
        // same call. No tolerance is given, hence false and 0.0. A warning lets the second call go
        // ahead; any worse status is returned without it.
        int32_t status = noted(fmu, fmu->fmi2.setupExperiment(fmu->component, fmi2False, 0.0, 0.0, fmi2True, stopTime));
        if (!fmuStatusOk(status)) return status;
        return noted(fmu, fmu->fmi2.enterInitializationMode(fmu->component));
    }
    return noted(fmu, fmu->fmi3.enterInitializationMode(fmu->component, fmi3False, 0.0, 0.0, fmi3True, stopTime));
}

int32_t fmuExitInitialization(FmuInstance* fmu) {
    if (fmu->fmiMajor == 2) return noted(fmu, fmu->fmi2.exitInitializationMode(fmu->component));
    return noted(fmu, fmu->fmi3.exitInitializationMode(fmu->component));
}

int32_t fmuSetReals(FmuInstance* fmu, const uint32_t* references, const double* values, size_t count) {
    // With nothing to set the FMU is not called at all, so the arrays may be null.
    if (count == 0) return kFmuOK;
    if (fmu->fmiMajor == 2) return noted(fmu, fmu->fmi2.setReal(fmu->component, references, count, values));
    // FMI 3.0 counts the values apart from the references, because one reference can stand for an
    // array. Passing count twice holds only while each reference is a scalar, which
    // carriesOneDouble tells.
    return noted(fmu, fmu->fmi3.setFloat64(fmu->component, references, count, values, count));
}

int32_t fmuGetReals(FmuInstance* fmu, const uint32_t* references, double* values, size_t count) {
    if (count == 0) return kFmuOK;
    if (fmu->fmiMajor == 2) return noted(fmu, fmu->fmi2.getReal(fmu->component, references, count, values));
    return noted(fmu, fmu->fmi3.getFloat64(fmu->component, references, count, values, count));
}

int32_t fmuDoStep(FmuInstance* fmu, double time, double step, bool* endRequested) {
    *endRequested = false;
    if (fmu->fmiMajor == 2) {
        // The final fmi2True tells the FMU that the run will not go back to a state before this
        // point, so it need not keep one.
        int32_t status = noted(fmu, fmu->fmi2.doStep(fmu->component, time, step, fmi2True));
        // FMI 2.0 has no end flag in doStep: an FMU that wants to stop returns Discard and says so
        // only when asked. The status stays Discard, which fmuStatusOk rejects, so the caller has
        // to look at endRequested before treating the step as failed.
        if (status == kFmuDiscard && fmu->fmi2.getBooleanStatus != nullptr) {
            fmi2Boolean terminated = fmi2False;
            if (fmu->fmi2.getBooleanStatus(fmu->component, fmi2Terminated, &terminated) == fmi2OK && terminated)
                *endRequested = true;
        }
        return status;
    }
    // FMI 3.0 answers through these output arguments. The instance was made without event mode and
    // early return, so only the wish to terminate is handed on, whatever the status.
    fmi3Boolean eventNeeded = fmi3False;
    fmi3Boolean terminate = fmi3False;
    fmi3Boolean earlyReturn = fmi3False;
    fmi3Float64 lastTime = time;
    int32_t status = noted(
        fmu, fmu->fmi3.doStep(fmu->component, time, step, fmi3True, &eventNeeded, &terminate, &earlyReturn, &lastTime));
    *endRequested = terminate;
    return status;
}

int32_t fmuTerminate(FmuInstance* fmu) {
    if (fmu->fmiMajor == 2) return noted(fmu, fmu->fmi2.terminate(fmu->component));
    return noted(fmu, fmu->fmi3.terminate(fmu->component));
}

// Also does for an instance that was only half set up, since each part is tested on its own. The
// order matters: freeInstance is code in the binary and may still log or free memory through the
// callbacks, so it comes before the unload and the delete. The pointers are cleared, so a second
// call does nothing.
void fmuRelease(FmuInstance* fmu) {
    if (fmu->component != nullptr && !fmu->fatal) {
        if (fmu->fmiMajor == 2)
            fmu->fmi2.freeInstance(fmu->component);
        else
            fmu->fmi3.freeInstance(fmu->component);
    }
    fmu->component = nullptr;
    // After Fatal the binary stays loaded: its state may be beyond a clean
    // unload, and the process ends soon.
    if (fmu->code != nullptr && !fmu->fatal) codeUnload(fmu->code);
    fmu->code = nullptr;
    delete fmu->callbacks;
    fmu->callbacks = nullptr;
}

std::string fmuStatusName(const FmuInstance& fmu, int32_t status) {
    return std::string(fmu.fmiMajor == 2 ? "fmi2" : "fmi3") + statusWord(status);
}

std::string fmuFunctionName(const FmuInstance& fmu, const char* function) {
    return std::string(fmu.fmiMajor == 2 ? "fmi2" : "fmi3") + function;
}

// Discard is not OK here, although after fmuDoStep it may only mean that the FMU wants to end.
bool fmuStatusOk(int32_t status) { return status == kFmuOK || status == kFmuWarning; }
