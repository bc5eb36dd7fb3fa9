#include "run_warnings.h"
#include "stacker.h"
#include "workspace.h"

#include <utility>

Failure AllocateStackerWorkspaceFor(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                   const MastersRequest& request, StackerWorkspace* workspace) {
  return MastersTakenOver(request, geometry) ? AllocateStackerWorkspaceBesideMasters(geometry, rejection, workspace)
                                             : AllocateStackerWorkspace(geometry, rejection, workspace);
}

// Each light's weight and rejected share, as the pass measured them in list order.
static void TakeFrameFigures(const StackerWorkspace& workspace, StackedLights* stacked) {
  for (const FrameLevels& levels : workspace.levels) stacked->weights.push_back(levels.weight);
  for (const FrameJudgement& judgement : workspace.judgements) {
    const std::int64_t judged = judgement.kept + judgement.left;
    stacked->rejectedShares.push_back(judged > 0 ? static_cast<double>(judgement.left) / static_cast<double>(judged)
                                                 : 0.0);
  }
}

Failure StackListedLights(const StackerArguments& arguments, bool rejectionGiven, const BuiltMasters* earlier,
                          const CalibrationSettings& namedLists, StackedLights* stacked) {
  StackerArguments used = arguments;
  StackerWorkspace workspace;
  MastersRequest request;
  request.earlier = earlier;
  CalibratedCanvas canvas;
  const CanvasGeometry& geometry = canvas.geometry;
  Failure failure = ComputeCanvasGeometry(used.calibration, &canvas.geometry);
  if (!Failed(failure)) {
    if (!rejectionGiven && geometry.lightImageCount >= FewestRejectionFrames) {
      used.rejection.method = RejectionMethod::Sigma;
    }
    failure = CheckStackerMemory(used.rejection, geometry, earlier);
  }
  if (!Failed(failure)) failure = AllocateStackerWorkspaceFor(geometry, used.rejection, request, &workspace);
  if (!Failed(failure)) failure = MakeMastersReady(&used.calibration, request, &workspace.calibration, &canvas);
  if (!Failed(failure)) failure = StackImages(used, geometry, canvas.lights, &workspace);
  if (Failed(failure)) return failure;
  stacked->geometry = canvas.geometry;
  stacked->rejection = used.rejection;
  TakeFrameFigures(workspace, stacked);
  stacked->darkScaleLine = ChosenDarkScaleLine(used.calibration, *canvas.masters);
  StackerArguments named = used;
  named.calibration = namedLists;
  for (const std::vector<std::string>& more :
       {CalibrationWarnings(named.calibration, *canvas.masters),
        PassWarnings(named, canvas.geometry, workspace.calibration.scratch.checks)}) {
    stacked->warnings.insert(stacked->warnings.end(), more.begin(), more.end());
  }
  stacked->stack = std::move(workspace.stackImage);
  return Failure{};
}
