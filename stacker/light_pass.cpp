#include "frame_sweeps.h"
#include "listed_frames.h"
#include "rotated_sweeps.h"
#include "stacker.h"
#include "weight_plane.h"
#include "workspace.h"

// The lights are added in list order, a batch of frames at a time.
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  const LightCalibration lights = ReadyForLights(arguments.calibration, calibration);
  std::int64_t lightCount = 0;
  const Failure failure = StreamListedFrames(
      arguments.calibration.lightList, arguments.calibration.lightShifts,
      ListProgress{"images", geometry.lightImageCount}, geometry, calibration,
      [workspace, calibration, &lights, &arguments](PlacedFrame* frames, std::int32_t count) {
        if (arguments.calibration.lightRotations) {
          return AddTurnedLightFrames(frames, count, lights, &calibration->scratch, &workspace->stackImage,
                                      &workspace->weights);
        }
        return AddLightFrames(frames, count, lights, &calibration->scratch, &workspace->stackImage,
                              &workspace->weights);
      },
      &lightCount, arguments.calibration.lightRotations);
  if (Failed(failure)) return failure;
  NormaliseStack(&workspace->weights, &calibration->scratch, &workspace->stackImage);
  if (arguments.diagnostics && !AppendWeightIma(workspace->weights, workspace->outputs.weights)) {
    return FailureOf(FileError::CannotWrite, "nbmoy.ima");
  }
  return Failure{};
}
