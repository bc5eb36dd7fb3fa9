// Options of a tool's command line: words "--name value" (or the one word
// "--name=value") before the positional arguments, a word "--" ending them.
// Without options a command line is read exactly as before; a positional
// argument that begins with "--" follows a "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Both point into the command line's own words.
struct GivenOption {
  std::string_view name;  // with its "--"
  const char* value = nullptr;  // nullptr for a switch
};

struct SplitCommandLine {
  std::vector<GivenOption> options;
  // The tool's name followed by the positional arguments, as a command line
  // without options would hold them.
  std::vector<const char*> positional;
};

// Where a tool takes its options: before its positional arguments (every tool
// of the stacker's command-line family), or anywhere on the line (lumnight,
// whose one argument is a folder). "--" ends the options either way.
enum class OptionPlace { BeforeArguments, Anywhere };

// Splits the command line; optionNames are the tool's options, each taking a
// value, and switchNames its options that take none. Returns what is wrong with it for the one line PrintOptionProblem
// shows ("" when nothing is): an unknown option, an option without its value,
// or, unless options go anywhere, an option given after the positional
// arguments (a word beginning "--" that is no option of the tool is then
// taken as an argument).
std::string SplitOptions(int argumentCount, const char* const* arguments, const std::vector<std::string>& optionNames,
                         SplitCommandLine* split, const std::vector<std::string>& switchNames = {},
                         OptionPlace optionPlace = OptionPlace::BeforeArguments);

// "TOOL : PROBLEM" on standard error, after standard output is flushed.
void PrintOptionProblem(const char* toolName, const std::string& problem);

// A value that is a finite decimal number in [low, high], whole and nothing
// else; false otherwise.
bool ParseOptionNumber(const char* text, double low, double high, double* value);
