// kelva-fmu run: runs a co-simulation FMU as a Kelva Plus case. A stand-in
// until the importer lands: it says so and fails.
#include <stdio.h>

#include "tools/kelva_fmu.h"

int fmuRunCommand(int argc, char** argv) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "kelva-fmu run: not built yet\n");
    return 2;
}
