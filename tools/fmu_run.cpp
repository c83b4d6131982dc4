// kelva-fmu run: any co-simulation FMU (FMI 2.0 or 3.0) as a case of a
// Kelva Plus coupling. The FMU is unpacked into a temporary folder, its
// modelDescription.xml read, its binary for this platform loaded, and then
// it runs as a case does through the library's exports: the start-up with
// the named variables' initial values, per step one write of its outputs,
// one read into its inputs and one doStep, and the shutdown at the stop
// time or at the first failure. The folder goes away in every case.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelvaplus.h"
#include "platform/platform.h"
#include "tools/fmu_import/fmu_archive.h"
#include "tools/fmu_import/fmu_instance.h"
#include "tools/fmu_import/model_description.h"
#include "tools/kelva_fmu.h"
#include "tools/tool_text.h"

namespace {

// Control passes down one chain: fmuRunCommand fills RunOptions, prepare turns the named variables
// into value references, runFmu fixes the Timeline and loads the binary, runCoupled initializes
// the FMU and starts the coupling, and runSteps loops over the exchanges. The two checking stages,
// parseOptions and prepare, return -1 to go on, while the stages after them return the exit status
// itself. The name of the temporary folder and the held library lines are shared at file level,
// because callbacks without a context argument need them. The folder must exist before prepare
// unpacks into it and must outlast the loaded FMU.
const char kTool[] = "kelva-fmu run";

const char kUsage[] =
    "Usage: kelva-fmu run MODEL.fmu --port PORT --send NAMES --receive NAMES [OPTION...]\n"
    "\n"
    "Runs a co-simulation FMU (FMI 2.0 or 3.0) as a case of a Kelva Plus coupling on\n"
    "one port: the start-up sends the initial values of the named variables, then\n"
    "every step sends the FMU's outputs, reads the peer's array into its inputs and\n"
    "advances the FMU by one doStep; at the stop time (or the first failure) the\n"
    "port is shut down. The FMU is unpacked into a temporary folder, which is\n"
    "removed when the run ends, however it ends.\n"
    "\n"
    "Coupling:\n"
    "  --port PORT         the coupling port (1..99999)\n"
    "  --map FILE          the mapping file (as kelva_plus_fileread reads it);\n"
    "                      without it the map is the one line \"localhost HOST PORT\"\n"
    "  --host NAME         the peer's computer for that line (default localhost)\n"
    "  --connect-only      only connect, never listen (program source 2)\n"
    "\n"
    "Variables (names as in modelDescription.xml, separated by commas):\n"
    "  --send NAMES        outputs sent in every step, in this order (Real /\n"
    "                      Float64 scalars)\n"
    "  --receive NAMES     inputs set from the peer's array in every step\n"
    "  --initial NAMES     outputs or parameters whose values, after the FMU's\n"
    "                      initialization, are the start-up's initial values\n"
    "                      (default: the --send outputs); the peer sends as many\n"
    "  --set NAME=VALUE    a parameter or input set before the initialization\n"
    "                      (Real / Float64); may be given more than once\n"
    "\n"
    "Time:\n"
    "  --step DT           the communication step in seconds (default: the FMU's\n"
    "                      DefaultExperiment stepSize)\n"
    "  --stop T            the stop time (default: its stopTime); a whole number\n"
    "                      of steps. The run exchanges at t = 0, DT, ..., T, and\n"
    "                      steps the FMU after every exchange but the last\n"
    "\n"
    "Output:\n"
    "  --quiet             no progress line and no report; errors still go to the\n"
    "                      error output\n"
    "  --fmu-log           ask the FMU for its debug log lines (loggingOn)\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "The FMU's log lines and the library's lines go to the error output, as\n"
    "\"MODEL: STATUS [CATEGORY] MESSAGE\" and \"kelvaplus: LINE\". Exit status: 0 the\n"
    "run reached the stop time; 1 the FMU cannot be run, or the FMU or the coupling\n"
    "failed; 2 a usage error.\n";

// Filled by parseOptions and only read afterwards. The has... flags tell a time given on the
// command line from one that must come from the FMU's default experiment.
struct RunOptions {
    std::string fmuPath;
    // 0 stands for "not given": it lies outside the accepted range, so the check after the parsing
    // can tell.
    int32_t port = 0;
    std::string mapFile;
    std::string host = "localhost";
    bool connectOnly = false;
    std::vector<std::string> send;
    std::vector<std::string> receive;
    // Becomes a copy of send when the option is absent, so later stages do not need to know about
    // the default.
    std::vector<std::string> initial;
    std::vector<std::string> setNames;
    // setValues[i] belongs to setNames[i]; both grow together, and prepare relies on the equal
    // length and order.
    std::vector<double> setValues;
    bool hasStep = false;
    double step = 0.0;
    bool hasStop = false;
    double stop = 0.0;
    bool quiet = false;
    bool fmuLog = false;
};

// The variables of one role, resolved against the model description.
struct Coupled {
    // references[i] and values[i] describe the same variable, in the order of the command line.
    // That order is also the layout of the array on the wire, so sorting or dropping duplicates
    // here would shift the peer's data.
    std::vector<uint32_t> references;
    std::vector<double> values;
};

// The temporary folder, also for the exit that the library makes when a
// start-up's initial values cannot be received: atexit removes it then.
char temporaryFolder[4096];

// An empty name means that there is nothing left to remove: fmuRunCommand clears it after its own
// removal, so this does its work only when the process exits before that point.
void removeTemporaryFolderAtExit(void) {
    if (temporaryFolder[0] != '\0') folderRemoveTree(temporaryFolder);
}

// With --quiet the library's lines are held back, and shown only when the
// run fails: a run that went well prints nothing at all.
bool holdLibraryLines = false;
// Filled by printLibraryLine and emptied by runError; when no error is reported, the lines are
// simply dropped at the end.
std::vector<std::string> heldLibraryLines;

// Registered with the library in fmuRunCommand. The text is taken by its length, so it does not
// depend on a terminating zero.
void KELVA_CALL printLibraryLine(int32_t, int32_t length, const char* text, int32_t) {
    // Trailing line ends are cut because the printing adds its own: "ready\r\n" has length 7 and
    // is shortened to the 5 characters of "ready". A text of nothing but line ends gives a bare
    // prefix.
    int32_t n = length;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    std::string line = "kelvaplus: " + std::string(text, static_cast<size_t>(n));
    if (holdLibraryLines) {
        heldLibraryLines.push_back(line);
        return;
    }
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

// Returns 1, the exit status of a failed run, so that a caller can report and return in one
// statement. The held library lines go out before the message, which makes "see the lines above"
// true with --quiet as well.
int runError(const std::string& what) {
    // Pending normal output goes first; otherwise it could show up after the error when both
    // streams end in the same place.
    fflush(stdout);
    for (const std::string& line : heldLibraryLines) fprintf(stderr, "%s\n", line.c_str());
    // Emptied so that a further error would not print the same lines again.
    heldLibraryLines.clear();
    fprintf(stderr, "%s: %s\n", kTool, what.c_str());
    fflush(stderr);
    return 1;
}

// For messages only: %g keeps six significant digits, so 0.1 gives "0.1" but 1234567 gives
// "1.23457e+06". Values that are computed with or sent must not pass through here.
std::string number(double value) {
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// The separator goes in front of a name once the text has content, so {"a", "b"} gives "a, b" and
// an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The list is emptied first, so a repeated option replaces the earlier one: --send a --send b
// leaves only b. On false the list may be partly filled; parseOptions then ends with a usage error
// and does not use it.
bool splitNames(const std::string& text, std::vector<std::string>* names) {
    names->clear();
    for (const std::string& field : splitFields(text)) {
        // An empty field is refused rather than skipped, since a lost name would move the
        // following ones to other places in the exchanged array.
        if (field.empty()) return false;
        names->push_back(field);
    }
    return !names->empty();
}

// Parses the options; returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, RunOptions* options) {
    // argv[0] is the command's own name ("run").
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Answered as soon as it is met, so help needs neither an FMU nor a port. An error earlier
        // on the command line is still reported first.
        if (answerHelpOrVersion(arg, "kelva-fmu", kUsage)) return 0;
        if (arg == "--quiet") {
            options->quiet = true;
            continue;
        }
        if (arg == "--fmu-log") {
            options->fmuLog = true;
            continue;
        }
        if (arg == "--connect-only") {
            options->connectOnly = true;
            continue;
        }
        // Must agree with the branches below: an option that has a branch but is absent here would
        // be reported as unknown, and one listed here without a branch would swallow its value
        // silently.
        static const char* const kWithValue[] = {"--port",    "--map", "--host", "--send", "--receive",
                                                 "--initial", "--set", "--step", "--stop"};
        bool takesValue = false;
        for (const char* option : kWithValue) takesValue = takesValue || arg == option;
        if (takesValue) {
            if (i + 1 >= argc) return toolUsageError(kTool, arg + " needs a value");
            // The next argument is taken whatever it looks like, so "--map --quiet" makes
            // "--quiet" the file name. The increment keeps the loop from reading the value again
            // as an argument.
            std::string value = argv[++i];
            double parsed = 0.0;
            if (arg == "--port") {
                // Checked while still a double, so the cast below is always in range. 5000.5 fails
                // the floor comparison, as would a NaN, and infinity fails the upper bound.
                if (!parseValue(value, &parsed) || parsed != floor(parsed) || parsed < 1 || parsed > 99999)
                    return toolUsageError(kTool, "--port takes a whole number from 1 to 99999, not '" + value + "'");
                options->port = static_cast<int32_t>(parsed);
            } else if (arg == "--map") {
                options->mapFile = value;
            } else if (arg == "--host") {
                options->host = value;
            } else if (arg == "--send" || arg == "--receive" || arg == "--initial") {
                std::vector<std::string>* names = arg == "--send"      ? &options->send
                                                  : arg == "--receive" ? &options->receive
                                                                       : &options->initial;
                if (!splitNames(value, names))
                    return toolUsageError(kTool,
                                          arg + " takes variable names separated by commas, not '" + value + "'");
            } else if (arg == "--set") {
                // The first '=' ends the name: "gain=2.5" gives "gain" and 2.5, while "=3" is
                // refused for having no name.
                size_t equals = value.find('=');
                if (equals == std::string::npos || equals == 0 || !parseValue(value.substr(equals + 1), &parsed))
                    return toolUsageError(kTool, "--set takes NAME=VALUE with a number, not '" + value + "'");
                // Appended, unlike the name lists above, so several --set options add up. The
                // order of the command line is kept, also when a name comes twice.
                options->setNames.push_back(value.substr(0, equals));
                options->setValues.push_back(parsed);
            } else if (arg == "--step" || arg == "--stop") {
                bool step = arg == "--step";
                // A step must be above 0 because runFmu divides by it. A stop time of 0 is allowed
                // and means one exchange and no doStep. NaN fails either comparison; infinity
                // needs the isfinite test.
                if (!parseValue(value, &parsed) || !(step ? parsed > 0.0 : parsed >= 0.0) || !isfinite(parsed))
                    return toolUsageError(kTool, arg + (step ? " takes a time above 0" : " takes a time of 0 or more") +
                                                     ", not '" + value + "'");
                (step ? options->step : options->stop) = parsed;
                (step ? options->hasStep : options->hasStop) = true;
            }
            continue;
        }
        // A single "-" is not taken for an option and goes on as the FMU's path.
        if (arg.size() > 1 && arg[0] == '-') return toolUsageError(kTool, "unknown option '" + arg + "'");
        if (!options->fmuPath.empty()) return toolUsageError(kTool, "one FMU only, not also '" + arg + "'");
        options->fmuPath = arg;
    }
    // The required options are checked only after the loop, so they may come in any order.
    if (options->fmuPath.empty()) return toolUsageError(kTool, "no FMU given");
    if (options->port == 0) return toolUsageError(kTool, "no --port given");
    if (options->send.empty()) return toolUsageError(kTool, "no --send given: name the outputs sent in every step");
    if (options->receive.empty())
        return toolUsageError(kTool, "no --receive given: name the inputs that the peer's values go to");
    // Done before the size check, so the limit also covers the default: 300 --send names without
    // --initial are refused here, before the FMU is even unpacked.
    if (options->initial.empty()) options->initial = options->send;
    if (options->initial.size() > 256)
        return toolUsageError(kTool, "--initial names " + std::to_string(options->initial.size()) +
                                         " variables; the start-up carries at most 256 initial values");
    if (!options->mapFile.empty() && options->host != "localhost")
        return toolUsageError(kTool, "--map and --host exclude each other: the mapping file names the computers");
    // Distinct from the statuses 0 and 2 that end the command, so callers test for 0 or more.
    return -1;
}

// Finds each named variable and checks what it may be used for; the first
// misfit is told in problem.
bool resolveVariables(const ModelDescription& description, const char* option, const std::vector<std::string>& names,
                      const std::vector<std::string>& causalities, const char* needed, Coupled* coupled,
                      std::string* problem) {
    // Started afresh and then filled in the order of names. After a false return it holds only the
    // names before the misfit, with values not yet sized to match.
    coupled->references.clear();
    for (const std::string& name : names) {
        const ModelVariable* variable = findVariable(description, name);
        if (variable == nullptr) {
            *problem = std::string(option) + " names \"" + name + "\", which the FMU does not have";
            return false;
        }
        bool fits = false;
        // One match in the list is enough; --initial, for instance, accepts three causalities.
        for (const std::string& causality : causalities) fits = fits || variable->causality == causality;
        if (!fits) {
            *problem = std::string(option) + " names \"" + name + "\", " +
                       (variable->causality == "input" || variable->causality == "output" ? "an " : "a ") +
                       variable->causality + " variable; " + needed;
            return false;
        }
        // Tested after the causality, so a variable wrong in both respects is reported for its
        // causality. Each reference stands for exactly one double in the arrays; an array variable
        // would break that one-to-one match.
        if (!carriesOneDouble(description, *variable)) {
            const char* real = description.fmiMajor == 3 ? "Float64" : "Real";
            *problem = std::string(option) + " names \"" + name + "\", " +
                       (variable->isArray ? "an array of " + variable->type : "a variable of type " + variable->type) +
                       "; only " + real + " scalars are coupled";
            return false;
        }
        coupled->references.push_back(variable->valueReference);
    }
    // Sized now because the FMU and library calls get a bare pointer into this storage plus a
    // count. The zeros are placeholders until real values are written over them.
    coupled->values.assign(coupled->references.size(), 0.0);
    return true;
}

// The binary of this platform: the build names the platform folders and
// the file ending.
std::string binaryEntry(const ModelDescription& description) {
    // FMI 2.0 and 3.0 name their platform folders differently, hence the two macros. With the
    // platform linux64, the identifier Pump and the ending .so the entry is
    // "binaries/linux64/Pump.so".
    return std::string("binaries/") + (description.fmiMajor == 3 ? KELVA_FMI3_PLATFORM : KELVA_FMI2_PLATFORM) + "/" +
           description.modelIdentifier + KELVA_SHARED_SUFFIX;
}

// Tests by opening for reading, so a file that this user may not read counts as missing.
bool fileExists(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file != nullptr) fclose(file);
    return file != nullptr;
}

