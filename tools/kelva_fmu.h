// kelva-fmu's two commands, each in a file of its own; kelva_fmu.cpp
// dispatches to them. argv[0] is the command's name ("build" or "run"),
// the options follow; the result is the tool's exit status.
#pragma once

int fmuBuildCommand(int argc, char** argv, const char* toolPath);
int fmuRunCommand(int argc, char** argv);
