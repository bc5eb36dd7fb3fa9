#include "workspace.h"

#include "frame_sweeps.h"

Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                 StackerWorkspace* workspace) {
  const Failure failure = AllocateCalibrationWorkspace(geometry, &workspace->calibration);
  if (Failed(failure)) return failure;
  if (!AllocateImage(geometry.canvasWidth, geometry.canvasHeight, &workspace->stackImage) ||
      !AllocateWeightPlane(geometry.canvasWidth, geometry.canvasHeight, &workspace->weights) ||
      (RejectionPassesUsed(rejection) &&
       !AllocateRejectionCanvases(geometry.canvasWidth, geometry.canvasHeight,
                                  EffectiveMethod(rejection, geometry.lightImageCount), rejection.extremes,
                                  workspace->calibration.scratch.threadCount, &workspace->rejection))) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  ClearStack(&workspace->calibration.scratch, &workspace->stackImage, &workspace->weights);
  return Failure{};
}