// The result of prepare. The descriptions and references stay fixed from then on, while the values
// inside send, receive and initial serve as buffers during the run.
struct Prepared {
    ModelDescription description;
    Coupled send, receive, initial, set;
    std::string binary;  // its entry in the zip
};

// Unpacks and reads the FMU, checks everything the command line names.
// Returns -1 to go on, or the exit status.
int prepare(const RunOptions& options, Prepared* prepared) {
    const std::string& fmu = options.fmuPath;
    // Tested before the unpacking, so a mistyped path gets its own message instead of "not an
    // FMU".
    if (!fileExists(fmu)) return runError(fmu + ": no such file");
    std::string problem;
    // Unpacks into the file-level folder, which fmuRunCommand must have made already. Nothing is
    // cleaned up on the error returns here, because fmuRunCommand removes the folder after any
    // outcome.
    if (!unpackArchive(fmu, temporaryFolder, &problem)) return runError(fmu + ": not an FMU: " + problem);
    std::string descriptionPath = std::string(temporaryFolder) + "/modelDescription.xml";
    if (!fileExists(descriptionPath)) return runError(fmu + ": not an FMU: it has no modelDescription.xml");
    ModelDescription* description = &prepared->description;
    if (!readModelDescription(descriptionPath, description, &problem))
        return runError(fmu + ": its modelDescription.xml " + problem);
    // Past this point the major version is 2 or 3, which lets the later code test for one of them
    // and take the other for granted.
    if (description->fmiMajor == 0)
        return runError(fmu + ": its modelDescription.xml is for FMI version \"" + description->fmiVersion +
                        "\"; kelva-fmu runs FMI 2.0 and 3.0");
    if (!description->hasCoSimulation) {
        std::string offers = description->hasModelExchange        ? "model exchange only"
                             : description->hasScheduledExecution ? "scheduled execution only"
                                                                  : "no interface at all";
        return runError(fmu + ": the FMU has no co-simulation interface (it offers " + offers +
                        "); kelva-fmu runs co-simulation FMUs");
    }
    if (description->needsExecutionTool)
        return runError(fmu +
                        ": the FMU needs its own simulation tool (needsExecutionTool), which kelva-fmu cannot start");

    prepared->binary = binaryEntry(*description);
    // Checked here, ahead of the loading, so that the message can list the platforms the FMU does
    // have instead of giving a loader error.
    if (!fileExists(std::string(temporaryFolder) + "/" + prepared->binary)) {
        std::vector<std::string> platforms = archiveFoldersBelow(fmu, "binaries/");
        std::string has = platforms.empty() ? "it has no binaries at all" : "it has binaries for " + joined(platforms);
        return runError(fmu + ": the FMU has no binary for this platform (" + prepared->binary + "); " + has);
    }

    // What each option may name.
    if (!resolveVariables(*description, "--send", options.send, {"output"}, "what is sent must be an output",
                          &prepared->send, &problem) ||
        !resolveVariables(*description, "--receive", options.receive, {"input"}, "what is received must be an input",
                          &prepared->receive, &problem) ||
        !resolveVariables(*description, "--initial", options.initial, {"output", "parameter", "calculatedParameter"},
                          "initial values come from outputs and parameters", &prepared->initial, &problem) ||
        !resolveVariables(*description, "--set", options.setNames, {"parameter", "input"},
                          "only parameters and inputs can be set", &prepared->set, &problem))
        return runError(fmu + ": " + problem);
    // resolveVariables has just filled these values with zeros, so the given numbers may go in
    // only now. They match the references one for one, since parseOptions stores names and values
    // in pairs.
    prepared->set.values = options.setValues;
    return -1;
}

