// Text helpers shared by the command-line tools: names and texts as they
// read in the output, and doubles as the logs write them.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// In double quotes, with line ends, tabs and other control bytes as escapes.
std::string quotedText(const char* text, size_t length);
std::string quotedText(const char* text);

// A double as "%.17g" writes it, which reads back to the same value; "nan",
// "inf" and "-inf" for the values that have no digits. Taken by address, so
// that the value's bits are never loaded into an x87 register on the way.
std::string formatValue(const double* value);

// Parses one number (strtod rules, blanks around it allowed). False when the
// text is not exactly one number.
bool parseValue(const std::string& text, double* value);

// Splits a line into its fields at commas and blanks; empty fields between
// two commas are kept (so that they can be refused).
std::vector<std::string> splitFields(const std::string& line);

// Reads a whole file into *content (binary: no line-end translation on
// Windows). False when it cannot be opened or read.
bool readFile(const std::string& path, bool binary, std::string* content);

// "TOOL (Kelva Plus) VERSION" on the standard output: the project's version,
// which the build gives as KELVA_VERSION.
void printToolVersion(const char* tool);

// Answers "-h", "--help" (USAGE on the standard output) and "--version" (as
// printToolVersion). True when ARG was one of them: the tool exits 0.
bool answerHelpOrVersion(const std::string& arg, const char* tool, const char* usage);

// "TOOL: WHAT" and the pointer to --help on the standard error. Returns 2,
// the exit status of a usage error.
int toolUsageError(const char* tool, const std::string& what);
