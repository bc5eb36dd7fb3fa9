#include "frame_sweeps.h"

#include "kernel_clones.h"
#include "row_tiles.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

// The loops over samples are built twice, for processors with AVX2 and for
// any other, and the loader picks one when the tool starts. Both do the same
// float operations in the same order, so the bytes written do not depend on
// the processor.
#define SWEEP_KERNEL KERNEL_CLONES

namespace {

// The canvas rows, from first to end - 1, that rows frameRow to frameRow +
// rowCount - 1 of a frame reach; none when *reachedEnd <= *reachedFirst.
void RowsReached(std::int32_t first, std::int32_t end, std::int32_t frameRow, std::int64_t rowCount,
                 std::int32_t* reachedFirst, std::int32_t* reachedEnd) {
  *reachedFirst = std::max(first, frameRow);
  *reachedEnd = static_cast<std::int32_t>(std::min<std::int64_t>(end, frameRow + rowCount));
}

// ---- Frames read by the sweeps ----

// What the threads of one sweep share about its frames: whether a read came up short.
struct FrameReading {
  const StackFrame* frames = nullptr;
  std::int32_t frameCount = 0;
  std::atomic<bool> failed[MostFramesPerSweep] = {};
};

void BeginFrameReading(const StackFrame* frames, std::int32_t frameCount, FrameReading* reading) {
  reading->frames = frames;
  reading->frameCount = frameCount;
}

// Reads image rows firstRow to firstRow + rowCount - 1 of frame f into rows; on
// a short read notes the failure and returns false.
bool ReadRowsOfFrame(FrameReading* reading, SweepScratch* scratch, std::int32_t worker, std::int32_t f,
                     std::int32_t firstRow, std::int32_t rowCount, std::uint8_t* rows) {
  std::uint8_t* decoding = scratch->decoding.data() +
                           (static_cast<std::size_t>(worker) * static_cast<std::size_t>(scratch->frameCount) +
                            static_cast<std::size_t>(f)) *
                               static_cast<std::size_t>(scratch->decodingBytes);
  if (ReadStoredRows(reading->frames[f].image, firstRow, rowCount, rows, decoding)) return true;
  reading->failed[f] = true;
  return false;
}

// After the sweep, on the calling thread: the first frame in list order that could not be read.
Failure FailedReading(const FrameReading* reading) {
  for (std::int32_t f = 0; f < reading->frameCount; ++f) {
    if (reading->failed[f]) return FailureOf(FileError::Truncated, reading->frames[f].image.name.c_str());
  }
  return Failure{};
}

std::size_t FloatsPerWorker(const SweepScratch* scratch) {
  return scratch->storedFloats + 2 * (scratch->valueFloats + scratch->acceptanceFloats);
}

// Stored rows of frame f of the sweep, for this thread.
std::uint8_t* WorkerStoredRows(SweepScratch* scratch, std::int32_t worker, std::int32_t f) {
  const std::size_t perFrame = scratch->storedFloats / static_cast<std::size_t>(std::max(scratch->frameCount, 1));
  return reinterpret_cast<std::uint8_t*>(scratch->rows.data() +
                                         static_cast<std::size_t>(worker) * FloatsPerWorker(scratch) +
                                         static_cast<std::size_t>(f) * perFrame);
}

// Room for the frames' rows: more than the lists said only when a file changed
// since the canvas was sized; and for decoding those of FITS frames, a tile's
// rows and one more. False when that room cannot be counted in 64 bits.
bool MakeRoomForFrames(const StackFrame* frames, std::int32_t frameCount, SweepScratch* scratch) {
  std::int64_t longest = scratch->storedRowBytes;
  std::int64_t decoding = scratch->decodingBytes;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    longest = std::max(longest, frames[f].image.layout.rowBytes);
    const std::int64_t bytes = StoredRowsScratchBytes(frames[f].image, SweepTileRows + 1);
    if (bytes < 0) return false;
    decoding = std::max(decoding, bytes);
  }
  if (longest > scratch->storedRowBytes || frameCount > scratch->frameCount) {
    AllocateSweepScratch(scratch->threadCount, std::max(frameCount, scratch->frameCount), longest,
                         scratch->canvasWidth, scratch);
  }
  // One frame's room for each frame a sweep takes in, on each thread.
  std::int64_t total = 0;
  if (__builtin_mul_overflow(decoding, std::int64_t{scratch->frameCount} * scratch->threadCount, &total)) return false;
  if (decoding > scratch->decodingBytes || static_cast<std::size_t>(total) > scratch->decoding.size()) {
    scratch->decoding.assign(static_cast<std::size_t>(total), 0);
    scratch->decodingBytes = decoding;
  }
  return true;
}

