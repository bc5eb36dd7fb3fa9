#include "ima_format.h"
#include "progress.h"
#include "run_warnings.h"
#include "stacker.h"
#include "tool_help.h"
#include "tool_warnings.h"
#include "workspace.h"


// The warnings of a completed run are left in *warnings; what the lists
// showed is in *findings also after a failure.
static Failure StackToFile(const StackerArguments& arguments, ListFindings* findings,
                           std::vector<std::string>* warnings) {
  CanvasGeometry geometry;
  Failure failure = ComputeCanvasGeometry(arguments.calibration, &geometry, findings);
  if (!Failed(failure)) {
    failure = CheckCanvasMemory(geometry, RejectionBytesPerPixel(arguments.rejection, geometry.lightImageCount));
  }
  if (Failed(failure)) return failure;
  StackerWorkspace workspace;
  failure = AllocateStackerWorkspace(geometry, arguments.rejection, &workspace);
  if (Failed(failure)) return failure;
  SweepScratch* scratch = &workspace.calibration.scratch;
  BeginSweepChecks(LightArea(geometry, *findings), scratch);

  StartProgressLine(geometry.darkImageCount, geometry.lightImageCount);
  failure = BuildDarkMask(arguments.calibration, geometry, &workspace.calibration);
  if (!Failed(failure) && arguments.diagnostics && !WriteIma("mask.ima", workspace.calibration.darkMask)) {
    failure = FailureOf(FileError::CannotWrite, "mask.ima");
  }
  if (!Failed(failure)) failure = StackImages(arguments, geometry, &workspace);
  if (Failed(failure)) return failure;
  if (!WriteIma(arguments.output, workspace.stackImage)) return FailureOf(FileError::CannotWrite, arguments.output);
  *warnings = ListWarnings(arguments, geometry, *findings);
  const std::vector<std::string> passWarnings = PassWarnings(arguments, geometry, scratch->checks);
  warnings->insert(warnings->end(), passWarnings.begin(), passWarnings.end());
  return Failure{};
}

// Exit status 1 on every path that completes, a completed run included.
int RunStacker(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerHelpOrVersion(argumentCount, arguments, "lumsum", StackerHelp(), &status)) return status;
  StackerArguments parsed;
  if (!ParseStackerArguments(argumentCount, arguments, &parsed)) return 1;
  ListFindings findings;
  std::vector<std::string> warnings;
  const Failure failure = CatchingOutOfMemory([&] { return StackToFile(parsed, &findings, &warnings); });
  if (!Failed(failure)) {
    PrintWarnings(warnings);
    return 1;
  }
  PrintFailure(failure);
  if (failure.error == FileError::NotFound && failure.name == findings.missingName) {
    PrintWarning(MissingNameWarning(findings));
  }
  return -1;
}
