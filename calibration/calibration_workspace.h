// What calibration holds for a run besides its lists, allocated in one go
// after the geometry step and before anything is written, so that a run short
// of memory for it ends with "Mémoire insuffisante" having written nothing.
#pragma once

#include "calibration.h"
#include "frame_rows.h"
#include "image.h"
#include "placed_frames.h"

#include <cstdint>
#include <memory>
#include <vector>

// Frames open at once and swept over the canvas together: each sweep reads and
// writes the canvas once, whatever the number of frames it takes in. Each
// thread holds a tile's rows of every frame of a batch, so long rows make for
// fewer frames per batch, within BatchRowBytes per thread.
constexpr std::int64_t BatchRowBytes = std::int64_t{1} << 20;
std::int32_t FramesPerBatch(std::int64_t longestStoredRow);

struct CalibrationWorkspace {
  FloatImage darkMask;
  // One byte per canvas pixel: the very hot pixels in the dark pass, then the
  // accepted ones; each pass sets every byte before it reads any.
  std::unique_ptr<std::uint8_t[]> pixelFlags;
  std::vector<PlacedFrame> batch;
  SweepScratch scratch;
};

// The dark mask of the geometry's size, every sample +0, the pixel flags, the
// batch and the sweeps' rows for ThreadCount() threads; OutOfMemory when they
// cannot be had.
Failure AllocateCalibrationWorkspace(const CanvasGeometry& geometry, CalibrationWorkspace* workspace);

// Averages the darks on the canvas, marks the 7 x 3 neighbourhood of every very
// hot pixel with DefectMarker, and leaves every cell of the workspace's dark
// mask set.
Failure BuildDarkMask(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                      CalibrationWorkspace* workspace);