// The columns from first to end - 1 of one segment of the canvas.
struct Segment {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// The rows of one tile a frame needs, read by this thread; rowCount 0 when the
// frame does not reach the tile or could not be read.
struct FrameTileRows {
  std::int32_t firstImageRow = 0;
  std::int32_t rowCount = 0;
  const std::uint8_t* stored = nullptr;
};

const std::uint8_t* TileRow(const StackFrame* frame, const FrameTileRows* rows, std::int32_t y) {
  return StoredRowOf(frame->image.layout, rows->firstImageRow, rows->rowCount, rows->stored, y);
}

// ---- Checks ----

// The grid row that canvas row y is, or -1.
std::int32_t GridRowOf(const SweepChecks* checks, std::int32_t y) {
  if (checks->gridRows == 0 || y < checks->area.firstRow || y >= checks->area.endRow) return -1;
  const std::int32_t offset = y - checks->area.firstRow;
  if (offset % checks->rowStep != 0 || offset / checks->rowStep >= checks->gridRows) return -1;
  return offset / checks->rowStep;
}

bool RowChecked(const SweepChecks* checks, std::int32_t y) {
  return checks->gridRows > 0 && y >= checks->area.firstRow && y < checks->area.endRow;
}

// The set flags (0 or 1) of a canvas row within the area's columns.
std::int64_t FlagsInArea(const SweepChecks* checks, const std::uint8_t* rowFlags) {
  std::int64_t count = 0;
  for (std::int32_t x = checks->area.firstColumn; x < checks->area.endColumn; ++x) count += rowFlags[x];
  return count;
}

// The samples of grid row k from a canvas row of cells, before a sweep changes them.
void SampleDarkMeans(SweepChecks* checks, std::int32_t k, const float* rowCells) {
  for (std::int32_t j = 0; j < checks->gridColumns; ++j) {
    const float* cell =
        rowCells + static_cast<std::size_t>(checks->area.firstColumn + j * checks->columnStep) * PlaneCount;
    checks->darkMeans[static_cast<std::size_t>(k) * checks->gridColumns + j] =
        std::fmax(cell[0], std::fmax(cell[1], cell[2]));
  }
}

void SampleMaskLevels(SweepChecks* checks, std::int32_t k, const float* rowCells) {
  for (std::int32_t j = 0; j < checks->gridColumns; ++j) {
    const float* cell =
        rowCells + static_cast<std::size_t>(checks->area.firstColumn + j * checks->columnStep) * PlaneCount;
    float* sample = checks->maskLevels.data() + (static_cast<std::size_t>(k) * checks->gridColumns + j) * PlaneCount;
    std::copy(cell, cell + PlaneCount, sample);
  }
}

void SumStackRow(SweepChecks* checks, std::int32_t k, const float* rowCells, const float* rowWeights) {
  double sum = 0.0;
  double weight = 0.0;
  for (std::int32_t x = checks->area.firstColumn; x < checks->area.endColumn; ++x) {
    const float* cell = rowCells + static_cast<std::size_t>(x) * PlaneCount;
    sum += static_cast<double>(cell[0]) + static_cast<double>(cell[1]) + static_cast<double>(cell[2]);
    weight += rowWeights[x];
  }
  checks->stackSums[static_cast<std::size_t>(k)] = sum;
  checks->weightSums[static_cast<std::size_t>(k)] = weight;
}

// ---- Clearing ----

struct ClearingSweep {
  FloatImage* darkMask = nullptr;
  FloatImage* stack = nullptr;
  WeightPlane* weights = nullptr;
};

void ClearTile(ClearingSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t width = sweep->darkMask->width;
  const std::size_t first = PixelIndex(width, 0, firstRow);
  const std::size_t end = PixelIndex(width, 0, endRow);
  std::fill(PixelAt(sweep->darkMask, 0, firstRow), PixelAt(sweep->darkMask, 0, endRow), 0.0f);
  if (sweep->stack == nullptr) return;
  std::fill(PixelAt(sweep->stack, 0, firstRow), PixelAt(sweep->stack, 0, endRow), 0.0f);
  std::fill(sweep->weights->samples.get() + first, sweep->weights->samples.get() + end, 0.0f);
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

void AddDarkSamples(const StackFrame* frame, const std::uint8_t* stored, std::int64_t first, std::int64_t count,
                    float* sums) {
  if (frame->image.kind == ImageKind::Bmp) {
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
  // Each thread starts on a different frame, so that they seldom wait for one file.
  for (std::int32_t k = 0; k < frameCount; ++k) {
    const std::int32_t f = (worker + k) % frameCount;
    const StackFrame* frame = &sweep->reading.frames[f];
    std::int32_t reachedFirst = 0;
    std::int32_t reachedEnd = 0;
    RowsReached(firstRow, endRow, frame->firstRow, frame->image.layout.height, &reachedFirst, &reachedEnd);
    FrameTileRows* rows = &tileRows[f];
    rows->rowCount = 0;
    if (reachedFirst >= reachedEnd) continue;
    std::uint8_t* stored = WorkerStoredRows(sweep->scratch, worker, f);
    rows->firstImageRow = reachedFirst - frame->firstRow;
    rows->stored = stored;
    if (ReadRowsOfFrame(&sweep->reading, sweep->scratch, worker, f, rows->firstImageRow, reachedEnd - reachedFirst,
                        stored)) {
      rows->rowCount = reachedEnd - reachedFirst;
    }
  }
  const std::int32_t canvasWidth = sweep->darkSum->width;
  for (Segment segment{0, 0}; segment.first < canvasWidth; segment.first = segment.end) {
    segment.end = std::min(canvasWidth - segment.first, SweepSegmentColumns) + segment.first;
    for (std::int32_t f = 0; f < frameCount; ++f) {
      const StackFrame* frame = &sweep->reading.frames[f];
      const FrameTileRows* rows = &tileRows[f];
      const std::int32_t firstCell = std::max(segment.first, frame->firstColumn);
      const std::int32_t endCell = std::min(segment.end, frame->firstColumn + frame->image.layout.width);
      if (rows->rowCount == 0 || firstCell >= endCell) continue;
      const std::int64_t firstSample = static_cast<std::int64_t>(firstCell - frame->firstColumn) * PlaneCount;
      const std::int64_t sampleCount = static_cast<std::int64_t>(endCell - firstCell) * PlaneCount;
      for (std::int32_t y = rows->firstImageRow; y < rows->firstImageRow + rows->rowCount; ++y) {
        AddDarkSamples(frame, TileRow(frame, rows, y), firstSample, sampleCount,
                       PixelAt(sweep->darkSum, firstCell, frame->firstRow + y));
      }
    }
  }
}

// ---- Mean and defect mask ----

struct MaskSweep {
  std::int64_t darkCount = 0;
  float veryHotCutoff = 0.0f;
  FloatImage* darkMask = nullptr;
  std::uint8_t* veryHot = nullptr;  // per pixel
  SweepScratch* scratch = nullptr;
};

void TakeMeansOfTile(MaskSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* mask = sweep->darkMask;
  const std::int64_t sampleCount = static_cast<std::int64_t>(mask->width) * PlaneCount;
  const float cutoff = sweep->veryHotCutoff;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* samples = PixelAt(mask, 0, y);
    if (sweep->darkCount > 0) {
      for (std::int64_t n = 0; n < sampleCount; ++n) samples[n] = DarkMean(samples[n], sweep->darkCount);
    }
    const std::int32_t gridRow = GridRowOf(&sweep->scratch->checks, y);
    if (gridRow >= 0) SampleDarkMeans(&sweep->scratch->checks, gridRow, samples);
    std::uint8_t* veryHot = sweep->veryHot + PixelIndex(mask->width, 0, y);
    for (std::int32_t x = 0; x < mask->width; ++x) {
      const float* cell = samples + static_cast<std::size_t>(x) * PlaneCount;
      veryHot[x] = static_cast<std::uint8_t>((cell[0] > cutoff) | (cell[1] > cutoff) | (cell[2] > cutoff));
    }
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
    const std::int32_t gridRow = GridRowOf(checks, y);
    if (gridRow >= 0) SampleMaskLevels(checks, gridRow, samples);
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

// ---- Light frames ----

// One image row ready to be gathered: the dark-subtracted samples of its
// accepted pixels (0 for the others), and per pixel 1 when it is accepted,
// 0 otherwise; each with one pixel of 0 before the first and after the last.
struct GatherRow {
  float* values = nullptr;      // 3 * (SweepSegmentColumns + 2)
  float* acceptance = nullptr;  // SweepSegmentColumns + 2
  bool finite = true;           // no value is infinite or NaN
};

struct LightSweep {
  FrameReading reading;
  const FloatImage* darkLevels = nullptr;
  const std::uint8_t* accepted = nullptr;
  FloatImage* stack = nullptr;
  WeightPlane* weights = nullptr;
  SweepScratch* scratch = nullptr;
};

void WorkerGatherRows(SweepScratch* scratch, std::int32_t worker, GatherRow* first, GatherRow* second) {
  float* start = scratch->rows.data() + static_cast<std::size_t>(worker) * FloatsPerWorker(scratch) +
                 scratch->storedFloats;
  first->values = start;
  second->values = start + scratch->valueFloats;
  first->acceptance = start + 2 * scratch->valueFloats;
  second->acceptance = first->acceptance + scratch->acceptanceFloats;
}

// A refused pixel's dark level is NaN in every plane and its values become
// +0; an accepted pixel's level is a number, so a NaN or infinite light
// sample passes on as the plain difference would. The choice is made on the
// bits, which the compiler turns into a vector comparison and mask.
inline float AcceptedDifference(float sample, float level) {
  const float difference = DarkSubtracted(sample, level);
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(level == level);
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(difference) & keep);
}

SWEEP_KERNEL void SubtractDarkLevels(const std::uint8_t* samples, const float* darkLevels, std::int64_t count,
                                     float* values) {
  for (std::int64_t n = 0; n < count; ++n) values[n] = AcceptedDifference(static_cast<float>(samples[n]), darkLevels[n]);
}

// Returns whether every value is finite. The byte samples of a BMP file always
// give finite values: an accepted dark level is a finite number.
SWEEP_KERNEL bool SubtractDarkLevels(const float* samples, const float* darkLevels, std::int64_t count,
                                     float* values) {
  constexpr std::uint32_t Exponent = 0x7F800000u;
  std::uint32_t unfinite = 0;
  for (std::int64_t n = 0; n < count; ++n) {
    values[n] = AcceptedDifference(samples[n], darkLevels[n]);
    unfinite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[n]) & Exponent) == Exponent);
  }
  return unfinite == 0;
}

