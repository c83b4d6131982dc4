// A small FMI importer for the tests of exported FMUs: it loads each FMU's
// binary from an unpacked FMU and drives it in the order the standard gives
// for co-simulation (FMI 2.0: instantiate, set up the experiment, set the
// parameters and start values, enter and exit initialization mode, then per
// step set inputs, do the step, get outputs; terminate, free; FMI 3.0 alike).
// Every log line of the FMU is printed as "LOG <instance> <status>
// <category>: <text>". The value references come from the model
// description (the test reads them with xmllint).
//
//   fmu_importer heat   --fmi V --fmu DIR,ID,TOKEN [--fmu ...] --in VR --out VR
//                       --init-in VR,VR --init-out VR,VR [--port-vr VR --set-port P ...]
//       each FMU stands for the example's aluminium block (heat_case B); this
//       program simulates the copper block (heat_case A) against each, steps
//       them in turn, and checks the energy and the equilibrium as the example
//       does
//   fmu_importer values --fmi V --fmu DIR,ID,TOKEN [--fmu ...] --in VRS --out VRS
//                       --steps N [--expect-init-error | --expect-step-error S]
//                       [--port-vr VR --set-port P ...] [--source-vr VR --set-source S]
//       plays role A of the fault programs (tests/faults/fault_values.h): sends
//       A's values, checks every value read against B's bit for bit
//   fmu_importer twice  --fmi V --fmu DIR,ID,TOKEN
//       a second instantiation is refused while the first lives, and allowed
//       once it is freed
//
// The last line is "PASS importer" or "FAIL importer: why" (exit 0 or 1);
// "ALIVE" before it says the process lived through whatever the FMU met.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "../faults/fault_values.h"
#include "fmi/fmi2_interface.h"
#include "fmi/fmi3_interface.h"
#include "load_library.h"

#ifndef KELVA_FMU_PLATFORM_2
#error "the build names this system's platform folders and binary suffix"
#endif

