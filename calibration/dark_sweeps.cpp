#include "dark_sweeps.h"

#include "calibration.h"
#include "pixel_arithmetic.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// ---- Checks ----

// The highest of the three dark means of every grid pixel, before the marking changes them.
void SampleDarkMeans(SweepChecks* checks, const FloatImage* means) {
  for (std::int32_t k = 0; k < checks->gridRows; ++k) {
    for (std::int32_t j = 0; j < checks->gridColumns; ++j) {
      const float* cell = PixelAt(means, checks->area.firstColumn + j * checks->columnStep,
                                  checks->area.firstRow + k * checks->rowStep);
      checks->darkMeans[static_cast<std::size_t>(k) * checks->gridColumns + j] =
          std::fmax(cell[0], std::fmax(cell[1], cell[2]));
    }
  }
}

// The three mask levels of every grid pixel, before the refusal changes them.
void SampleMaskLevels(SweepChecks* checks, const FloatImage* mask) {
  for (std::int32_t k = 0; k < checks->gridRows; ++k) {
    for (std::int32_t j = 0; j < checks->gridColumns; ++j) {
      const float* cell = PixelAt(mask, checks->area.firstColumn + j * checks->columnStep,
                                  checks->area.firstRow + k * checks->rowStep);
      float* sample = checks->maskLevels.data() + (static_cast<std::size_t>(k) * checks->gridColumns + j) * PlaneCount;
      std::copy(cell, cell + PlaneCount, sample);
    }
  }
}

// ---- Clearing ----

void ClearTile(FloatImage* canvas, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  std::fill(PixelAt(canvas, 0, firstRow), PixelAt(canvas, 0, endRow), 0.0f);
}

// ---- Dark frames ----

struct DarkSweep {
  FrameReading reading;
  SweepScratch* scratch = nullptr;
  FloatImage* darkSum = nullptr;
};

SWEEP_KERNEL void AddByteSamples(const std::uint8_t* samples, std::int64_t count, float* sums) {
  for (std::int64_t n = 0; n < count; ++n) sums[n] = sums[n] + static_cast<float>(samples[n]);
}

// Which NaN a sum keeps does not matter: a NaN mean leaves the floor or the
// marker level in the dark mask.
SWEEP_KERNEL void AddFloatSamples(const float* samples, std::int64_t count, float* sums) {
  for (std::int64_t n = 0; n < count; ++n) sums[n] = sums[n] + samples[n];
}

void AddDarkSamples(const PlacedFrame* frame, const std::uint8_t* stored, std::int64_t first, std::int64_t count,
                    float* sums) {
  if (frame->image.layout.sampleType == SampleType::Byte) {
    AddByteSamples(stored + first, count, sums);
  } else {
    AddFloatSamples(reinterpret_cast<const float*>(stored) + first, count, sums);
  }
}

// Within a tile's segment the frames come one after another, so that every
// cell receives them in list order.
void SweepDarkTile(DarkSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t frameCount = sweep->reading.frameCount;
  FrameTileRows tileRows[MostFramesPerSweep];
  ReadTileRowsOfFrames(&sweep->reading, sweep->scratch, worker, firstRow, endRow, false, tileRows);
  const std::int32_t canvasWidth = sweep->darkSum->width;
  for (Segment segment{0, 0}; segment.first < canvasWidth; segment.first = segment.end) {
    segment.end = std::min(canvasWidth - segment.first, SweepSegmentColumns) + segment.first;
    for (std::int32_t f = 0; f < frameCount; ++f) {
      const PlacedFrame* frame = &sweep->reading.frames[f];
      const FrameTileRows* rows = &tileRows[f];
      const std::int32_t firstCell = std::max(segment.first, frame->firstColumn);
      const std::int32_t endCell = std::min(segment.end, frame->firstColumn + frame->image.layout.width);
      if (rows->rowCount == 0 || firstCell >= endCell) continue;
      const std::int64_t firstSample = static_cast<std::int64_t>(firstCell - frame->firstColumn) * PlaneCount;
      const std::int64_t sampleCount = static_cast<std::int64_t>(endCell - firstCell) * PlaneCount;
      for (std::int32_t y = rows->firstStoredRow; y < rows->firstStoredRow + rows->rowCount; ++y) {
        AddDarkSamples(frame, TileRow(frame, rows, y), firstSample, sampleCount,
                       PixelAt(sweep->darkSum, firstCell, frame->firstRow + y));
      }
    }
  }
}