// Exchanges and steps from the start-up on; returns the exit status. The
// caller shuts the coupling down and releases the FMU.
struct Timeline {
    // With a step of 0.1 and a stop of 1, steps is 10: ten doSteps and eleven exchanges, at 0,
    // 0.1, ..., 1.
    double step;
    double stop;
    int64_t steps;  // doSteps; the exchanges are one more
};

double timeOfStep(const Timeline& timeline, int64_t k) { return static_cast<double>(k) * timeline.step; }

// The carriage return rewrites the same terminal line, and the trailing spaces cover what a
// slightly longer earlier text left behind. The rate is the average since the start of the loop;
// it shows 0 when no time has passed.
void showProgress(const Timeline& timeline, int64_t done, double seconds) {
    printf("\r%s: t = %g s of %g s, %.0f steps/s   ", kTool, timeOfStep(timeline, done), timeline.stop,
           seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0);
    fflush(stdout);
}

// Stops at the first failure and returns 1, after runError has told the reason. The send and
// receive arrays of prepared are reused for each exchange, so they hold only the latest values.
int runSteps(const RunOptions& options, Prepared* prepared, FmuInstance* fmu, const Timeline& timeline) {
    // The library takes its arguments by address, so the port and the counts need int32_t
    // variables of their own.
    int32_t port = options.port;
    int32_t sendCount = static_cast<int32_t>(prepared->send.references.size());
    int32_t receiveCount = static_cast<int32_t>(prepared->receive.references.size());
    // Never within 1e-6 of an exchange's time: every read takes the peer's
    // real array, the last one included, instead of the end-of-run zeros.
    const double endTime = timeline.stop + 2.0 * timeline.step;
    // The progress line works by rewriting itself, which would only litter a file or a pipe.
    const bool progress = !options.quiet && standardOutputIsTerminal();
    const int64_t frequency = perfFrequency();
    const int64_t began = perfCounter();
    // Starting from the beginning of the loop means that no intermediate progress line appears in
    // the first quarter of a second.
    int64_t shown = began;
    bool progressShown = false;
    // A failure's line starts on a line of its own, after the progress line.
    auto failed = [&progressShown](const std::string& what) {
        // Without a progress line the cursor is already at the start of a line, and a line break
        // would print an empty one.
        if (progressShown) printf("\n");
        return runError(what);
    };
    // The bound is inclusive because there is one exchange more than there are steps; with 0 steps
    // the body runs once and leaves before the doStep.
    for (int64_t k = 0; k <= timeline.steps; ++k) {
        double time = timeOfStep(timeline, k);
        // Shared by the failure messages of this exchange. With a step of 0.5 and 4 steps, k = 2
        // gives "at t = 1 s (exchange 3 of 5)".
        std::string when = "at t = " + number(time) + " s (exchange " + std::to_string(k + 1) + " of " +
                           std::to_string(timeline.steps + 1) + ")";
        // The outputs are fetched before this exchange's inputs are set, so what is sent at time t
        // does not depend on what the peer sends at t. The peer's array takes effect in the step
        // that starts at t.
        int32_t status = fmuGetReals(fmu, prepared->send.references.data(), prepared->send.values.data(),
                                     prepared->send.values.size());
        if (!fmuStatusOk(status))
            return failed(fmu->modelIdentifier + ": " +
                          fmuFunctionName(*fmu, fmu->fmiMajor == 2 ? "GetReal" : "GetFloat64") +
                          " of the --send outputs returned " + fmuStatusName(*fmu, status) + " " + when);
        // Here 1 means success, unlike the start-up call, which returns 0 for it.
        int32_t result = kelva_com_write_c(&port, prepared->send.values.data(), &sendCount, &timeline.step);
        if (result != 1)
            return failed("sending on port " + std::to_string(port) + " failed " + when + " (see the lines above)");
        result = kelva_com_read_c(&port, prepared->receive.values.data(), &receiveCount, &time, &endTime);
        // 0 cannot be mistaken for a complete array, because parseOptions insists on at least one
        // --receive name.
        if (result == 0)
            return failed("the peer closed port " + std::to_string(port) + " " + when + ", before the stop time");
        // A good read returns the number of values: with three inputs only 3 passes, and a shorter
        // array or an error code ends the run before its contents reach the FMU.
        if (result != receiveCount)
            return failed("the receive on port " + std::to_string(port) + " failed " + when + " (see the lines above)");
        status = fmuSetReals(fmu, prepared->receive.references.data(), prepared->receive.values.data(),
                             prepared->receive.values.size());
        if (!fmuStatusOk(status))
            return failed(fmu->modelIdentifier + ": " +
                          fmuFunctionName(*fmu, fmu->fmiMajor == 2 ? "SetReal" : "SetFloat64") +
                          " of the --receive inputs returned " + fmuStatusName(*fmu, status) + " " + when);
        if (k == timeline.steps) break;  // the last exchange only shares the values at the stop time
        bool endRequested = false;
        // Remembered to tell afterwards whether this doStep logged anything, so the message can
        // point to those lines or say that there are none.
        int32_t before = fmu->logLines;
        status = fmuDoStep(fmu, time, timeline.step, &endRequested);
        // A request to end the simulation counts as a failure even with a good status, because the
        // peer still expects exchanges up to the stop time.
        if (!fmuStatusOk(status) || endRequested) {
            std::string logged = fmu->logLines > before ? "its log lines are above" : "it logged nothing";
            std::string what = endRequested ? "asked to end the simulation" : "returned " + fmuStatusName(*fmu, status);
            return failed(fmu->modelIdentifier + ": " + fmuFunctionName(*fmu, "DoStep") + " from t = " + number(time) +
                          " s by " + number(timeline.step) + " s " + what + " (step " + std::to_string(k + 1) + " of " +
                          std::to_string(timeline.steps) + "); " + logged);
        }
        int64_t now = perfCounter();
        // The counter runs at frequency ticks per second, so this allows at most about four
        // updates a second. With 10000000 ticks per second the gap is 2500000. Printing after each
        // step could slow down a fast model.
        if (progress && now - shown >= frequency / 4) {
            shown = now;
            progressShown = true;
            // k + 1, because step k has just been completed.
            showProgress(timeline, k + 1, static_cast<double>(now - began) / static_cast<double>(frequency));
        }
    }
    double seconds = static_cast<double>(perfCounter() - began) / static_cast<double>(frequency);
    if (progress) {
        // The throttled line may be some steps behind, so it is written once more with the full
        // count before the line break ends it.
        showProgress(timeline, timeline.steps, seconds);
        printf("\n");
    }
    if (!options.quiet) {
        // The cast fits %lld on platforms where int64_t is a long as well as where it is a long
        // long.
        printf("%s: done: %lld steps of %g s to t = %g s in %.3f s (%.0f steps/s)\n", kTool,
               static_cast<long long>(timeline.steps), timeline.step, timeline.stop, seconds,
               seconds > 0.0 ? static_cast<double>(timeline.steps) / seconds : 0.0);
        fflush(stdout);
    }
    return 0;
}