namespace {

// Raised by fail alone and read at the end of main, where a count above zero holds back the PASS
// line and makes the exit status 1.
int failures = 0;

// Records a failure and returns, so one run can report several. A caller that cannot go on after
// it has to return by itself. The flush gets the line out even if the FMU crashes the process
// next.
void fail(const std::string& why) {
    ++failures;
    printf("FAIL importer: %s\n", why.c_str());
    fflush(stdout);
}

// The index is the numeric value of fmi2Status. fmi3Status has the same values 0 to 4 and no
// Pending, so one table serves both versions; a number outside it gives "?".
const char* statusName(int status) {
    static const char* const names[] = {"OK", "Warning", "Discard", "Error", "Fatal", "Pending"};
    return status >= 0 && status <= 5 ? names[status] : "?";
}

// ------------------------------------------------------------- loggers --

void logLine(const char* instance, int status, const char* category, const char* text) {
    printf("LOG %s %s %s: %s\n", instance, statusName(status), category, text);
    fflush(stdout);
}

// FMI 2.0 hands the logger a printf format with its arguments, so the text has to be built here,
// while logger3 gets it finished.
void logger2(fmi2ComponentEnvironment environment, fmi2String instanceName, fmi2Status status, fmi2String category,
             fmi2String message, ...) {
    (void)environment;
    // vsnprintf cuts a longer message to 4095 characters and still ends it with a null.
    char text[4096];
    va_list values;
    va_start(values, message);
    vsnprintf(text, sizeof text, message, values);
    va_end(values);
    logLine(instanceName, status, category, text);
}

// The FMI 3.0 callback carries no instance name. instantiate therefore passes the characters of
// fmu.name as the environment, and they must stay unchanged and in place while the instance lives.
void logger3(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category, fmi3String message) {
    logLine(static_cast<const char*>(environment), status, category, message);
}

// ---------------------------------------------------------------- FMUs --

struct Fmu {
    int version = 2;
    std::string dir, id, token, name;
    void* library = nullptr;
    // Null means no living instance. freeInstance sets it back to null, so freeing twice does
    // nothing the second time.
    void* instance = nullptr;
    std::shared_ptr<fmi2CallbackFunctions> callbacks;  // lives as long as the instances it was given to
    // The communication point the next doStep starts from. It begins at 0.0, the start time given
    // to both FMI versions.
    double time = 0.0;
};

// Looks the function up anew at each call. A missing export ends the process with status 1 at
// once, before the ALIVE line, so callers use the result without a null check.
template <typename F>
F symbol(Fmu& fmu, const char* name) {
    void* found = findSymbol(fmu.library, name);
    if (found == nullptr) {
        fail(fmu.id + " exports no " + name);
        exit(1);
    }
    return reinterpret_cast<F>(found);
}

// The name is used twice: FMI2(fmu, fmi2DoStep) looks up the string "fmi2DoStep" and casts the
// address to the type fmi2DoStepFunction.
#define FMI2(fmu, name) symbol<name##Function>(fmu, #name)
#define FMI3(fmu, name) symbol<name##Function>(fmu, #name)

// Returns false only when the binary cannot be opened. A wrong version or types platform counts as
// a failure, but the run goes on with that FMU.
bool load(Fmu& fmu) {
    // The two standards name the platform folders differently, hence a constant for each. With dir
    // "/tmp/f" and id "heat" the path is /tmp/f/binaries/, the folder, then /heat and the suffix.
    std::string binary = fmu.dir + "/binaries/" + (fmu.version == 2 ? KELVA_FMU_PLATFORM_2 : KELVA_FMU_PLATFORM_3) +
                         "/" + fmu.id + KELVA_FMU_SUFFIX;
    std::string why;
    fmu.library = openLibrary(binary, &why);
    if (fmu.library == nullptr) {
        fail("cannot load " + binary + ": " + why);
        return false;
    }
    if (fmu.version == 2) {
        if (strcmp(FMI2(fmu, fmi2GetVersion)(), "2.0") != 0) fail(fmu.id + ": fmi2GetVersion is not 2.0");
        if (strcmp(FMI2(fmu, fmi2GetTypesPlatform)(), "default") != 0) fail(fmu.id + ": not the default types");
    } else if (strcmp(FMI3(fmu, fmi3GetVersion)(), "3.0") != 0) {
        fail(fmu.id + ": fmi3GetVersion is not 3.0");
    }
    return true;
}

// Instantiates; the result is the instance or null.
void* instantiate(Fmu& fmu) {
    if (fmu.version == 2) {
        // A file URI: file:///dir, with a Windows drive after the third slash.
        std::string uri = std::string("file://") + (fmu.dir[0] == '/' ? "" : "/") + fmu.dir + "/resources";
        // Made at the first instantiation and used again for a later one, because the FMU keeps
        // the pointer. The two nulls are the step-finished callback, not needed since steps are
        // synchronous, and the environment, which logger2 ignores.
        if (fmu.callbacks == nullptr)
            fmu.callbacks.reset(new fmi2CallbackFunctions{logger2, calloc, free, nullptr, nullptr});
        // The last two arguments keep the FMU invisible and turn its logging on, without which few
        // LOG lines could be expected.
        return FMI2(fmu, fmi2Instantiate)(fmu.name.c_str(), fmi2CoSimulation, fmu.token.c_str(), uri.c_str(),
                                          fmu.callbacks.get(), fmi2False, fmi2True);
    }
    // FMI 3.0 takes a plain path ending in a separator here, not a URI as FMI 2.0 does.
    std::string resources = fmu.dir + "/resources/";
    // Invisible, logging on, no event mode, no early return and no intermediate variables. doStep
    // relies on this when it treats an event or an early return as a failure.
    return FMI3(fmu, fmi3InstantiateCoSimulation)(fmu.name.c_str(), fmu.token.c_str(), resources.c_str(), false, true,
                                                  false, false, nullptr, 0, const_cast<char*>(fmu.name.c_str()),
                                                  logger3, nullptr);
}

int setupExperiment(Fmu& fmu) {
    // No tolerance, start time 0 and no stop time; the start has to agree with the initial
    // Fmu::time.
    if (fmu.version == 2) return FMI2(fmu, fmi2SetupExperiment)(fmu.instance, fmi2False, 0.0, 0.0, fmi2False, 0.0);
    return 0;  // FMI 3.0 gives the experiment to fmi3EnterInitializationMode
}

int enterInitialization(Fmu& fmu) {
    if (fmu.version == 2) return FMI2(fmu, fmi2EnterInitializationMode)(fmu.instance);
    return FMI3(fmu, fmi3EnterInitializationMode)(fmu.instance, false, 0.0, 0.0, false, 0.0);
}

int exitInitialization(Fmu& fmu) {
    if (fmu.version == 2) return FMI2(fmu, fmi2ExitInitializationMode)(fmu.instance);
    return FMI3(fmu, fmi3ExitInitializationMode)(fmu.instance);
}

// Needs one value per reference. FMI 2.0 is told only the number of references, so a shorter
// values vector would be read past its end; FMI 3.0 gets both counts because its variables may be
// arrays.
int setReals(Fmu& fmu, const std::vector<uint32_t>& refs, const std::vector<double>& values) {
    if (fmu.version == 2) return FMI2(fmu, fmi2SetReal)(fmu.instance, refs.data(), refs.size(), values.data());
    return FMI3(fmu, fmi3SetFloat64)(fmu.instance, refs.data(), refs.size(), values.data(), values.size());
}

int getReals(Fmu& fmu, const std::vector<uint32_t>& refs, std::vector<double>* values) {
    // Sizes the result to one value per reference and fills it with -1.0. Several callers ignore
    // the status, and a getter that wrote nothing then leaves -1.0 for their checks to find.
    values->assign(refs.size(), -1.0);
    if (fmu.version == 2) return FMI2(fmu, fmi2GetReal)(fmu.instance, refs.data(), refs.size(), values->data());
    return FMI3(fmu, fmi3GetFloat64)(fmu.instance, refs.data(), refs.size(), values->data(), values->size());
}

int setInteger(Fmu& fmu, uint32_t ref, int32_t value) {
    if (fmu.version == 2) {
        fmi2Integer v = value;
        return FMI2(fmu, fmi2SetInteger)(fmu.instance, &ref, 1, &v);
    }
    return FMI3(fmu, fmi3SetInt32)(fmu.instance, &ref, 1, &value, 1);
}

// Advances the FMU from its own clock by one step. The true after the step size promises that the
// importer will not return to an earlier state.
int doStep(Fmu& fmu, double step) {
    int status;
    if (fmu.version == 2) {
        status = FMI2(fmu, fmi2DoStep)(fmu.instance, fmu.time, step, fmi2True);
    } else {
        // Preset to the opposite of what a whole step must report, so an FMU that leaves an output
        // unwritten fails the check below.
        fmi3Boolean eventNeeded = true, terminate = true, early = true;
        fmi3Float64 lastTime = -1.0;
        status = FMI3(fmu, fmi3DoStep)(fmu.instance, fmu.time, step, true, &eventNeeded, &terminate, &early, &lastTime);
        // The end time is compared exactly. An FMU that adds the step to the time it was given
        // gets the same double as this sum.
        if (status == fmi3OK && (eventNeeded || terminate || early || lastTime != fmu.time + step))
            fail(fmu.id + ": fmi3DoStep's out values are not those of a whole step without events");
    }
    // Only OK moves the clock. After a refused step the next attempt starts from the same point,
    // which valuesScenario needs after its step of the wrong size.
    if (status == 0) fmu.time += step;
    return status;
}

int terminate(Fmu& fmu) {
    if (fmu.version == 2) return FMI2(fmu, fmi2Terminate)(fmu.instance);
    return FMI3(fmu, fmi3Terminate)(fmu.instance);
}

void freeInstance(Fmu& fmu) {
    if (fmu.instance == nullptr) return;
    if (fmu.version == 2) {
        FMI2(fmu, fmi2FreeInstance)(fmu.instance);
    } else {
        FMI3(fmu, fmi3FreeInstance)(fmu.instance);
    }
    fmu.instance = nullptr;
}

// ------------------------------------------------------------- options --

std::vector<uint32_t> referenceList(const char* text) {
    // Reads "3,4" as 3, steps over the comma, then reads 4 and stops at the end. An empty text
    // gives an empty list.
    std::vector<uint32_t> list;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        list.push_back(static_cast<uint32_t>(strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        // Stops at a character that is neither digit nor comma. For "3;4" the list ends after 3;
        // without this line strtoul would stay at the semicolon and add zeros for ever.
        if (end == p && *p != '\0') break;
    }
    return list;
}

struct Options {
    std::string scenario;
    int version = 2;
    std::vector<Fmu> fmus;
    std::vector<uint32_t> in, out, initIn, initOut;
    uint32_t portRef = 0, sourceRef = 0;
    // Matched to the FMUs by position: the first --set-port goes to the first --fmu. FMUs beyond
    // the end of the list keep their own port.
    std::vector<int32_t> setPorts;
    int32_t setSource = -1;
    int32_t steps = 0;
    bool expectInitError = false;
    // Counted from 0 like the step loop; -1 means that no step may fail, since no step has that
    // number.
    int32_t expectStepError = -1;
};

// Status 2 sets a wrong command line apart from a failed test, which gives 1.
[[noreturn]] void usage(void) {
    fprintf(stderr, "usage: fmu_importer heat|values|twice --fmi 2|3 --fmu DIR,ID,TOKEN ... (see the source)\n");
    exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) usage();
    o.scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // The one option without a value, so it is handled before the next argument is taken as
        // one.
        if (arg == "--expect-init-error") {
            o.expectInitError = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--fmi") {
            o.version = atoi(value);
        } else if (arg == "--fmu") {
            Fmu fmu;
            std::string spec = value;
            // Splits at the first two commas, so only the token may contain more. In
            // "/tmp/f,heat,T" they are at 6 and 11, and the id is the 4 characters from 7. Without
            // a comma, a + 1 wraps to 0 and the second search fails as well.
            size_t a = spec.find(','), b = spec.find(',', a + 1);
            if (a == std::string::npos || b == std::string::npos) usage();
            fmu.dir = spec.substr(0, a);
            fmu.id = spec.substr(a + 1, b - a - 1);
            fmu.token = spec.substr(b + 1);
            o.fmus.push_back(fmu);
        } else if (arg == "--in") {
            o.in = referenceList(value);
        } else if (arg == "--out") {
            o.out = referenceList(value);
        } else if (arg == "--init-in") {
            o.initIn = referenceList(value);
        } else if (arg == "--init-out") {
            o.initOut = referenceList(value);
        } else if (arg == "--port-vr") {
            o.portRef = static_cast<uint32_t>(atoi(value));
        } else if (arg == "--source-vr") {
            o.sourceRef = static_cast<uint32_t>(atoi(value));
        } else if (arg == "--set-port") {
            o.setPorts.push_back(atoi(value));
        } else if (arg == "--set-source") {
            o.setSource = atoi(value);
        } else if (arg == "--steps") {
            o.steps = atoi(value);
        } else if (arg == "--expect-step-error") {
            o.expectStepError = atoi(value);
        } else {
            usage();
        }
    }
    // Done after the loop, so --fmi may stand before or after the --fmu options it applies to.
    if (o.fmus.empty() || (o.version != 2 && o.version != 3)) usage();
    for (size_t k = 0; k < o.fmus.size(); ++k) {
        o.fmus[k].version = o.version;
        // The position keeps the names apart when the same FMU is given twice, as in heat_0 and
        // heat_1.
        o.fmus[k].name = o.fmus[k].id + "_" + std::to_string(k);
    }
    return o;
}

