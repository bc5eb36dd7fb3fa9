#include "workspace.h"

#include "row_tiles.h"

#include <algorithm>

std::int32_t FramesPerBatch(std::int64_t longestStoredRow) {
  const std::int64_t tileBytes = (SweepTileRows + 1) * std::max<std::int64_t>(longestStoredRow, 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(BatchRowBytes / tileBytes, 1, MostFramesPerSweep));
}

void AllocateStackerWorkspace(const CanvasGeometry* geometry, StackerWorkspace* workspace) {
  const std::int32_t width = geometry->canvasWidth;
  const std::int32_t height = geometry->canvasHeight;
  AllocateCanvasImage(width, height, &workspace->darkMask);
  AllocateCanvasImage(width, height, &workspace->stackImage);
  AllocateWeightPlane(width, height, &workspace->weights);
  workspace->pixelFlags.reset(new std::uint8_t[static_cast<std::size_t>(width) * static_cast<std::size_t>(height)]);
  const std::int32_t framesPerBatch = FramesPerBatch(geometry->longestStoredRow);
  workspace->batch.resize(static_cast<std::size_t>(framesPerBatch));
  AllocateSweepScratch(StackerThreadCount(), framesPerBatch, geometry->longestStoredRow, width, &workspace->scratch);
  ClearCanvases(&workspace->scratch, &workspace->darkMask, &workspace->stackImage, &workspace->weights);
}
