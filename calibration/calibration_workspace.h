// What calibration holds for a run besides its lists, allocated in one go
// after the geometry step and before anything is written, so that a run short
// of memory for it ends with "Mémoire insuffisante" having written nothing.
#pragma once

#include "calibration.h"
#include "frame_rows.h"
#include "image.h"
#include "light_calibration.h"
#include "placed_frames.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Frames open at once and swept over the canvas together: each sweep reads and
// writes the canvas once, whatever the number of frames it takes in. Each
// thread holds a tile's rows of every frame of a batch, so long rows make for
// fewer frames per batch, within BatchRowBytes per thread.
constexpr std::int64_t BatchRowBytes = std::int64_t{1} << 20;
std::int32_t FramesPerBatch(std::int64_t longestStoredRow);

// Threads that sweep the canvas: ThreadCount(), but no more than the canvas
// has tiles of rows, since each thread's rows are held for a whole tile.
std::int32_t SweepThreads(const CanvasGeometry& geometry);

struct CalibrationWorkspace {
  FloatImage darkMask;
  // With flats: the master flat's normalised responses, then their gains.
  FloatImage flat;
  // With bias frames or flats: the bias frames' mean, then the flat darks'.
  FloatImage means;
  // One byte per canvas pixel: the very hot pixels in the dark pass, then the
  // accepted ones; each pass sets every byte before it reads any.
  std::unique_ptr<std::uint8_t[]> pixelFlags;
  std::vector<PlacedFrame> batch;
  SweepScratch scratch;
  float darkScale = 1.0f;        // the scale the master dark was made with
  bool darkScaleMeasured = true;  // false: chosen, but no defect of the darks could measure it
};

// The dark mask of the geometry's size, every sample +0, the master flat and
// the means' canvas when the geometry's lists need them, the pixel flags, the
// batch and the sweeps' rows for SweepThreads() threads; OutOfMemory when they
// cannot be had.
Failure AllocateCalibrationWorkspace(const CanvasGeometry& geometry, CalibrationWorkspace* workspace);
// The batch and the sweeps' rows alone, for a run whose masters were built on another canvas.
void AllocateSweepRoom(const CanvasGeometry& geometry, CalibrationWorkspace* workspace);

// Adds to tally what AllocateCalibrationWorkspace and the passes hold,
// besides a few kilobytes of records: the dark mask (12 bytes per canvas
// pixel) and the pixel flags (1), 12 more for each canvas of the masters, and
// each sweeping thread's rows (CountSweepScratch).
void CountCalibrationWorkspace(const CanvasGeometry& geometry, ByteTally* tally);
// Adds to tally what AllocateSweepRoom and the passes hold: each sweeping
// thread's rows, FITS decodings included.
void CountSweepRoom(const CanvasGeometry& geometry, ByteTally* tally);

// Averages the darks on the canvas (less the bias frames' mean and scaled,
// when the settings say so), marks the 7 x 3 neighbourhood of every very hot
// pixel with DefectMarker, and leaves every cell of the workspace's dark mask
// set; with flats, builds the master flat, normalised plane by plane, and
// marks the pixels it refuses in the dark mask too. The dark mask and the
// flat are then as "mask.ima" and "flat.ima" show them.
Failure BuildMasterCalibration(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                               CalibrationWorkspace* workspace);

// The very hot level that marks no pixel: every level is at most this.
constexpr std::int32_t NoVeryHotLevel = std::numeric_limits<std::int32_t>::max();

// BuildMasterCalibration in two steps, for a run that chooses its very hot
// level from the master dark itself: the dark mask with no pixel very hot
// (its levels the darks' means, or MaskFloor where lower), then, with the
// level chosen, the very hot pixels' marks and the master flat. The masters
// are then those BuildMasterCalibration makes with the settings of the second step.
Failure BuildMasterDarkMeans(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                             CalibrationWorkspace* workspace);
Failure FinishMasterCalibration(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                                CalibrationWorkspace* workspace);

// Refuses the pixels whose dark level reaches the threshold (NaN levels and
// accepted flags 0) and turns the flat into gains: what a light's samples are
// then calibrated with.
LightCalibration ReadyForLights(const CalibrationSettings& settings, CalibrationWorkspace* workspace);

// The lines a calibrating run adds on standard error: the dark scale chosen,
// and the warnings of its masters (flats without flat darks, a dark scale no
// defect could measure), without their "attention : ".
std::string ChosenDarkScaleLine(const CalibrationSettings& settings, const CalibrationWorkspace& workspace);
std::vector<std::string> CalibrationWarnings(const CalibrationSettings& settings,
                                             const CalibrationWorkspace& workspace);
