#include "ima_format.h"
#include "list_warnings.h"
#include "output_collisions.h"
#include "progress.h"
#include "raw_decodes.h"
#include "run_warnings.h"
#include "stacker.h"
#include "tool_help.h"
#include "tool_warnings.h"
#include "workspace.h"

// The diagnostic images of a run with "-d" (rejet.ima with a rejection asked for).
static std::vector<const char*> DiagnosticNames(const StackerArguments& arguments) {
  std::vector<const char*> names;
  if (!arguments.diagnostics) return names;
  names.push_back("mask.ima");
  if (UsesFlat(arguments.calibration)) names.push_back("flat.ima");
  names.push_back("nbmoy.ima");
  if (RejectionPassesUsed(arguments.rejection)) names.push_back("rejet.ima");
  return names;
}

Failure CheckStackerOutputsApart(const StackerArguments& arguments) {
  std::vector<std::string> inputs;
  const Failure listed = ListRunInputs(arguments.calibration, &inputs);
  if (Failed(listed)) return listed;
  std::vector<std::string> outputs = {arguments.output};
  for (const char* name : DiagnosticNames(arguments)) outputs.push_back(name);
  return CheckOutputsApart(inputs, outputs);
}

static Failure BeginOutput(const char* name, StackerOutputs* outputs, ReplacingFile** file) {
  *file = BeginOneOfReplacingFiles(name, &outputs->files);
  return *file == nullptr ? FailureOf(FileError::CannotWrite, name) : Failure{};
}

// With rejecting, "rejet.ima" among them.
static Failure BeginStackerOutputs(const StackerArguments& arguments, bool rejecting, StackerOutputs* outputs) {
  Failure failure;
  if (arguments.diagnostics) {
    failure = BeginOutput("mask.ima", outputs, &outputs->mask);
    if (!Failed(failure) && UsesFlat(arguments.calibration)) {
      failure = BeginOutput("flat.ima", outputs, &outputs->flat);
    }
    if (!Failed(failure)) failure = BeginOutput("nbmoy.ima", outputs, &outputs->weights);
    if (!Failed(failure) && rejecting) failure = BeginOutput("rejet.ima", outputs, &outputs->rejected);
  }
  if (!Failed(failure)) failure = BeginOutput(arguments.output, outputs, &outputs->stack);
  return failure;
}

// The warnings of a completed run are left in *warnings; what the lists
// showed is in *findings also after a failure.
static Failure StackToFile(const StackerArguments& arguments, ListFindings* findings,
                           std::vector<std::string>* notes, std::vector<std::string>* warnings) {
  Failure failure = CheckStackerOutputsApart(arguments);
  if (Failed(failure)) return failure;
  StackerWorkspace workspace;
  CalibrationSettings settings = arguments.calibration;
  CalibratedCanvas canvas;
  const CanvasGeometry& geometry = canvas.geometry;
  failure = ComputeCanvasGeometry(settings, &canvas.geometry, findings);
  if (!Failed(failure)) failure = CheckStackerMemory(arguments.rejection, geometry);
  if (!Failed(failure)) {
    const bool rejecting = EffectiveMethod(arguments.rejection, geometry.lightImageCount) != RejectionMethod::None;
    failure = BeginStackerOutputs(arguments, rejecting, &workspace.outputs);
  }
  // With -d, the masters as built go to the temporary files of "mask.ima",
  // and with flats "flat.ima".
  MastersRequest request;
  request.shown = ShownMasters{workspace.outputs.mask, workspace.outputs.flat};
  if (!Failed(failure)) failure = AllocateStackerWorkspaceFor(geometry, arguments.rejection, request, &workspace);
  if (!Failed(failure)) failure = MakeMastersReady(&settings, request, &workspace.calibration, &canvas);
  if (!Failed(failure)) failure = StackImages(arguments, geometry, canvas.lights, &workspace);
  if (Failed(failure)) return failure;
  const SweepScratch* scratch = &workspace.calibration.scratch;
  if (!AppendImaImage(workspace.stackImage, workspace.outputs.stack)) {
    return FailureOf(FileError::CannotWrite, arguments.output);
  }
  std::string failedName;
  if (!FinishReplacingFiles(&workspace.outputs.files, &failedName)) {
    return FailureOf(FileError::CannotWrite, failedName.c_str());
  }
  const std::string scaleLine = ChosenDarkScaleLine(arguments.calibration, workspace.calibration);
  if (!scaleLine.empty()) notes->push_back(scaleLine);
  *warnings = ListWarnings(arguments, geometry, *findings);
  const std::string undithered = UnditheredWarning(arguments, geometry, *findings, workspace.calibration);
  if (!undithered.empty()) warnings->push_back(undithered);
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
  std::vector<std::string> notes = TakeMastersOverLists(&parsed.calibration);
  std::vector<std::string> warnings;
  const RawDecodesScope decodes(parsed.output);
  const Failure failure = CatchingOutOfMemory([&] { return StackToFile(parsed, &findings, &notes, &warnings); });
  if (!Failed(failure)) {
    PrintNotes(notes);
    PrintWarnings(warnings);
    return 1;
  }
  PrintFailure(failure);
  PrintMissingNameWarning(failure, findings, "lumsum");
  return -1;
}
