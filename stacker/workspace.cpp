#include "workspace.h"

#include "threads.h"

#include <algorithm>

std::int32_t FramesPerBatch(std::int64_t longestStoredRow) {
  const std::int64_t tileBytes = (SweepTileRows + 1) * std::max<std::int64_t>(longestStoredRow, 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(BatchRowBytes / tileBytes, 1, MostFramesPerSweep));
}

static void AllocateBatch(const CanvasGeometry& geometry, StackerWorkspace* workspace) {
  const std::int32_t framesPerBatch = FramesPerBatch(geometry.longestStoredRow);
  workspace->batch.resize(static_cast<std::size_t>(framesPerBatch));
  AllocateSweepScratch(ThreadCount(), framesPerBatch, geometry.longestStoredRow, geometry.canvasWidth,
                       &workspace->scratch);
}

Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, StackerWorkspace* workspace) {
  const std::int32_t width = geometry.canvasWidth;
  const std::int32_t height = geometry.canvasHeight;
  if (!AllocateImage(width, height, &workspace->darkMask) || !AllocateImage(width, height, &workspace->stackImage) ||
      !AllocateWeightPlane(width, height, &workspace->weights) ||
      !AllocateSamples(width, height, 1, &workspace->pixelFlags)) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  AllocateBatch(geometry, workspace);
  ClearCanvases(&workspace->scratch, &workspace->darkMask, &workspace->stackImage, &workspace->weights);
  return Failure{};
}

Failure AllocateDarkPassWorkspace(const CanvasGeometry& geometry, StackerWorkspace* workspace) {
  const std::int32_t width = geometry.canvasWidth;
  const std::int32_t height = geometry.canvasHeight;
  if (!AllocateImage(width, height, &workspace->darkMask) ||
      !AllocateSamples(width, height, 1, &workspace->pixelFlags)) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  AllocateBatch(geometry, workspace);
  ClearCanvases(&workspace->scratch, &workspace->darkMask, nullptr, nullptr);
  return Failure{};
}