// Instantiates and sets the parameters the options name; false when the
// FMU refused.
bool start(Options& o, size_t k) {
    Fmu& fmu = o.fmus[k];
    if (!load(fmu)) return false;
    fmu.instance = instantiate(fmu);
    if (fmu.instance == nullptr) {
        fail(fmu.id + ": instantiation refused");
        return false;
    }
    // From here on a refusal is counted but does not stop the start. The parameters are set now
    // because they must be in place before initialization mode is entered.
    if (setupExperiment(fmu) != 0) fail(fmu.id + ": the experiment was refused");
    if (k < o.setPorts.size() && setInteger(fmu, o.portRef, o.setPorts[k]) != 0) fail(fmu.id + ": port refused");
    if (o.setSource >= 0 && setInteger(fmu, o.sourceRef, o.setSource) != 0) fail(fmu.id + ": programSource refused");
    return true;
}

// The port FMU k really uses: the one set by option, else the default read back from the FMU,
// which therefore must be instantiated already. The expected values depend on it.
int32_t portOf(Options& o, size_t k) {
    Fmu& fmu = o.fmus[k];
    if (k < o.setPorts.size()) return o.setPorts[k];
    int32_t port = 0;
    if (fmu.version == 2) {
        fmi2Integer v = 0;
        FMI2(fmu, fmi2GetInteger)(fmu.instance, &o.portRef, 1, &v);
        port = v;
    } else {
        FMI3(fmu, fmi3GetInt32)(fmu.instance, &o.portRef, 1, &port, 1);
    }
    return port;
}