SWEEP_KERNEL void AcceptanceOf(const std::uint8_t* accepted, std::int32_t count, float* acceptance) {
  for (std::int32_t i = 0; i < count; ++i) acceptance[i] = accepted[i];
}

// Pixels firstPixel to firstPixel + pixelCount - 1 of image row y of the frame
// (the row may be just outside the image, and the pixels may run one beyond
// either side): values and acceptance of the pixels in the image, zeros for
// the others. Dark levels are read at the row's unshifted position.
void LoadGatherRow(const LightSweep* sweep, const StackFrame* frame, const FrameTileRows* rows, std::int64_t y,
                   std::int32_t firstPixel, std::int32_t pixelCount, GatherRow* row) {
  std::int32_t first = std::max(firstPixel, 0);
  std::int32_t end = std::min(firstPixel + pixelCount, frame->image.layout.width);
  if (y < 0 || y >= frame->image.layout.height || first >= end) first = end = firstPixel;
  // Zeros before and after the pixels in the image.
  std::fill(row->values, row->values + static_cast<std::size_t>(first - firstPixel) * PlaneCount, 0.0f);
  std::fill(row->values + static_cast<std::size_t>(end - firstPixel) * PlaneCount,
            row->values + static_cast<std::size_t>(pixelCount) * PlaneCount, 0.0f);
  std::fill(row->acceptance, row->acceptance + (first - firstPixel), 0.0f);
  std::fill(row->acceptance + (end - firstPixel), row->acceptance + pixelCount, 0.0f);
  row->finite = true;
  if (first == end) return;
  const std::int32_t imageY = static_cast<std::int32_t>(y);
  const std::int32_t sensorY = frame->sensorRow + imageY;
  const float* darkLevels = PixelAt(sweep->darkLevels, frame->sensorColumn + first, sensorY);
  const std::uint8_t* accepted =
      sweep->accepted + PixelIndex(sweep->darkLevels->width, frame->sensorColumn + first, sensorY);
  const std::int64_t count = static_cast<std::int64_t>(end - first) * PlaneCount;
  const std::uint8_t* stored = TileRow(frame, rows, imageY);
  float* values = row->values + static_cast<std::size_t>(first - firstPixel) * PlaneCount;
  if (frame->image.kind == ImageKind::Bmp) {
    SubtractDarkLevels(stored + static_cast<std::size_t>(first) * PlaneCount, darkLevels, count, values);
  } else {
    row->finite = SubtractDarkLevels(
        reinterpret_cast<const float*>(stored) + static_cast<std::size_t>(first) * PlaneCount, darkLevels, count,
        values);
  }
  AcceptanceOf(accepted, end - first, row->acceptance + (first - firstPixel));
}