// Give null for names when only the numbers are known, as for the peer's values. Otherwise names
// must be at least as long as values: {"p"} and {1.5} give "p = 1.5", with null just "1.5".
std::string valueList(const std::vector<std::string>* names, const std::vector<double>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i > 0 ? ", " : "");
        if (names != nullptr) text += (*names)[i] + " = ";
        text += number(values[i]);
    }
    return text;
}

// Initialization, start-up, steps, and the shutdown whatever happened.
int runCoupled(const RunOptions& options, Prepared* prepared, FmuInstance* fmu, const Timeline& timeline) {
    const std::string& id = fmu->modelIdentifier;
    // Set before the initialization is entered, so the FMU's computed start values can take them
    // into account. Without --set the count is 0.
    int32_t status =
        fmuSetReals(fmu, prepared->set.references.data(), prepared->set.values.data(), prepared->set.values.size());
    if (!fmuStatusOk(status))
        return runError(id + ": setting the --set values returned " + fmuStatusName(*fmu, status));
    status = fmuEnterInitialization(fmu, timeline.stop);
    if (!fmuStatusOk(status))
        return runError(id + ": entering the initialization returned " + fmuStatusName(*fmu, status));
    status = fmuExitInitialization(fmu);
    if (!fmuStatusOk(status))
        return runError(id + ": " + fmuFunctionName(*fmu, "ExitInitializationMode") + " returned " +
                        fmuStatusName(*fmu, status));
    // Fetched only after the initialization mode has been left, so calculated parameters and
    // outputs reflect the --set values and not the start values in the XML.
    status = fmuGetReals(fmu, prepared->initial.references.data(), prepared->initial.values.data(),
                         prepared->initial.values.size());
    if (!fmuStatusOk(status))
        return runError(id + ": getting the --initial values returned " + fmuStatusName(*fmu, status));

    // The map, then the start-up: the FMU's initial values go out, the
    // peer's come back in the same area.
    int32_t port = options.port;
    // One variable serves the several arguments that are passed by address and are 0 here.
    int32_t zero = 0;
    if (!options.mapFile.empty()) {
        // A failure here may still return directly, since no start-up call has been made and so no
        // shutdown is due. Releasing the FMU is left to runFmu.
        if (kelva_plus_fileread(options.mapFile.c_str()) != 0)
            return runError("cannot read the mapping file " + options.mapFile);
    } else if (kelva_plus_loadip(&port, "localhost", options.host.c_str(), &zero, &zero) != 0) {
        return runError("the map line \"localhost " + options.host + " " + std::to_string(port) + "\" was refused");
    }
    // A copy, because the start-up overwrites the array with the peer's values; the original stays
    // intact for the report of what was sent.
    std::vector<double> initial = prepared->initial.values;
    int32_t initialCount = static_cast<int32_t>(initial.size());
    int32_t programSource = options.connectOnly ? 2 : 1;
    double peerTimeStep = 0.0;
    int32_t result = kelva_com_init_c(&port, &zero, &programSource, &timeline.step, &peerTimeStep, &zero,
                                      initial.data(), &initialCount);
    // From the start-up on, errors are stored here instead of returned, so that each path reaches
    // the shutdown and the termination below. An early return added in between would skip both.
    int exitStatus = 0;
    if (result != 0) {
        exitStatus = runError("the start-up of port " + std::to_string(port) + " returned " + std::to_string(result) +
                              "; the coupling did not start (see the lines above)");
    } else if (kelva_plus_verify_mappings_c() != 0) {
        exitStatus = runError(
            "the map has ports that this run does not serve (see the lines above); "
            "give a map with port " +
            std::to_string(port) + " only");
    } else {
        if (!options.quiet) {
            // By now prepared holds what was sent and the local copy what was received.
            printf("%s: initial values: sent %s; received %s; the peer's time step %g s\n", kTool,
                   valueList(&options.initial, prepared->initial.values).c_str(), valueList(nullptr, initial).c_str(),
                   peerTimeStep);
            fflush(stdout);
        }
        exitStatus = runSteps(options, prepared, fmu, timeline);
    }
    // Every start-up call needs its shutdown, a failed one too.
    kelva_com_teardown_c(&port);
    // A model that failed may only be freed; one whose run was cut short by
    // the coupling, or that ended the simulation itself, is terminated.
    if (!fmu->failed && fmu->component != nullptr) {
        status = fmuTerminate(fmu);
        // A bad termination turns only a good run into a failed one. After an earlier error its
        // status is not reported, so the first cause stays the last message.
        if (!fmuStatusOk(status) && exitStatus == 0)
            exitStatus =
                runError(id + ": " + fmuFunctionName(*fmu, "Terminate") + " returned " + fmuStatusName(*fmu, status));
    }
    return exitStatus;
}