// ---- Mean and defect mask ----

struct MaskSweep {
  std::int64_t darkCount = 0;
  const DarkScaling* scaling = nullptr;
  float veryHotCutoff = 0.0f;
  FloatImage* darkMask = nullptr;
  std::uint8_t* veryHot = nullptr;  // per pixel
  SweepScratch* scratch = nullptr;
};

// A pixel is very hot when its level exceeds the cutoff in a plane.
void FlagVeryHotRow(const float* samples, std::int32_t width, float cutoff, std::uint8_t* veryHot) {
  for (std::int32_t x = 0; x < width; ++x) {
    const float* cell = samples + static_cast<std::size_t>(x) * PlaneCount;
    veryHot[x] = static_cast<std::uint8_t>((cell[0] > cutoff) | (cell[1] > cutoff) | (cell[2] > cutoff));
  }
}

void TakeMeansOfTile(MaskSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* mask = sweep->darkMask;
  const std::int64_t sampleCount = static_cast<std::int64_t>(mask->width) * PlaneCount;
  const float cutoff = sweep->veryHotCutoff;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* samples = PixelAt(mask, 0, y);
    if (sweep->darkCount > 0) {
      for (std::int64_t n = 0; n < sampleCount; ++n) samples[n] = DarkMean(samples[n], sweep->darkCount);
    }
    if (sweep->scaling != nullptr) {
      const float* bias = PixelAt(sweep->scaling->biasMeans, 0, y);
      const float scale = sweep->scaling->scale;
      for (std::int64_t n = 0; n < sampleCount; ++n) samples[n] = ScaledDarkLevel(samples[n], bias[n], scale);
    }
    FlagVeryHotRow(samples, mask->width, cutoff, sweep->veryHot + PixelIndex(mask->width, 0, y));
  }
}

void FlagVeryHotTile(MaskSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* mask = sweep->darkMask;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    FlagVeryHotRow(PixelAt(mask, 0, y), mask->width, sweep->veryHotCutoff,
                   sweep->veryHot + PixelIndex(mask->width, 0, y));
  }
}

// A cell lies in a defect neighbourhood when a very hot pixel is at most 3
// columns and 1 row away; it keeps its mean only where that is larger than
// the marker (in a neighbourhood) or the floor (elsewhere).
void MarkAndMergeTile(MaskSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* mask = sweep->darkMask;
  const std::int32_t width = mask->width;
  // Per thread: the very hot pixels of three rows, with 3 columns of 0 on each
  // side, then the marked pixels.
  std::uint8_t* hot = sweep->scratch->marks.data() + static_cast<std::size_t>(worker) * 2 * (width + 6);
  std::uint8_t* marked = hot + width + 6;
  std::fill(hot, hot + 3, 0);
  std::fill(hot + width + 3, hot + width + 6, 0);
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    const std::uint8_t* above = sweep->veryHot + PixelIndex(width, 0, std::max(y - 1, 0));
    const std::uint8_t* at = sweep->veryHot + PixelIndex(width, 0, y);
    const std::uint8_t* below = sweep->veryHot + PixelIndex(width, 0, std::min(y + 1, mask->height - 1));
    for (std::int32_t x = 0; x < width; ++x) hot[x + 3] = above[x] | at[x] | below[x];
    for (std::int32_t x = 0; x < width; ++x) {
      marked[x] = hot[x] | hot[x + 1] | hot[x + 2] | hot[x + 3] | hot[x + 4] | hot[x + 5] | hot[x + 6];
    }
    SweepChecks* checks = &sweep->scratch->checks;
    if (RowChecked(checks, y)) checks->veryHotMarked[static_cast<std::size_t>(worker)] += FlagsInArea(checks, marked);
    float* samples = PixelAt(mask, 0, y);
    for (std::int32_t x = 0; x < width; ++x) {
      const float base = marked[x] != 0 ? DefectMarker : MaskFloor;
      float* cell = samples + static_cast<std::size_t>(x) * PlaneCount;
      for (int p = 0; p < PlaneCount; ++p) cell[p] = cell[p] > base ? cell[p] : base;
    }
  }
}