// The weights a row of cells receives; they are never NaN.
SWEEP_KERNEL void GatherWeights(const GatherRow* previous, const GatherRow* current, const BilinearWeights* weights,
                                std::int32_t cellCount, float* weightCells) {
  const float* takenAbove = previous->acceptance;
  const float* takenHere = current->acceptance;
  for (std::int32_t k = 0; k < cellCount; ++k) {
    weightCells[k] = weightCells[k] + takenAbove[k] * weights->w11 + takenHere[k] * weights->w10 +
                     takenAbove[k + 1] * weights->w01 + takenHere[k + 1] * weights->w00;
  }
}

// Rows of finite values: a NaN can only be in a cell, and stays whatever the
// order of the operands.
SWEEP_KERNEL void GatherFiniteValues(const GatherRow* previous, const GatherRow* current,
                                     const BilinearWeights* weights, std::int64_t sampleCount, float* stackCells) {
  const float w11 = weights->w11;
  const float w10 = weights->w10;
  const float w01 = weights->w01;
  const float w00 = weights->w00;
  const float* above = previous->values;
  const float* here = current->values;
  for (std::int64_t n = 0; n < sampleCount; ++n) {
    stackCells[n] = stackCells[n] + above[n] * w11 + here[n] * w10 + above[n + PlaneCount] * w01 +
                    here[n + PlaneCount] * w00;
  }
}

