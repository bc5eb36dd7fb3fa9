// What every tool answers to "--help" (or "-h") and to "--version" given as
// its only argument; any other command line is the tool's own.
#pragma once

// The project's version, as CMake's project() gives it.
const char* ProjectVersion();

// With "--help" or "-h" alone, prints helpText; with "--version" alone,
// prints "toolName VERSION"; both on standard output, and true with exit
// status 0. False, having printed nothing, for any other command line.
bool AnswerHelpOrVersion(int argumentCount, const char* const* arguments, const char* toolName, const char* helpText,
                         int* exitStatus);