// ---- Refused pixels ----

struct RefusalSweep {
  float lowestRefused = 0.0f;
  FloatImage* darkMask = nullptr;
  std::uint8_t* accepted = nullptr;
  SweepChecks* checks = nullptr;
};

void SeparateRefusedTile(RefusalSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* mask = sweep->darkMask;
  SweepChecks* checks = sweep->checks;
  const float refused = std::numeric_limits<float>::quiet_NaN();
  const float lowest = sweep->lowestRefused;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* samples = PixelAt(mask, 0, y);
    std::uint8_t* accepted = sweep->accepted + PixelIndex(mask->width, 0, y);
    for (std::int32_t x = 0; x < mask->width; ++x) {
      float* cell = samples + static_cast<std::size_t>(x) * PlaneCount;
      const bool taken = (cell[0] < lowest) & (cell[1] < lowest) & (cell[2] < lowest);
      accepted[x] = taken ? 1 : 0;
      if (!taken) cell[0] = cell[1] = cell[2] = refused;
    }
    if (RowChecked(checks, y)) {
      const std::int64_t areaWidth = checks->area.endColumn - checks->area.firstColumn;
      checks->refused[static_cast<std::size_t>(worker)] += areaWidth - FlagsInArea(checks, accepted);
    }
  }
}

}  // namespace

void ClearCanvas(SweepScratch* scratch, FloatImage* canvas) {
  if (canvas->width == 0) return;
  ForEachRowTile(canvas->height, SweepTileRows, scratch->threadCount, canvas, ClearTile);
}

Failure AddDarkFrames(const PlacedFrame* frames, std::int32_t frameCount, SweepScratch* scratch,
                      FloatImage* darkSum) {
  DarkSweep sweep;
  sweep.scratch = scratch;
  sweep.darkSum = darkSum;
  return SweepFrameBatches(frames, frameCount, scratch, &sweep.reading, [&](std::int32_t) {
    ForEachRowTile(darkSum->height, SweepTileRows, scratch->threadCount, &sweep, SweepDarkTile);
  });
}

// The marks' rows of every thread span the mask's width.
static void MakeRoomForMarks(const FloatImage* darkMask, SweepScratch* scratch) {
  if (scratch->canvasWidth < darkMask->width) {
    AllocateSweepScratch(scratch->threadCount, scratch->frameCount, scratch->storedRowBytes, scratch->tallestFrame,
                         darkMask->width, scratch);
  }
}

void FinishDarkMask(std::int64_t darkCount, std::int32_t veryHotLevel, SweepScratch* scratch,
                    std::uint8_t* pixelFlags, FloatImage* darkMask, const DarkScaling* scaling) {
  MakeRoomForMarks(darkMask, scratch);
  MaskSweep sweep;
  sweep.darkCount = darkCount;
  sweep.scaling = scaling;
  sweep.veryHotCutoff = VeryHotCutoff(veryHotLevel);
  sweep.darkMask = darkMask;
  sweep.veryHot = pixelFlags;
  sweep.scratch = scratch;
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, TakeMeansOfTile);
  SampleDarkMeans(&scratch->checks, darkMask);
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, MarkAndMergeTile);
}

void MarkVeryHotPixels(std::int32_t veryHotLevel, SweepScratch* scratch, std::uint8_t* pixelFlags,
                       FloatImage* darkMask) {
  MakeRoomForMarks(darkMask, scratch);
  MaskSweep sweep;
  sweep.veryHotCutoff = VeryHotCutoff(veryHotLevel);
  sweep.darkMask = darkMask;
  sweep.veryHot = pixelFlags;
  sweep.scratch = scratch;
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, FlagVeryHotTile);
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, MarkAndMergeTile);
}

void SeparateRefusedPixels(std::int32_t threshold, SweepScratch* scratch, FloatImage* darkMask,
                           std::uint8_t* accepted) {
  RefusalSweep sweep;
  sweep.lowestRefused = LowestRefusedLevel(threshold);
  sweep.darkMask = darkMask;
  sweep.accepted = accepted;
  sweep.checks = &scratch->checks;
  SampleMaskLevels(&scratch->checks, darkMask);
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, SeparateRefusedTile);
}

