#include "frame_sweeps.h"

#include "gather_rows.h"

#include "light_calibration.h"
#include "pixel_arithmetic.h"
#include "row_tiles.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

// The area's stacked sums and weights of every grid row, before the
// division; a cell's weight is the mean of its weightsPerCell weights.
void SumStackRows(SweepChecks* checks, const FloatImage* stack, const float* weights, std::int32_t weightsPerCell) {
  for (std::int32_t k = 0; k < checks->gridRows; ++k) {
    const std::int32_t y = checks->area.firstRow + k * checks->rowStep;
    double sum = 0.0;
    double weight = 0.0;
    for (std::int32_t x = checks->area.firstColumn; x < checks->area.endColumn; ++x) {
      const float* cell = PixelAt(stack, x, y);
      sum += static_cast<double>(cell[0]) + static_cast<double>(cell[1]) + static_cast<double>(cell[2]);
      const float* cellWeights = weights + PixelIndex(stack->width, x, y) * static_cast<std::size_t>(weightsPerCell);
      double cellWeight = 0.0;
      for (std::int32_t w = 0; w < weightsPerCell; ++w) cellWeight += cellWeights[w];
      weight += cellWeight / weightsPerCell;
    }
    checks->stackSums[static_cast<std::size_t>(k)] = sum;
    checks->weightSums[static_cast<std::size_t>(k)] = weight;
  }
}

// ---- Clearing ----

struct ClearingSweep {
  FloatImage* stack = nullptr;
  WeightPlane* weights = nullptr;
};

void ClearTile(ClearingSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t width = sweep->stack->width;
  std::fill(PixelAt(sweep->stack, 0, firstRow), PixelAt(sweep->stack, 0, endRow), 0.0f);
  std::fill(sweep->weights->samples.get() + PixelIndex(width, 0, firstRow),
            sweep->weights->samples.get() + PixelIndex(width, 0, endRow), 0.0f);
}

}  // namespace

// ---- Light frames ----

void WorkerGatherRows(SweepScratch* scratch, std::int32_t worker, GatherRow* first, GatherRow* second) {
  float* start = WorkerGatherFloats(scratch, worker);
  first->values = start;
  second->values = start + scratch->valueFloats;
  first->acceptance = start + 2 * scratch->valueFloats;
  second->acceptance = first->acceptance + scratch->acceptanceFloats;
}

namespace {

SWEEP_KERNEL void AcceptanceOf(const std::uint8_t* accepted, std::int32_t count, float* acceptance) {
  for (std::int32_t i = 0; i < count; ++i) acceptance[i] = accepted[i];
}

// A raw mosaic's row y, pixels first to first + pixelCount - 1, calibrated
// and demosaiced with the rows around it, which the tile's rows hold.
void LoadMosaicRow(const LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame, const FrameTileRows* rows,
                   std::int32_t y, std::int32_t first, std::int32_t pixelCount, float* values, float* acceptance,
                   bool* finite) {
  SweepScratch* scratch = sweep->scratch;
  const std::int32_t height = frame->image.layout.height;
  MosaicRows around;
  around.above = y > 0 ? TileRow(frame, rows, y - 1) : nullptr;
  around.here = TileRow(frame, rows, y);
  around.below = y + 1 < height ? TileRow(frame, rows, y + 1) : nullptr;
  std::uint8_t* accepted =
      scratch->mosaicAccepted.data() + static_cast<std::size_t>(worker) * (SweepSegmentColumns + 2);
  *finite = CalibrateMosaicRow(*sweep->calibration, frame->image.layout, around, y, frame->sensorColumn,
                               frame->sensorRow + y, first, pixelCount,
                               scratch->mosaic.data() + static_cast<std::size_t>(worker) * scratch->mosaicFloats,
                               values, accepted);
  AcceptanceOf(accepted, pixelCount, acceptance);
}

// A frame's levels on a demosaiced row's accepted pixels (x scale + offset,
// as CalibrateLevelledRow puts them); the refused ones stay +0. Returns
// whether every value is finite.
SWEEP_KERNEL bool LevelAcceptedPixels(SampleLevels levels, std::int32_t pixelCount, float* __restrict values,
                                      const float* __restrict acceptance) {
  std::uint32_t unfinite = 0;
  for (std::int32_t i = 0; i < pixelCount; ++i) {
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(acceptance[i] != 0.0f);
    for (int p = 0; p < PlaneCount; ++p) {
      float* value = values + static_cast<std::size_t>(i) * PlaneCount + p;
      const float levelled = *value * levels.scale[p] + levels.offset[p];
      *value = std::bit_cast<float>((std::bit_cast<std::uint32_t>(levelled) & keep) |
                                    (std::bit_cast<std::uint32_t>(*value) & ~keep));
      unfinite |= Unfinite(*value);
    }
  }
  return unfinite == 0;
}

// A half-turned frame's pixels come from the stored row in reverse order.
void ReversePixels(std::int32_t pixelCount, float* values, float* acceptance) {
  for (std::int32_t i = 0, j = pixelCount - 1; i < j; ++i, --j) {
    std::swap_ranges(values + static_cast<std::size_t>(i) * PlaneCount,
                     values + static_cast<std::size_t>(i + 1) * PlaneCount,
                     values + static_cast<std::size_t>(j) * PlaneCount);
    std::swap(acceptance[i], acceptance[j]);
  }
}

}  // namespace