// Settles the times, then takes the FMU from loading to release. Once fmuLoad has been called,
// each way out passes through fmuRelease, a failed load included.
int runFmu(const RunOptions& options) {
    Prepared prepared;
    int exitStatus = prepare(options, &prepared);
    if (exitStatus >= 0) return exitStatus;
    const ModelDescription& description = prepared.description;
    Timeline timeline;
    // Without an option and without a default this picks up 0.0; the two checks below return
    // before the value is used in the division.
    timeline.step = options.hasStep ? options.step : description.defaultStep;
    timeline.stop = options.hasStop ? options.stop : description.defaultStop;
    if (!options.hasStep && !description.hasDefaultStep)
        return toolUsageError(kTool, "no --step given, and the FMU's description has no default step");
    if (!options.hasStop && !description.hasDefaultStop)
        return toolUsageError(kTool, "no --stop given, and the FMU's description has no default stop time");
    // Rounded to the nearest whole number, since the quotient of two decimal fractions may miss it
    // by a tiny amount; the check below decides whether the miss is real.
    double steps = round(timeline.stop / timeline.step);
    // The tolerance is 1e-9 s up to a stop time of 1 s and grows in proportion above it, to 1e-6 s
    // at 1000 s. A stop of 1 with a step of 0.3 rounds to 3 steps, ends at 0.9 and is refused. The
    // limit of 1e15 keeps the count exact in a double and within int64_t.
    if (fabs(steps * timeline.step - timeline.stop) > 1e-9 * fmax(1.0, timeline.stop) || steps > 1e15)
        return toolUsageError(kTool, "the stop time " + number(timeline.stop) + " s is no whole number of steps of " +
                                         number(timeline.step) + " s");
    timeline.steps = static_cast<int64_t>(steps);

    FmuInstance fmu;
    std::string problem;
    if (!fmuLoad(description, std::string(temporaryFolder) + "/" + prepared.binary, &fmu, &problem)) {
        fmuRelease(&fmu);
        return runError(options.fmuPath + ": " + prepared.binary + " " + problem);
    }
    // Printed and flushed before the instantiation, so this line precedes what the FMU logs from
    // then on.
    if (!options.quiet) {
        printf("%s: %s (FMI %s co-simulation) on port %d: sends %s, receives %s, steps of %g s to t = %g s\n", kTool,
               fmu.modelIdentifier.c_str(), description.fmiVersion.c_str(), static_cast<int>(options.port),
               joined(options.send).c_str(), joined(options.receive).c_str(), timeline.step, timeline.stop);
        fflush(stdout);
    }
    if (!fmuInstantiate(&fmu, description, temporaryFolder, options.fmuLog)) {
        fmuRelease(&fmu);
        return runError(options.fmuPath + ": " +
                        fmuFunctionName(fmu, fmu.fmiMajor == 2 ? "Instantiate" : "InstantiateCoSimulation") +
                        " gave no instance (see the FMU's lines above)");
    }
    exitStatus = runCoupled(options, &prepared, &fmu, timeline);
    // Has to happen before control returns to fmuRunCommand, which deletes the folder that the
    // binary was loaded from.
    fmuRelease(&fmu);
    return exitStatus;
}

}  // namespace

