#include "frame_sweeps.h"
#include "listed_frames.h"
#include "stacker.h"
#include "weight_plane.h"
#include "workspace.h"

// The lights are added in list order, a batch of frames at a time.
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, StackerWorkspace* workspace) {
  SeparateRefusedPixels(arguments.threshold, &workspace->scratch, &workspace->darkMask, workspace->pixelFlags.get());
  std::int64_t lightCount = 0;
  const Failure failure = StreamListedFrames(
      arguments.lightList, arguments.lightShifts, false, geometry, workspace,
      [workspace](StackFrame* frames, std::int32_t count) {
        return AddLightFrames(frames, count, &workspace->darkMask, workspace->pixelFlags.get(), &workspace->scratch,
                              &workspace->stackImage, &workspace->weights);
      },
      &lightCount);
  if (Failed(failure)) return failure;
  NormaliseStack(&workspace->weights, &workspace->scratch, &workspace->stackImage);
  if (arguments.diagnostics && !AppendWeightIma(workspace->weights, workspace->outputs.weights)) {
    return FailureOf(FileError::CannotWrite, "nbmoy.ima");
  }
  return Failure{};
}
