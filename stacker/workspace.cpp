#include "workspace.h"

#include "frame_sweeps.h"

// What AllocateStackerWorkspace and the passes hold at once, besides a few
// kilobytes of records: the stack (12 bytes per canvas pixel) and the weights
// (4), and what calibration holds (CountCalibrationWorkspace: the dark mask,
// the pixel flags, the masters' canvases and each sweeping thread's rows). A
// run is refused when that, or the limit earlier versions set (four canvases
// of 12 bytes per pixel and 24 bytes per column each, and the masters'
// canvases, kept so that no canvas they refused is accepted), passes the
// machine's memory. A rejecting run holds extraBytesPerPixel more per pixel.
Failure CheckCanvasMemory(const CanvasGeometry& geometry, std::int64_t extraBytesPerPixel) {
  constexpr std::int64_t StackPerPixel = 12 + 4;
  constexpr std::int64_t CanvasBytesPerPixel = 12;
  const std::int64_t width = geometry.canvasWidth;
  const std::int64_t height = geometry.canvasHeight;
  const std::int64_t masters = CanvasBytesPerPixel * geometry.calibrationCanvases;
  ByteTally held;
  AddBytes(&held, width * height, StackPerPixel + extraBytesPerPixel);
  CountCalibrationWorkspace(geometry, &held);
  ByteTally earlierLimit;
  AddBytes(&earlierLimit, width * height, 4 * CanvasBytesPerPixel + masters + extraBytesPerPixel);
  AddBytes(&earlierLimit, width, 4 * 24);
  if (!FitsPhysicalMemory(held) || !FitsPhysicalMemory(earlierLimit)) return FailureOf(FileError::OutOfMemory, "");
  return Failure{};
}

// The stack, the weights and the rejection's canvases, cleared.
static Failure AllocateStackCanvases(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                     StackerWorkspace* workspace) {
  if (!AllocateImage(geometry.canvasWidth, geometry.canvasHeight, &workspace->stackImage) ||
      !AllocateWeightPlane(geometry.canvasWidth, geometry.canvasHeight, &workspace->weights) ||
      (RejectionPassesUsed(rejection) &&
       !AllocateRejectionCanvases(geometry.canvasWidth, geometry.canvasHeight,
                                  EffectiveMethod(rejection, geometry.lightImageCount), rejection.extremes,
                                  workspace->calibration.scratch.threadCount, geometry.turnedLightCount > 0,
                                  &workspace->rejection))) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  ClearStack(&workspace->calibration.scratch, &workspace->stackImage, &workspace->weights);
  return Failure{};
}

Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                 StackerWorkspace* workspace) {
  const Failure failure = AllocateCalibrationWorkspace(geometry, &workspace->calibration);
  if (Failed(failure)) return failure;
  return AllocateStackCanvases(geometry, rejection, workspace);
}

Failure AllocateStackerWorkspaceBesideMasters(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                              StackerWorkspace* workspace) {
  AllocateSweepRoom(geometry, &workspace->calibration);
  return AllocateStackCanvases(geometry, rejection, workspace);
}