// ------------------------------------------------------------ scenarios --

double bitsValue(uint64_t bits) {
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// One role's values for a step, with step -1 standing for the initial values. Each side can work
// out the other's from the same formula, so nothing but the coupled values has to be exchanged.
std::vector<double> roleValues(char from, int32_t port, int32_t step, size_t count) {
    std::vector<double> values;
    for (size_t k = 0; k < count; ++k)
        values.push_back(bitsValue(valueBits(from, port, step, static_cast<int32_t>(k))));
    return values;
}

// Compares bytes, not numbers: 0.0 and -0.0 differ, and two NaNs with the same bits match, which
// == would get the other way round. Checking the sizes first keeps memcmp inside both vectors.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Takes the FMUs through each phase side by side: start values and entering initialization for the
// whole list, then leaving it, then the steps in turn. In each step the inputs are set first, and
// the outputs read afterwards must be the peer's values of that same step.
void valuesScenario(Options& o) {
    const double step = 0.001;  // the fault peer checks this time step
    std::vector<int32_t> ports;
    for (size_t k = 0; k < o.fmus.size(); ++k) {
        if (!start(o, k)) return;
        ports.push_back(portOf(o, k));
        if (setReals(o.fmus[k], o.in, roleValues('A', ports[k], -1, o.in.size())) != 0) fail("start values refused");
        if (enterInitialization(o.fmus[k]) != 0) fail("entering initialization mode failed");
    }
    for (size_t k = 0; k < o.fmus.size(); ++k) {
        int status = exitInitialization(o.fmus[k]);
        printf("INIT %s %s\n", o.fmus[k].id.c_str(), statusName(status));
        // Only Error (3) satisfies the expectation. The instance is freed either way, and the
        // scenario ends after this loop.
        if (o.expectInitError) {
            if (status != 3)
                fail("leaving initialization mode gave " + std::string(statusName(status)) + ", not Error");
            freeInstance(o.fmus[k]);
            continue;
        }
        // A warning (the peer's time step differs) is no failure.
        if (status != 0 && status != 1) {
            fail("leaving initialization mode failed");
            return;
        }
        std::vector<double> initial;
        getReals(o.fmus[k], o.out, &initial);
        if (!sameBits(initial, roleValues('B', ports[k], -1, o.out.size())))
            fail(o.fmus[k].id + ": the outputs' initial values are not the peer's initial values");
    }
    if (o.expectInitError) return;
    // Marks FMUs whose instance was freed after a failed step. The later loops must skip them, as
    // their instance pointer is null.
    std::vector<bool> ended(o.fmus.size(), false);
    // A step of another size is refused, and the instance stays usable.
    for (size_t k = 0; k < o.fmus.size(); ++k) {
        // 0.002 instead of 0.001. The refusal leaves the FMU's clock at 0, so step 0 below still
        // starts there.
        int status = doStep(o.fmus[k], 2 * step);
        printf("WRONG STEP %s %s\n", o.fmus[k].id.c_str(), statusName(status));
        if (status != 3) fail(o.fmus[k].id + ": a step of twice the size was not refused");
    }
    for (int32_t s = 0; s < o.steps; ++s) {
        for (size_t k = 0; k < o.fmus.size(); ++k) {
            if (ended[k]) continue;
            Fmu& fmu = o.fmus[k];
            setReals(fmu, o.in, roleValues('A', ports[k], s, o.in.size()));
            int status = doStep(fmu, step);
            // Anything but OK ends this FMU's part, a warning included. The failure counts unless
            // it comes in the step named by --expect-step-error; the other FMUs go on.
            if (status != 0) {
                printf("STEP %s %d %s\n", fmu.id.c_str(), s, statusName(status));
                if (s != o.expectStepError) fail(fmu.id + ": step " + std::to_string(s) + " failed");
                ended[k] = true;
                freeInstance(fmu);  // after an error only freeing is allowed
                continue;
            }
            if (s == o.expectStepError) fail(fmu.id + ": step " + std::to_string(s) + " did not fail");
            std::vector<double> got;
            getReals(fmu, o.out, &got);
            if (!sameBits(got, roleValues('B', ports[k], s, o.out.size())))
                fail(fmu.id + ": the outputs of step " + std::to_string(s) + " are not what the peer sent");
        }
    }
    for (size_t k = 0; k < o.fmus.size(); ++k) {
        if (ended[k]) continue;
        // Also catches an expected step number of --steps or more, which the check inside the step
        // loop never meets.
        if (o.expectStepError >= 0) fail(o.fmus[k].id + ": no step failed");
        if (terminate(o.fmus[k]) != 0) fail(o.fmus[k].id + ": terminate failed");
        freeInstance(o.fmus[k]);
    }
}

// The example's copper block (heat_case A) against each FMU.
void heatScenario(Options& o) {
    // Explicit Euler moves the copper by 10 / 385, about 2.6 percent, of the temperature
    // difference in each step: 80 K apart gives about 2.1 K.
    const double capacity = 385.0, initialTemperature = 373.15, conductance = 10.0, step = 1.0;
    const int32_t steps = 400;
    size_t n = o.fmus.size();
    // Each FMU gets a copper block of its own, so the couplings are independent and only share the
    // loop.
    std::vector<double> temperature(n, initialTemperature), other(n), otherCapacity(n), energy0(n), drift(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        if (!start(o, k)) return;
        // The order is temperature, then capacity, so --init-in must name two references in that
        // order.
        if (setReals(o.fmus[k], o.initIn, {initialTemperature, capacity}) != 0) fail("initial values refused");
        if (setReals(o.fmus[k], o.in, {initialTemperature}) != 0) fail("the input's start value was refused");
        if (enterInitialization(o.fmus[k]) != 0) fail("entering initialization mode failed");
    }
    for (size_t k = 0; k < n; ++k) {
        // Stricter than valuesScenario: a warning is a failure here too.
        if (exitInitialization(o.fmus[k]) != 0) {
            fail(o.fmus[k].id + ": leaving initialization mode failed");
            return;
        }
        std::vector<double> peer;
        getReals(o.fmus[k], o.initOut, &peer);
        // --init-out must name the temperature first and the capacity second; both are read
        // without checking the size.
        other[k] = peer[0];
        otherCapacity[k] = peer[1];
        // The total heat, which the coupling must preserve. The copper's share is 385 * 373.15 =
        // 143662.75 J.
        energy0[k] = capacity * initialTemperature + otherCapacity[k] * other[k];
        printf("%s: the peer has C = %.0f J/K, T0 = %.2f K\n", o.fmus[k].id.c_str(), otherCapacity[k], other[k]);
    }
    std::vector<double> value(1);
    // Runs 401 exchanges for 400 temperature updates. The last one only fetches the peer's final
    // temperature, so both bodies are compared at the same time.
    for (int32_t s = 0; s <= steps; ++s) {
        for (size_t k = 0; k < n; ++k) {
            Fmu& fmu = o.fmus[k];
            setReals(fmu, o.in, {temperature[k]});
            if (doStep(fmu, step) != 0) {
                fail(fmu.id + ": step " + std::to_string(s) + " failed");
                return;
            }
            getReals(fmu, o.out, &value);
            other[k] = value[0];
            // Taken before the copper's update below, while both temperatures belong to the same
            // instant. Mixing an old and a new one would show a drift that is not there.
            double e = capacity * temperature[k] + otherCapacity[k] * other[k];
            drift[k] = fmax(drift[k], fabs(e - energy0[k]) / energy0[k]);
            if (s < steps) temperature[k] += conductance * (other[k] - temperature[k]) * step / capacity;
        }
    }
    // The example's last exchange: a token each way after its run-count
    // agreement; then the shutdown.
    for (size_t k = 0; k < n; ++k) {
        Fmu& fmu = o.fmus[k];
        // The output of this step is not read, so other[k] keeps the last real temperature for the
        // checks below.
        setReals(fmu, o.in, {0.0});
        if (doStep(fmu, step) != 0) fail(fmu.id + ": the token step failed");
        if (terminate(fmu) != 0) fail(fmu.id + ": terminate failed");
        freeInstance(fmu);
        // With no heat lost, both bodies end at the total energy divided by the total capacity.
        double equilibrium = energy0[k] / (capacity + otherCapacity[k]);
        printf("%s: T_A = %.4f K, T_B = %.4f K, equilibrium %.4f K; worst energy drift %.1e (relative)\n",
               fmu.id.c_str(), temperature[k], other[k], equilibrium, drift[k]);
        // Written as a negated comparison so that a NaN fails too. The bound leaves room for
        // rounding only, since what one body gives the other must take.
        if (!(drift[k] <= 1e-12)) fail(fmu.id + ": energy not conserved");
        if (!(fabs(temperature[k] - equilibrium) <= 0.01) || !(fabs(other[k] - equilibrium) <= 0.01))
            fail(fmu.id + ": the bodies did not reach the equilibrium");
    }
}

// Uses the first FMU alone; further --fmu options are ignored.
void twiceScenario(Options& o) {
    Fmu& fmu = o.fmus[0];
    if (!load(fmu)) return;
    fmu.instance = instantiate(fmu);
    if (fmu.instance == nullptr) {
        fail("the first instantiation was refused");
        return;
    }
    // Out of order: a step before initialization is refused.
    int early = doStep(fmu, 1.0);
    printf("EARLY STEP %s\n", statusName(early));
    if (early != 3) fail("a step before initialization was not refused");
    // Kept out of fmu.instance, which would otherwise lose the first instance before it is freed.
    void* second = instantiate(fmu);
    printf("SECOND %s\n", second == nullptr ? "refused" : "made");
    if (second != nullptr) fail("a second instance was made while the first lives");
    freeInstance(fmu);
    // The library has stayed loaded, so success here shows that freeing the first instance cleared
    // whatever made the FMU refuse the second.
    fmu.instance = instantiate(fmu);
    if (fmu.instance == nullptr) fail("no instance could be made after the first was freed");
    freeInstance(fmu);
}

}  // namespace

int main(int argc, char** argv) {
    // Asks for line buffering even when stdout is a pipe or a file. It has to come before the
    // first output.
    setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    Options o = parse(argc, argv);
    if (o.scenario == "heat") {
        heatScenario(o);
    } else if (o.scenario == "values") {
        valuesScenario(o);
    } else if (o.scenario == "twice") {
        twiceScenario(o);
    } else {
        // parse accepts any scenario name, so an unknown one is found only here.
        usage();
    }
    // Printed after failures as well. It is absent when the process ended inside a scenario, by a
    // crash or by the exit in symbol.
    printf("ALIVE\n");
    // The FAIL lines came out when the failures happened, so only success is left to announce.
    if (failures == 0) printf("PASS importer\n");
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
