#include "converter_arguments.h"

#include "file_handles.h"

#include <cstdio>

bool InputCanBeOpened(const char* name) {
  int file = -1;
  const FileError opened = OpenForReading(name, &file);
  CloseFile(file);
  return opened != FileError::NotFound;
}

bool CheckConverterArguments(int argumentCount, const char* const* arguments) {
  if (argumentCount == 3 && InputCanBeOpened(arguments[1])) return true;
  std::fputs(ConverterUsage, stdout);
  return false;
}
