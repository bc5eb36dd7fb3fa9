#include "calibration_workspace.h"

#include "dark_sweeps.h"
#include "threads.h"

#include <algorithm>

std::int32_t FramesPerBatch(std::int64_t longestStoredRow) {
  const std::int64_t tileBytes = (SweepTileRows + 1) * std::max<std::int64_t>(longestStoredRow, 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(BatchRowBytes / tileBytes, 1, MostFramesPerSweep));
}

Failure AllocateCalibrationWorkspace(const CanvasGeometry& geometry, CalibrationWorkspace* workspace) {
  const std::int32_t width = geometry.canvasWidth;
  const std::int32_t height = geometry.canvasHeight;
  const bool flats = geometry.flatCount > 0;
  const bool means = flats || geometry.biasCount > 0;
  if (!AllocateImage(width, height, &workspace->darkMask) ||
      !AllocateSamples(width, height, 1, &workspace->pixelFlags) ||
      (flats && !AllocateImage(width, height, &workspace->flat)) ||
      (means && !AllocateImage(width, height, &workspace->means))) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  const std::int32_t framesPerBatch = FramesPerBatch(geometry.longestStoredRow);
  workspace->batch.resize(static_cast<std::size_t>(framesPerBatch));
  AllocateSweepScratch(ThreadCount(), framesPerBatch, geometry.longestStoredRow, geometry.canvasWidth,
                       &workspace->scratch);
  ClearCanvas(&workspace->scratch, &workspace->darkMask);
  return Failure{};
}