// Dark levels are read at the row's unshifted position, where the stored
// pixel lies on the sensor.
void LoadGatherRow(const LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame, const FrameTileRows* rows,
                   std::int64_t y, std::int32_t firstPixel, std::int32_t pixelCount, const SampleLevels* levels,
                   GatherRow* row) {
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
  const std::int32_t storedY = StoredRowOfImageRow(frame, static_cast<std::int32_t>(y));
  const std::int32_t sensorY = frame->sensorRow + storedY;
  const std::int32_t count = end - first;
  const std::int32_t storedFirst = frame->halfTurned ? frame->image.layout.width - end : first;
  float* values = row->values + static_cast<std::size_t>(first - firstPixel) * PlaneCount;
  float* acceptance = row->acceptance + (first - firstPixel);
  if (frame->image.layout.filter.mosaic) {
    LoadMosaicRow(sweep, worker, frame, rows, storedY, storedFirst, count, values, acceptance, &row->finite);
    if (levels != nullptr) row->finite = LevelAcceptedPixels(*levels, count, values, acceptance);
  } else {
    const std::uint8_t* stored = TileRow(frame, rows, storedY);
    row->finite = levels == nullptr ? CalibrateRow(*sweep->calibration, frame->image.layout, stored,
                                                   frame->sensorColumn, sensorY, storedFirst, count, values)
                                    : CalibrateLevelledRow(*sweep->calibration, frame->image.layout, stored,
                                                           frame->sensorColumn, sensorY, storedFirst, count, *levels,
                                                           values);
    AcceptanceOf(AcceptedAt(*sweep->calibration, frame->sensorColumn + storedFirst, sensorY), count, acceptance);
  }
  if (frame->halfTurned) ReversePixels(count, values, acceptance);
}

namespace {

// The weights a row of cells receives; they are never NaN.
SWEEP_KERNEL void GatherAcceptance(const float* takenAbove, const float* takenHere, const BilinearWeights* weights,
                                   std::int32_t cellCount, float* weightCells) {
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

}  // namespace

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
  GatherAcceptance(previous->acceptance, current->acceptance, weights, cellCount, weightCells);
}


bool FrameReachInSegment(const PlacedFrame* frame, std::int32_t firstRow, std::int32_t endRow, const Segment* segment,
                         FrameReach* reach) {
  RowsReached(firstRow, endRow, frame->firstRow, static_cast<std::int64_t>(frame->image.layout.height) + 1,
              &reach->reachedFirst, &reach->reachedEnd);
  reach->firstCell = std::max(segment->first, frame->firstColumn);
  const std::int32_t endCell =
      static_cast<std::int32_t>(std::min<std::int64_t>(segment->end, static_cast<std::int64_t>(frame->firstColumn) +
                                                                        frame->image.layout.width + 1));
  if (reach->reachedFirst >= reach->reachedEnd || reach->firstCell >= endCell) return false;
  reach->cellCount = endCell - reach->firstCell;
  reach->firstPixel = reach->firstCell - frame->firstColumn - 1;
  return true;
}