// Rows with an infinite or NaN value: where a share and the cell are both NaN,
// the NaN kept is the share's for the shares of the pixels at (x - 1, y - 1)
// and (x, y) and the cell's for the other two, as the plain walk over the
// image, adding one share at a time, has always kept them; chosen here
// explicitly so that results stay bit-identical whatever order the compiler
// gives the operands.
SWEEP_KERNEL void GatherValuesKeepingNaNs(const GatherRow* previous, const GatherRow* current,
                                          const BilinearWeights* weights, std::int64_t sampleCount,
                                          float* stackCells) {
  const float* above = previous->values;
  const float* here = current->values;
  for (std::int64_t n = 0; n < sampleCount; ++n) {
    float cell = stackCells[n];
    float share = above[n] * weights->w11;
    cell = share != share ? share : cell + share;
    share = here[n] * weights->w10;
    cell = cell != cell ? cell : cell + share;
    share = above[n + PlaneCount] * weights->w01;
    cell = cell != cell ? cell : cell + share;
    share = here[n + PlaneCount] * weights->w00;
    cell = share != share ? share : cell + share;
    stackCells[n] = cell;
  }
}

// Canvas cell k of the run receives, from the image rows above (previous) and
// at (current) its row, the shares of gather pixels k and k + 1 (the image
// pixels to its left and at it): w11 from the previous row's pixel k, w10
// from the current row's, w01 from the previous row's pixel k + 1, w00 from
// the current row's, added in that order, the order of the walk over the
// image. Pixels outside the image and refused ones give +0, which changes no cell.
void GatherIntoRow(const GatherRow* previous, const GatherRow* current, const BilinearWeights* weights,
                   std::int32_t cellCount, float* stackCells, float* weightCells) {
  const std::int64_t sampleCount = static_cast<std::int64_t>(cellCount) * PlaneCount;
  if (previous->finite && current->finite) {
    GatherFiniteValues(previous, current, weights, sampleCount, stackCells);
  } else {
    GatherValuesKeepingNaNs(previous, current, weights, sampleCount, stackCells);
  }
  GatherWeights(previous, current, weights, cellCount, weightCells);
}

