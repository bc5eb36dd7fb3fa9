#include "converter_arguments.h"

#include <cstdio>

static bool InputCanBeOpened(const char* name) {
  std::FILE* input = std::fopen(name, "r");
  if (input == nullptr) return false;
  std::fclose(input);
  return true;
}

int CheckConverterArguments(int argumentCount, char** arguments) {
  if (argumentCount == 3 && InputCanBeOpened(arguments[1])) return 1;
  std::fputs(ConverterUsage, stdout);
  return 0;
}
