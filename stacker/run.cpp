#include "ima_format.h"
#include "output_collisions.h"
#include "progress.h"
#include "run_warnings.h"
#include "stacker.h"
#include "tool_help.h"
#include "tool_warnings.h"
#include "workspace.h"

Failure CheckStackerOutputsApart(const StackerArguments& arguments) {
  std::vector<std::string> inputs;
  const Failure listed = ListRunInputs(arguments, &inputs);
  if (Failed(listed)) return listed;
  std::vector<std::string> outputs = {arguments.output};
  if (arguments.diagnostics) outputs.insert(outputs.end(), {"mask.ima", "nbmoy.ima"});
  return CheckOutputsApart(inputs, outputs);
}

static Failure BeginOutput(const char* name, StackerOutputs* outputs, ReplacingFile** file) {
  *file = BeginOneOfReplacingFiles(name, &outputs->files);
  return *file == nullptr ? FailureOf(FileError::CannotWrite, name) : Failure{};
}

static Failure BeginStackerOutputs(const StackerArguments& arguments, StackerOutputs* outputs) {
  Failure failure;
  if (arguments.diagnostics) {
    failure = BeginOutput("mask.ima", outputs, &outputs->mask);
    if (!Failed(failure)) failure = BeginOutput("nbmoy.ima", outputs, &outputs->weights);
  }
  if (!Failed(failure)) failure = BeginOutput(arguments.output, outputs, &outputs->stack);
  return failure;
}

// The warnings of a completed run are left in *warnings; what the lists
// showed is in *findings also after a failure.
static Failure StackToFile(const StackerArguments& arguments, ListFindings* findings,
                           std::vector<std::string>* warnings) {
  CanvasGeometry geometry;
  Failure failure = CheckStackerOutputsApart(arguments);
  if (!Failed(failure)) failure = ComputeCanvasGeometry(arguments, &geometry, findings);
  if (!Failed(failure)) failure = CheckCanvasMemory(geometry);
  if (Failed(failure)) return failure;
  StackerWorkspace workspace;
  failure = BeginStackerOutputs(arguments, &workspace.outputs);
  if (!Failed(failure)) failure = AllocateStackerWorkspace(geometry, &workspace);
  if (Failed(failure)) return failure;
  BeginSweepChecks(LightArea(geometry, *findings), &workspace.scratch);

  StartProgressLine(geometry.darkImageCount, geometry.lightImageCount);
  failure = BuildDarkMask(arguments, geometry, &workspace);
  if (!Failed(failure)) failure = StackImages(arguments, geometry, &workspace);
  if (Failed(failure)) return failure;
  if (!AppendImaImage(workspace.stackImage, workspace.outputs.stack)) {
    return FailureOf(FileError::CannotWrite, arguments.output);
  }
  std::string failedName;
  if (!FinishReplacingFiles(&workspace.outputs.files, &failedName)) {
    return FailureOf(FileError::CannotWrite, failedName.c_str());
  }
  *warnings = ListWarnings(arguments, geometry, *findings);
  const std::vector<std::string> passWarnings = PassWarnings(arguments, geometry, workspace.scratch.checks);
  warnings->insert(warnings->end(), passWarnings.begin(), passWarnings.end());
  return Failure{};
}

// Exit status 1 on every path that completes, a completed run included.
int RunStacker(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerHelpOrVersion(argumentCount, arguments, "lumsum", StackerHelp, &status)) return status;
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
