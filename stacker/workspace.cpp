#include "workspace.h"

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

static void AllocateBatch(const CanvasGeometry& geometry, StackerWorkspace* workspace) {
  const std::int32_t framesPerBatch = FramesPerBatch(geometry.longestStoredRow);
  workspace->batch.resize(static_cast<std::size_t>(framesPerBatch));
  AllocateSweepScratch(SweepThreads(geometry), framesPerBatch, geometry.longestStoredRow, geometry.canvasWidth,
                       &workspace->scratch);
}

// What AllocateStackerWorkspace and the passes hold at once, besides a few
// kilobytes of records: the dark mask and the stack (12 bytes per canvas
// pixel each), the weights (4) and the pixel flags (1), 29 bytes per pixel;
// and each sweeping thread's rows (CountSweepScratch): a tile's stored rows
// and one more of each frame of a batch (up to 1 MiB, or one frame's nine
// rows when they are longer), two canvas rows of marks, two segments of
// values, and the room for decoding FITS rows. A run is refused when that, or
// the limit earlier versions set (four canvases of 12 bytes per pixel and 24
// bytes per column each, kept so that no canvas they refused is accepted),
// passes the machine's memory.
Failure CheckCanvasMemory(const CanvasGeometry& geometry) {
  constexpr std::int64_t HeldPerPixel = 2 * 12 + 4 + 1;
  const std::int64_t width = geometry.canvasWidth;
  const std::int64_t height = geometry.canvasHeight;
  ByteTally held;
  AddBytes(&held, width * height, HeldPerPixel);
  CountSweepScratch(SweepThreads(geometry), FramesPerBatch(geometry.longestStoredRow), geometry.longestStoredRow,
                    geometry.canvasWidth, geometry.tileDecodingBytes, &held);
  ByteTally earlierLimit;
  AddBytes(&earlierLimit, width * height, 4 * 12);
  AddBytes(&earlierLimit, width, 4 * 24);
  if (!FitsPhysicalMemory(held) || !FitsPhysicalMemory(earlierLimit)) return FailureOf(FileError::OutOfMemory, "");
  return Failure{};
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
