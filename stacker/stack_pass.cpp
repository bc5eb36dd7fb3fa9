#include "run_warnings.h"
#include "stacker.h"
#include "workspace.h"

#include <utility>

CalibrationSteps StackerCalibrationSteps(const RejectionSettings* rejection, StackerWorkspace* workspace) {
  CalibrationSteps steps;
  steps.checkMemory = [rejection](const CanvasGeometry& geometry) { return CheckStackerMemory(*rejection, geometry); };
  steps.allocate = [rejection, workspace](const CanvasGeometry& geometry, bool besideMasters,
                                          CalibrationWorkspace** calibration) {
    *calibration = &workspace->calibration;
    return besideMasters ? AllocateStackerWorkspaceBesideMasters(geometry, *rejection, workspace)
                         : AllocateStackerWorkspace(geometry, *rejection, workspace);
  };
  return steps;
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
  CalibrationSteps steps = StackerCalibrationSteps(&used.rejection, &workspace);
  const auto checkMemory = steps.checkMemory;
  steps.checkMemory = [&](const CanvasGeometry& geometry) {
    if (!rejectionGiven && geometry.lightImageCount >= FewestRejectionFrames) {
      used.rejection.method = RejectionMethod::Sigma;
    }
    return checkMemory(geometry);
  };
  steps.earlier = earlier;
  CalibratedCanvas canvas;
  Failure failure = CalibrateForLights(&used.calibration, steps, nullptr, &canvas);
  if (!Failed(failure)) failure = StackImages(used, canvas.geometry, canvas.lights, &workspace);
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