// The cells of one segment and tile that a frame reaches: its footprint and one
// row and one column beyond, within the canvas.
void GatherFrameIntoSegment(LightSweep* sweep, const StackFrame* frame, const FrameTileRows* rows,
                            std::int32_t firstRow, std::int32_t endRow, const Segment* segment, GatherRow* previous,
                            GatherRow* current) {
  std::int32_t reachedFirst = 0;
  std::int32_t reachedEnd = 0;
  RowsReached(firstRow, endRow, frame->firstRow, static_cast<std::int64_t>(frame->image.layout.height) + 1, &reachedFirst,
              &reachedEnd);
  const std::int32_t firstCell = std::max(segment->first, frame->firstColumn);
  const std::int32_t endCell =
      static_cast<std::int32_t>(std::min<std::int64_t>(segment->end, static_cast<std::int64_t>(frame->firstColumn) +
                                                                        frame->image.layout.width + 1));
  if (reachedFirst >= reachedEnd || firstCell >= endCell) return;
  const std::int32_t cellCount = endCell - firstCell;
  // Gather pixel k of the segment is image pixel firstPixel + k.
  const std::int32_t firstPixel = firstCell - frame->firstColumn - 1;
  const std::int32_t canvasWidth = sweep->stack->width;
  LoadGatherRow(sweep, frame, rows, static_cast<std::int64_t>(reachedFirst) - frame->firstRow - 1, firstPixel,
                cellCount + 1, previous);
  for (std::int32_t y = reachedFirst; y < reachedEnd; ++y) {
    LoadGatherRow(sweep, frame, rows, y - frame->firstRow, firstPixel, cellCount + 1, current);
    GatherIntoRow(previous, current, &frame->weights, cellCount, PixelAt(sweep->stack, firstCell, y),
                  sweep->weights->samples.get() + PixelIndex(canvasWidth, firstCell, y));
    std::swap(*previous, *current);
  }
}

void SweepLightTile(LightSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t frameCount = sweep->reading.frameCount;
  FrameTileRows tileRows[MostFramesPerSweep];
  // Each thread starts on a different frame, so that they seldom wait for one file.
  for (std::int32_t k = 0; k < frameCount; ++k) {
    const std::int32_t f = (worker + k) % frameCount;
    const StackFrame* frame = &sweep->reading.frames[f];
    std::int32_t reachedFirst = 0;
    std::int32_t reachedEnd = 0;
    RowsReached(firstRow, endRow, frame->firstRow, static_cast<std::int64_t>(frame->image.layout.height) + 1, &reachedFirst,
                &reachedEnd);
    FrameTileRows* rows = &tileRows[f];
    rows->rowCount = 0;
    if (reachedFirst >= reachedEnd) continue;
    // Image rows used: the one above the first row reached, to the last one reached.
    std::uint8_t* stored = WorkerStoredRows(sweep->scratch, worker, f);
    rows->firstImageRow = std::max(reachedFirst - frame->firstRow - 1, 0);
    rows->stored = stored;
    const std::int32_t endImageRow = std::min(reachedEnd - frame->firstRow, frame->image.layout.height);
    if (ReadRowsOfFrame(&sweep->reading, sweep->scratch, worker, f, rows->firstImageRow,
                        endImageRow - rows->firstImageRow, stored)) {
      rows->rowCount = endImageRow - rows->firstImageRow;
    }
  }
  GatherRow previous;
  GatherRow current;
  WorkerGatherRows(sweep->scratch, worker, &previous, &current);
  const std::int32_t canvasWidth = sweep->stack->width;
  for (Segment segment{0, 0}; segment.first < canvasWidth; segment.first = segment.end) {
    segment.end = std::min(canvasWidth - segment.first, SweepSegmentColumns) + segment.first;
    for (std::int32_t f = 0; f < frameCount; ++f) {
      if (tileRows[f].rowCount == 0) continue;
      GatherFrameIntoSegment(sweep, &sweep->reading.frames[f], &tileRows[f], firstRow, endRow, &segment, &previous,
                             &current);
    }
  }
}

