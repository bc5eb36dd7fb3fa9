#include "ima_format.h"
#include "progress.h"
#include "run_warnings.h"
#include "stacker.h"
#include "tool_help.h"
#include "tool_warnings.h"
#include "workspace.h"


// The warnings of a completed run are left in *warnings; what the lists
// showed is in *findings also after a failure.
// With -d, the masters as the light pass will use them: "mask.ima", and with
// flats "flat.ima".
static Failure WriteMasters(const StackerArguments& arguments, const CalibrationWorkspace& calibration) {
  if (!arguments.diagnostics) return Failure{};
  if (!WriteIma("mask.ima", calibration.darkMask)) return FailureOf(FileError::CannotWrite, "mask.ima");
  if (arguments.calibration.flatList != nullptr && !WriteIma("flat.ima", calibration.flat)) {
    return FailureOf(FileError::CannotWrite, "flat.ima");
  }
  return Failure{};
}

static Failure StackToFile(const StackerArguments& arguments, ListFindings* findings,
                           std::vector<std::string>* notes, std::vector<std::string>* warnings) {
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
  BeginSweepChecks(SensorArea(geometry), scratch);

  StartProgressLine(geometry.lightImageCount);
  failure = BuildMasterCalibration(arguments.calibration, geometry, &workspace.calibration);
  if (!Failed(failure)) failure = WriteMasters(arguments, workspace.calibration);
  if (!Failed(failure)) failure = StackImages(arguments, geometry, &workspace);
  if (Failed(failure)) return failure;
  if (!WriteIma(arguments.output, workspace.stackImage)) return FailureOf(FileError::CannotWrite, arguments.output);
  const std::string scaleLine = ChosenDarkScaleLine(arguments.calibration, workspace.calibration);
  if (!scaleLine.empty()) notes->push_back(scaleLine);
  *warnings = ListWarnings(arguments, geometry, *findings);
  for (const std::vector<std::string>& more : {CalibrationWarnings(arguments.calibration, workspace.calibration),
                                               PassWarnings(arguments, geometry, scratch->checks)}) {
    warnings->insert(warnings->end(), more.begin(), more.end());
  }
  return Failure{};
}

// Exit status 1 on every path that completes, a completed run included.
int RunStacker(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerHelpOrVersion(argumentCount, arguments, "lumsum", StackerHelp(), &status)) return status;
  StackerArguments parsed;
  if (!ParseStackerArguments(argumentCount, arguments, &parsed)) return 1;
  ListFindings findings;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  const Failure failure = CatchingOutOfMemory([&] { return StackToFile(parsed, &findings, &notes, &warnings); });
  if (!Failed(failure)) {
    PrintNotes(notes);
    PrintWarnings(warnings);
    return 1;
  }
  PrintFailure(failure);
  if (failure.error == FileError::NotFound && failure.name == findings.missingName) {
    PrintWarning(MissingNameWarning(findings));
  }
  return -1;
}
