#include "calibration_workspace.h"

#include "dark_sweeps.h"
#include "threads.h"

#include <algorithm>

std::int32_t FramesPerBatch(std::int64_t longestStoredRow) {
  const std::int64_t tileBytes = (SweepTileRows + 1) * std::max<std::int64_t>(longestStoredRow, 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(BatchRowBytes / tileBytes, 1, MostFramesPerSweep));
}

std::int32_t SweepThreads(const CanvasGeometry& geometry) {
  const std::int64_t tiles = (std::int64_t{geometry.canvasHeight} + SweepTileRows - 1) / SweepTileRows;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(tiles, 1, ThreadCount()));
}

void CountCalibrationWorkspace(const CanvasGeometry& geometry, ByteTally* tally) {
  constexpr std::int64_t HeldPerPixel = 12 + 1;
  constexpr std::int64_t CanvasBytesPerPixel = 12;
  const std::int64_t masters = CanvasBytesPerPixel * geometry.calibrationCanvases;
  AddBytes(tally, std::int64_t{geometry.canvasWidth} * geometry.canvasHeight, HeldPerPixel + masters);
  CountSweepRoom(geometry, tally);
}

void CountSweepRoom(const CanvasGeometry& geometry, ByteTally* tally) {
  CountSweepScratch(SweepThreads(geometry), FramesPerBatch(geometry.longestStoredRow), geometry.longestStoredRow,
                    geometry.tallestFrame, geometry.canvasWidth, geometry.tileDecodingBytes, tally);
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
  AllocateSweepRoom(geometry, workspace);
  ClearCanvas(&workspace->scratch, &workspace->darkMask);
  return Failure{};
}

void AllocateSweepRoom(const CanvasGeometry& geometry, CalibrationWorkspace* workspace) {
  const std::int32_t framesPerBatch = FramesPerBatch(geometry.longestStoredRow);
  workspace->batch.resize(static_cast<std::size_t>(framesPerBatch));
  AllocateSweepScratch(SweepThreads(geometry), framesPerBatch, geometry.longestStoredRow, geometry.tallestFrame,
                       geometry.canvasWidth, &workspace->scratch);
}