// ---- Normalisation ----

struct NormalisationSweep {
  const WeightPlane* weights = nullptr;
  FloatImage* stack = nullptr;
  SweepChecks* checks = nullptr;
};

void NormaliseTile(NormalisationSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* stack = sweep->stack;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    const std::int32_t gridRow = GridRowOf(sweep->checks, y);
    if (gridRow >= 0) {
      SumStackRow(sweep->checks, gridRow, PixelAt(stack, 0, y),
                  sweep->weights->samples.get() + PixelIndex(stack->width, 0, y));
    }
    for (std::int32_t x = 0; x < stack->width; ++x) {
      const float weight = sweep->weights->samples[PixelIndex(stack->width, x, y)];
      float* cell = PixelAt(stack, x, y);
      for (int p = 0; p < PlaneCount; ++p) cell[p] = NormalisedSample(cell[p], weight);
    }
  }
}

}  // namespace

void AllocateSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                          std::int32_t canvasWidth, SweepScratch* scratch) {
  scratch->threadCount = std::max(threadCount, 1);
  scratch->frameCount = std::clamp(frameCount, 1, MostFramesPerSweep);
  scratch->storedRowBytes = std::max<std::int64_t>(storedRowBytes, 0);
  scratch->canvasWidth = std::max(canvasWidth, 0);
  const std::size_t storedBytesPerFrame = static_cast<std::size_t>(SweepTileRows + 1) *
                                          static_cast<std::size_t>(scratch->storedRowBytes);
  const std::size_t floatsPerFrame = (storedBytesPerFrame + sizeof(float) - 1) / sizeof(float);
  scratch->storedFloats = floatsPerFrame * static_cast<std::size_t>(scratch->frameCount);
  scratch->valueFloats = (static_cast<std::size_t>(SweepSegmentColumns) + 2) * PlaneCount;
  scratch->acceptanceFloats = static_cast<std::size_t>(SweepSegmentColumns) + 2;
  const std::size_t threads = static_cast<std::size_t>(scratch->threadCount);
  scratch->rows.assign(FloatsPerWorker(scratch) * threads, 0.0f);
  scratch->marks.assign(2 * (static_cast<std::size_t>(scratch->canvasWidth) + 6) * threads, 0);
}

void CountSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                       std::int32_t canvasWidth, std::int64_t decodingBytes, ByteTally* tally) {
  const std::int64_t threads = std::max(threadCount, 1);
  const std::int64_t frames = std::clamp(frameCount, 1, MostFramesPerSweep);
  const std::int64_t rowBytes = std::max<std::int64_t>(storedRowBytes, 0);
  ByteTally storedBytes;
  AddBytes(&storedBytes, SweepTileRows + 1, rowBytes);
  const std::int64_t floatBytes = sizeof(float);
  const std::int64_t floatsPerFrame = (storedBytes.bytes + floatBytes - 1) / floatBytes;
  ByteTally workerFloats;
  AddBytes(&workerFloats, frames, floatsPerFrame);
  AddBytes(&workerFloats, 2, (std::int64_t{SweepSegmentColumns} + 2) * (PlaneCount + 1));
  if (storedBytes.overflowed || workerFloats.overflowed) tally->overflowed = true;
  AddBytes(tally, threads, workerFloats.bytes * floatBytes);
  AddBytes(tally, threads, 2 * (std::int64_t{std::max(canvasWidth, 0)} + 6));
  AddBytes(tally, threads * frames, std::max<std::int64_t>(decodingBytes, 0));
}

void BeginSweepChecks(const CheckedArea& area, SweepScratch* scratch) {
  SweepChecks* checks = &scratch->checks;
  *checks = SweepChecks{};
  const std::int32_t width = area.endColumn - area.firstColumn;
  const std::int32_t height = area.endRow - area.firstRow;
  if (width <= 0 || height <= 0) return;
  checks->area = area;
  checks->rowStep = (height + CheckGridSide - 1) / CheckGridSide;
  checks->columnStep = (width + CheckGridSide - 1) / CheckGridSide;
  checks->gridRows = (height + checks->rowStep - 1) / checks->rowStep;
  checks->gridColumns = (width + checks->columnStep - 1) / checks->columnStep;
  const std::size_t gridPixels = static_cast<std::size_t>(checks->gridRows) * checks->gridColumns;
  checks->veryHotMarked.assign(static_cast<std::size_t>(scratch->threadCount), 0);
  checks->refused.assign(static_cast<std::size_t>(scratch->threadCount), 0);
  checks->darkMeans.assign(gridPixels, 0.0f);
  checks->maskLevels.assign(gridPixels * PlaneCount, 0.0f);
  checks->stackSums.assign(static_cast<std::size_t>(checks->gridRows), 0.0);
  checks->weightSums.assign(static_cast<std::size_t>(checks->gridRows), 0.0);
}

