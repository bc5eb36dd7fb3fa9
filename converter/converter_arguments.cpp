#include "converter_arguments.h"

#include <cstdio>

static bool InputCanBeOpened(const char* name) {
  std::FILE* input = std::fopen(name, "r");
  if (input == nullptr) return false;
  std::fclose(input);
  return true;
}

bool CheckConverterArguments(int argumentCount, const char* const* arguments) {
  if (argumentCount == 3 && InputCanBeOpened(arguments[1])) return true;
  std::fputs(ConverterUsage, stdout);
  return false;
}
