// kelva-fmu: Kelva Plus and FMI co-simulation, both ways.
//
//   kelva-fmu build ...   a port as an FMU (fmu_build.cpp)
//   kelva-fmu run ...     an FMU as a Kelva Plus case (fmu_run.cpp)
//
// docs/fmi.md tells the whole story; each command has its own --help.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/kelva_fmu.h"
#include "tools/tool_text.h"

namespace {

const char kUsage[] =
    "Usage: kelva-fmu build --name NAME --port PORT --map FILE --send NAMES\n"
    "                       --receive NAMES --step SECONDS -o FILE.fmu [options]\n"
    "       kelva-fmu run MODEL.fmu --port PORT --map FILE ... [options]\n"
    "\n"
    "Couples FMI co-simulation tools with Kelva Plus cases, both ways:\n"
    "  build  makes a co-simulation FMU (FMI 2.0 or 3.0) that stands for the case\n"
    "         at the other end of one port: its inputs are sent on the port each\n"
    "         step, its outputs are the values read back\n"
    "  run    runs a co-simulation FMU as a Kelva Plus case on one port\n"
    "\n"
    "'kelva-fmu build --help' and 'kelva-fmu run --help' show each command's\n"
    "options; docs/fmi.md explains both directions.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return toolUsageError("kelva-fmu", "no command given (build or run)");
    const char* command = argv[1];
    if (answerHelpOrVersion(command, "kelva-fmu", kUsage)) return 0;
    if (strcmp(command, "build") == 0) return fmuBuildCommand(argc - 1, argv + 1, argv[0]);
    if (strcmp(command, "run") == 0) return fmuRunCommand(argc - 1, argv + 1);
    return toolUsageError("kelva-fmu", std::string("unknown command '") + command + "' (build or run)");
}
