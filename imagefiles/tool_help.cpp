#include "tool_help.h"

#include <cstdio>
#include <cstring>

const char* ProjectVersion() { return LUMSUM_VERSION; }

bool AnswerHelpOrVersion(int argumentCount, const char* const* arguments, const char* toolName, const char* helpText,
                         int* exitStatus) {
  if (argumentCount != 2) return false;
  const char* argument = arguments[1];
  if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
    std::fputs(helpText, stdout);
  } else if (std::strcmp(argument, "--version") == 0) {
    std::printf("%s %s\n", toolName, ProjectVersion());
  } else {
    return false;
  }
  std::fflush(stdout);
  *exitStatus = 0;
  return true;
}