void ClearCanvases(SweepScratch* scratch, FloatImage* darkMask, FloatImage* stack, WeightPlane* weights) {
  if (darkMask->width == 0) return;
  ClearingSweep sweep;
  sweep.darkMask = darkMask;
  sweep.stack = stack;
  sweep.weights = weights;
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, ClearTile);
}

Failure AddDarkFrames(const StackFrame* frames, std::int32_t frameCount, SweepScratch* scratch,
                      FloatImage* darkSum) {
  for (std::int32_t done = 0; done < frameCount; done += MostFramesPerSweep) {
    const std::int32_t count = std::min(frameCount - done, MostFramesPerSweep);
    if (!MakeRoomForFrames(frames + done, count, scratch)) return FailureOf(FileError::OutOfMemory, "");
    DarkSweep sweep;
    BeginFrameReading(frames + done, count, &sweep.reading);
    sweep.scratch = scratch;
    sweep.darkSum = darkSum;
    ForEachRowTile(darkSum->height, SweepTileRows, scratch->threadCount, &sweep, SweepDarkTile);
    const Failure failure = FailedReading(&sweep.reading);
    if (Failed(failure)) return failure;
  }
  return Failure{};
}

void FinishDarkMask(std::int64_t darkCount, std::int32_t veryHotLevel, SweepScratch* scratch,
                    std::uint8_t* pixelFlags, FloatImage* darkMask) {
  if (scratch->canvasWidth < darkMask->width) {
    AllocateSweepScratch(scratch->threadCount, scratch->frameCount, scratch->storedRowBytes, darkMask->width,
                         scratch);
  }
  MaskSweep sweep;
  sweep.darkCount = darkCount;
  sweep.veryHotCutoff = VeryHotCutoff(veryHotLevel);
  sweep.darkMask = darkMask;
  sweep.veryHot = pixelFlags;
  sweep.scratch = scratch;
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, TakeMeansOfTile);
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, MarkAndMergeTile);
}

void SeparateRefusedPixels(std::int32_t threshold, SweepScratch* scratch, FloatImage* darkMask,
                           std::uint8_t* accepted) {
  RefusalSweep sweep;
  sweep.lowestRefused = LowestRefusedLevel(threshold);
  sweep.darkMask = darkMask;
  sweep.accepted = accepted;
  sweep.checks = &scratch->checks;
  ForEachRowTile(darkMask->height, SweepTileRows, scratch->threadCount, &sweep, SeparateRefusedTile);
}

Failure AddLightFrames(const StackFrame* frames, std::int32_t frameCount, const FloatImage* darkLevels,
                       const std::uint8_t* accepted, SweepScratch* scratch, FloatImage* stack,
                       WeightPlane* weights) {
  for (std::int32_t done = 0; done < frameCount; done += MostFramesPerSweep) {
    const std::int32_t count = std::min(frameCount - done, MostFramesPerSweep);
    if (!MakeRoomForFrames(frames + done, count, scratch)) return FailureOf(FileError::OutOfMemory, "");
    LightSweep sweep;
    BeginFrameReading(frames + done, count, &sweep.reading);
    sweep.darkLevels = darkLevels;
    sweep.accepted = accepted;
    sweep.stack = stack;
    sweep.weights = weights;
    sweep.scratch = scratch;
    ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep, SweepLightTile);
    const Failure failure = FailedReading(&sweep.reading);
    if (Failed(failure)) return failure;
  }
  return Failure{};
}

void NormaliseStack(const WeightPlane* weights, SweepScratch* scratch, FloatImage* stack) {
  NormalisationSweep sweep;
  sweep.weights = weights;
  sweep.stack = stack;
  sweep.checks = &scratch->checks;
  ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep, NormaliseTile);
}