// Usage errors and help leave before anything has been created. After that the folder is made,
// registered for removal and watched, in this order, before the FMU is touched.
int fmuRunCommand(int argc, char** argv) {
    RunOptions options;
    int exitStatus = parseOptions(argc, argv, &options);
    if (exitStatus >= 0) return exitStatus;
    // Set ahead of the callback's registration, so that with --quiet even the library's first line
    // is held back.
    holdLibraryLines = options.quiet;
    kelva_plus_write_callback(printLibraryLine);

    // Receives the folder's path on success and the error text on failure. It is as large as
    // temporaryFolder, so the copy below is not cut short.
    char reason[4096];
    if (!folderMakeTemporary("kelva-fmu.", reason, sizeof reason))
        return runError("cannot make a temporary folder to unpack the FMU into: " + std::string(reason));
    // Copied only after success: had the call written straight into temporaryFolder, a failure
    // would leave an error text where the removal code expects a path.
    snprintf(temporaryFolder, sizeof temporaryFolder, "%s", reason);
    atexit(removeTemporaryFolderAtExit);
    // Before the library starts any thread: those inherit the blocked signals.
    bool watched = folderRemoveOnInterrupt(temporaryFolder);
    exitStatus = runFmu(options);
    // Removed while still watched: an interrupt that comes now removes it
    // too, whereas one right after the watch's end would find it still there.
    bool removed = folderRemoveTree(temporaryFolder);
    // Ended only if the watch was really set up.
    if (watched) folderRemoveOnInterruptEnd();
    if (!removed) {
        fprintf(stderr, "%s: could not remove the temporary folder %s\n", kTool, temporaryFolder);
        // A folder left behind makes a good run fail, but a status of 1 or 2 from the run itself
        // is kept.
        if (exitStatus == 0) exitStatus = 1;
    }
    // Tells the handler registered with atexit that its work is done. This also holds after a
    // failed removal, which is therefore not tried a second time.
    temporaryFolder[0] = '\0';
    return exitStatus;
}