namespace {

// Each frame's shares into the cells of its footprint and one row and one
// column beyond, within the tile, with its weight in the stack.
void SweepLightTile(LightSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t canvasWidth = sweep->stack->width;
  WalkTileRows(sweep, worker, firstRow, endRow, 0, canvasWidth, SweepSegmentColumns,
               [&](std::int32_t f, const GatherRow* previous, const GatherRow* current, std::int32_t y,
                   const FrameReach& reach) {
                 const BilinearWeights& frameWeights = sweep->reading.frames[f].weights;
                 const BilinearWeights weights =
                     sweep->levels == nullptr ? frameWeights : WeightedShares(frameWeights, sweep->levels[f].weight);
                 GatherIntoRow(previous, current, &weights, reach.cellCount, PixelAt(sweep->stack, reach.firstCell, y),
                               sweep->weights->samples.get() + PixelIndex(canvasWidth, reach.firstCell, y));
               });
}

// ---- Normalisation ----

struct NormalisationSweep {
  const float* weights = nullptr;
  std::int32_t weightsPerCell = 1;
  FloatImage* stack = nullptr;
};

void NormaliseTile(NormalisationSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* stack = sweep->stack;
  const std::int32_t step = sweep->weightsPerCell == 1 ? 0 : 1;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = 0; x < stack->width; ++x) {
      const float* weights =
          sweep->weights + PixelIndex(stack->width, x, y) * static_cast<std::size_t>(sweep->weightsPerCell);
      float* cell = PixelAt(stack, x, y);
      for (int p = 0; p < PlaneCount; ++p) cell[p] = NormalisedSample(cell[p], weights[p * step]);
    }
  }
}

}  // namespace

void ClearStack(SweepScratch* scratch, FloatImage* stack, WeightPlane* weights) {
  if (stack->width == 0) return;
  ClearingSweep sweep;
  sweep.stack = stack;
  sweep.weights = weights;
  ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep, ClearTile);
}

bool LevelsChangeNothing(const SampleLevels& levels) {
  for (int p = 0; p < PlaneCount; ++p) {
    if (levels.scale[p] != 1.0f || levels.offset[p] != 0.0f) return false;
  }
  return true;
}

BilinearWeights WeightedShares(const BilinearWeights& weights, float frameWeight) {
  if (frameWeight == 1.0f) return weights;
  return BilinearWeights{weights.w00 * frameWeight, weights.w10 * frameWeight, weights.w01 * frameWeight,
                         weights.w11 * frameWeight};
}

const SampleLevels* SweepLevelsOf(const LightSweep* sweep, std::int32_t f) {
  if (sweep->levels == nullptr || LevelsChangeNothing(sweep->levels[f].planes)) return nullptr;
  return &sweep->levels[f].planes;
}

Failure SweepLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                         const LightCalibration& calibration, SweepScratch* scratch, FloatImage* stack,
                         WeightPlane* weights, std::int32_t tileRows,
                         void (*sweepTile)(LightSweep*, std::int32_t, std::int32_t, std::int32_t)) {
  LightSweep sweep;
  sweep.calibration = &calibration;
  sweep.stack = stack;
  sweep.weights = weights;
  sweep.scratch = scratch;
  return SweepFrameBatches(frames, frameCount, scratch, &sweep.reading, [&](std::int32_t done) {
    sweep.levels = levels == nullptr ? nullptr : levels + done;
    ForEachRowTile(stack->height, tileRows, scratch->threadCount, &sweep, sweepTile);
  });
}

Failure AddLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                       const LightCalibration& calibration, SweepScratch* scratch, FloatImage* stack,
                       WeightPlane* weights) {
  return SweepLightFrames(frames, frameCount, levels, calibration, scratch, stack, weights, SweepTileRows,
                          SweepLightTile);
}

void NormaliseStack(const float* weights, std::int32_t weightsPerCell, SweepScratch* scratch, FloatImage* stack) {
  NormalisationSweep sweep;
  sweep.weights = weights;
  sweep.weightsPerCell = weightsPerCell;
  sweep.stack = stack;
  SumStackRows(&scratch->checks, stack, weights, weightsPerCell);
  ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep, NormaliseTile);
}
