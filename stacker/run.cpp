#include "ima_format.h"
#include "progress.h"
#include "stacker.h"
#include "workspace.h"

#include <new>

static Failure StackToFile(const StackerArguments& arguments) {
  CanvasGeometry geometry;
  Failure failure = ComputeCanvasGeometry(arguments, &geometry);
  if (!Failed(failure)) failure = CheckCanvasMemory(geometry);
  if (Failed(failure)) return failure;
  StackerWorkspace workspace;
  failure = AllocateStackerWorkspace(geometry, &workspace);
  if (Failed(failure)) return failure;

  StartProgressLine(geometry.darkImageCount, geometry.lightImageCount);
  failure = BuildDarkMask(arguments, geometry, &workspace);
  if (!Failed(failure)) failure = StackImages(arguments, geometry, &workspace);
  if (Failed(failure)) return failure;
  if (!WriteIma(arguments.output, workspace.stackImage)) return FailureOf(FileError::CannotWrite, arguments.output);
  return Failure{};
}

// Exit status 1 on every path that completes, a completed run included.
int RunStacker(int argumentCount, const char* const* arguments) {
  StackerArguments parsed;
  if (!ParseStackerArguments(argumentCount, arguments, &parsed)) return 1;
  Failure failure;
  try {
    failure = StackToFile(parsed);
  } catch (const std::bad_alloc&) {
    failure = FailureOf(FileError::OutOfMemory, "");
  }
  if (!Failed(failure)) return 1;
  PrintFailure(failure);
  return -1;
}
