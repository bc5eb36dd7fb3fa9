#include "rejection_sweeps.h"

#include "gather_rows.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float Infinity = std::numeric_limits<float>::infinity();

// ---- The frames' backgrounds ----

// Rows of a frame its background is measured on, and every how many pixels.
constexpr std::int32_t BackgroundRows = 32;
constexpr std::int32_t BackgroundColumnStep = 2;
// The median absolute deviation of a normal distribution, in standard deviations.
constexpr float MadToSigma = 1.4826f;

float MedianOf(std::vector<float>* values) {
  if (values->empty()) return 0.0f;
  const auto middle = values->begin() + static_cast<std::ptrdiff_t>(values->size() / 2);
  std::nth_element(values->begin(), middle, values->end());
  return *middle;
}

// The spread of a plane's samples about their median: from the median
// absolute deviation, or, where more than half the samples are equal (8-bit
// frames of a quiet sky), from the mean absolute deviation.
void MeasurePlane(std::vector<float>* values, float* level, float* noise) {
  *level = MedianOf(values);
  double absolute = 0.0;
  for (float& value : *values) {
    value = std::fabs(value - *level);
    absolute += value;
  }
  const float mad = MedianOf(values);
  const double meanAbsolute = values->empty() ? 0.0 : absolute / static_cast<double>(values->size());
  *noise = mad > 0.0f ? mad * MadToSigma : static_cast<float>(meanAbsolute * 1.2533);
}

Failure MeasureFrameBackground(const LightSweep* sweep, const PlacedFrame* frame, std::vector<std::uint8_t>* stored,
                               std::vector<std::uint8_t>* decoding, GatherRow* row, FrameBackground* background) {
  const StoredLayout& layout = frame->image.layout;
  const std::int64_t scratchBytes = StoredRowsScratchBytes(frame->image, 1);
  if (scratchBytes < 0) return FailureOf(FileError::OutOfMemory, "");
  stored->resize(static_cast<std::size_t>(layout.rowBytes) + sizeof(float));
  decoding->resize(static_cast<std::size_t>(scratchBytes));
  std::vector<float> samples[PlaneCount];
  const std::int32_t rowCount = std::min(layout.height, BackgroundRows);
  for (std::int32_t k = 0; k < rowCount; ++k) {
    const std::int32_t y =
        static_cast<std::int32_t>((2 * static_cast<std::int64_t>(k) + 1) * layout.height / (2 * rowCount));
    if (!ReadStoredRows(frame->image, y, 1, stored->data(), decoding->data())) {
      return FailureOf(FileError::Truncated, frame->image.name.c_str());
    }
    const FrameTileRows rows{y, 1, stored->data()};
    for (std::int32_t first = 0; first < layout.width; first += SweepSegmentColumns) {
      const std::int32_t count = std::min(layout.width - first, SweepSegmentColumns);
      LoadGatherRow(sweep, frame, &rows, y, first, count, row);
      for (std::int32_t i = 0; i < count; i += BackgroundColumnStep) {
        if (row->acceptance[i] == 0.0f) continue;
        for (int p = 0; p < PlaneCount; ++p) {
          const float value = row->values[static_cast<std::size_t>(i) * PlaneCount + p];
          if (std::isfinite(value)) samples[p].push_back(value);
        }
      }
    }
  }
  for (int p = 0; p < PlaneCount; ++p) MeasurePlane(&samples[p], &background->level[p], &background->noise[p]);
  return Failure{};
}

// ---- Rows of one frame ----

// What both sweeps share: the light sweep's reading and calibration, the
// frames' levels and the estimate's canvases.
struct RejectionSweep {
  LightSweep light;
  const FrameLevels* levels = nullptr;
  RejectionCanvases* canvases = nullptr;
  bool rejectedWeights = false;
};

// A thread's rows besides the light sweep's: squared samples and rejection
// marks of the two gather rows, and one frame's shares of a row of cells.
struct WorkerRows {
  float* squares[2] = {nullptr, nullptr};
  float* rejected[2] = {nullptr, nullptr};
  float* shares = nullptr;
  float* squareShares = nullptr;
  float* weightShares = nullptr;
};

constexpr std::size_t ValueFloats = (static_cast<std::size_t>(SweepSegmentColumns) + 2) * PlaneCount;
constexpr std::size_t AcceptanceFloats = static_cast<std::size_t>(SweepSegmentColumns) + 2;
constexpr std::size_t WorkerFloats = 4 * ValueFloats + 3 * AcceptanceFloats;

WorkerRows RowsOfWorker(RejectionCanvases* canvases, std::int32_t worker) {
  float* start = canvases->workerRows.data() + static_cast<std::size_t>(worker) * WorkerFloats;
  WorkerRows rows;
  rows.squares[0] = start;
  rows.squares[1] = start + ValueFloats;
  rows.shares = start + 2 * ValueFloats;
  rows.squareShares = start + 3 * ValueFloats;
  rows.rejected[0] = start + 4 * ValueFloats;
  rows.rejected[1] = rows.rejected[0] + AcceptanceFloats;
  rows.weightShares = rows.rejected[1] + AcceptanceFloats;
  return rows;
}

// A frame's levels on its accepted samples; refused ones stay +0.
SWEEP_KERNEL void ApplyLevels(const FrameLevels* levels, std::int32_t pixelCount, GatherRow* row) {
  for (std::int32_t i = 0; i < pixelCount; ++i) {
    const bool taken = row->acceptance[i] != 0.0f;
    for (int p = 0; p < PlaneCount; ++p) {
      float* value = &row->values[static_cast<std::size_t>(i) * PlaneCount + p];
      const float levelled = *value * levels->scale[p] + levels->offset[p];
      *value = taken ? levelled : *value;
    }
  }
}

bool LevelsChangeNothing(const FrameLevels* levels) {
  for (int p = 0; p < PlaneCount; ++p) {
    if (levels->scale[p] != 1.0f || levels->offset[p] != 0.0f) return false;
  }
  return true;
}

SWEEP_KERNEL void SquareValues(const float* values, std::int64_t count, float* squares) {
  for (std::int64_t n = 0; n < count; ++n) squares[n] = values[n] * values[n];
}

// Loads image row y of the frame for the segment's gather and puts the frame's levels on it.
void LoadLevelledRow(const RejectionSweep* sweep, std::int32_t f, const FrameTileRows* rows, std::int64_t y,
                     const FrameReach* reach, GatherRow* row) {
  const PlacedFrame* frame = &sweep->light.reading.frames[f];
  LoadGatherRow(&sweep->light, frame, rows, y, reach->firstPixel, reach->cellCount + 1, row);
  if (!LevelsChangeNothing(&sweep->levels[f])) ApplyLevels(&sweep->levels[f], reach->cellCount + 1, row);
}

// One frame's shares of a row of cells, from the rows above and at it, in the
// order of the walk over the image (as GatherIntoRow adds them).
SWEEP_KERNEL void FrameShares(const float* above, const float* here, const BilinearWeights* weights,
                              std::int64_t sampleCount, float* shares) {
  for (std::int64_t n = 0; n < sampleCount; ++n) {
    shares[n] = above[n] * weights->w11 + here[n] * weights->w10 + above[n + PlaneCount] * weights->w01 +
                here[n + PlaneCount] * weights->w00;
  }
}

SWEEP_KERNEL void FrameWeightShares(const float* above, const float* here, const BilinearWeights* weights,
                                    std::int32_t cellCount, float* shares) {
  for (std::int32_t k = 0; k < cellCount; ++k) {
    shares[k] = above[k] * weights->w11 + here[k] * weights->w10 + above[k + 1] * weights->w01 +
                here[k + 1] * weights->w00;
  }
}

SWEEP_KERNEL void AddShares(const float* shares, std::int64_t count, float* cells) {
  for (std::int64_t n = 0; n < count; ++n) cells[n] = cells[n] + shares[n];
}

// The luminance of the frame's samples at a cell: the mean of its shares,
// summed over the planes.
inline float FrameLuminance(const float* shares, float weight) {
  return (shares[0] + shares[1] + shares[2]) / weight;
}

// Walks the rows of the canvas cells that one frame reaches in a segment of a
// tile: takeRow(previous, current, y, reach) for every canvas row y, the rows
// loaded and levelled; squares, when given, receive their squared values.
template <typename TakeRow>
void WalkFrameRows(const RejectionSweep* sweep, std::int32_t f, const FrameTileRows* rows, std::int32_t firstRow,
                   std::int32_t endRow, const Segment* segment, GatherRow* previous, GatherRow* current,
                   WorkerRows* worker, bool squares, const TakeRow& takeRow) {
  const PlacedFrame* frame = &sweep->light.reading.frames[f];
  FrameReach reach;
  if (!FrameReachInSegment(frame, firstRow, endRow, segment, &reach)) return;
  const std::int64_t sampleCount = static_cast<std::int64_t>(reach.cellCount + 1) * PlaneCount;
  LoadLevelledRow(sweep, f, rows, static_cast<std::int64_t>(reach.reachedFirst) - frame->firstRow - 1, &reach,
                  previous);
  if (squares) SquareValues(previous->values, sampleCount, worker->squares[0]);
  for (std::int32_t y = reach.reachedFirst; y < reach.reachedEnd; ++y) {
    LoadLevelledRow(sweep, f, rows, y - frame->firstRow, &reach, current);
    if (squares) SquareValues(current->values, sampleCount, worker->squares[1]);
    takeRow(previous, current, y, reach);
    std::swap(*previous, *current);
    std::swap(worker->squares[0], worker->squares[1]);
    std::swap(worker->rejected[0], worker->rejected[1]);
  }
}

// The tiles of a sweep: every frame of the batch, in list order, into each
// segment of the tile's rows.
template <typename TakeFrame>
void SweepTile(RejectionSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow,
               const TakeFrame& takeFrame) {
  FrameTileRows tileRows[MostFramesPerSweep];
  ReadTileRowsOfFrames(&sweep->light.reading, sweep->light.scratch, worker, firstRow, endRow, true, tileRows);
  GatherRow previous;
  GatherRow current;
  WorkerGatherRows(sweep->light.scratch, worker, &previous, &current);
  WorkerRows rows = RowsOfWorker(sweep->canvases, worker);
  const std::int32_t canvasWidth = sweep->light.stack->width;
  for (Segment segment{0, 0}; segment.first < canvasWidth; segment.first = segment.end) {
    segment.end = std::min(canvasWidth - segment.first, SweepSegmentColumns) + segment.first;
    for (std::int32_t f = 0; f < sweep->light.reading.frameCount; ++f) {
      if (tileRows[f].rowCount == 0) continue;
      takeFrame(f, &tileRows[f], &segment, &previous, &current, &rows);
    }
  }
}

// ---- First sweep: the sums of the estimate ----

// Sums, second moments, and the shares of the brightest frame at each cell (a
// later frame takes its place only when strictly brighter).
void AddMomentsAndBrightest(const float* shares, const float* squareShares, const float* weightShares,
                            std::int32_t cellCount, float* stackCells, float* weightCells, float* momentCells,
                            float* highestCells, float* highestSquareCells, float* highestWeights) {
  AddShares(shares, static_cast<std::int64_t>(cellCount) * PlaneCount, stackCells);
  AddShares(squareShares, static_cast<std::int64_t>(cellCount) * PlaneCount, momentCells);
  AddShares(weightShares, cellCount, weightCells);
  for (std::int32_t k = 0; k < cellCount; ++k) {
    const float weight = weightShares[k];
    if (!(weight > 0.0f)) continue;
    const std::size_t first = static_cast<std::size_t>(k) * PlaneCount;
    const float* share = shares + first;
    float* highest = highestCells + first;
    if (highestWeights[k] > 0.0f && !(FrameLuminance(share, weight) > FrameLuminance(highest, highestWeights[k]))) {
      continue;
    }
    for (int p = 0; p < PlaneCount; ++p) {
      highest[p] = share[p];
      highestSquareCells[first + p] = squareShares[first + p];
    }
    highestWeights[k] = weight;
  }
}

// Keeps, per cell, the N highest and the N lowest luminances, each list in order from its end.
void KeepExtremes(const float* shares, const float* weightShares, std::int32_t cellCount, std::int32_t extremeCount,
                  float* weightCells, float* extremeCells) {
  AddShares(weightShares, cellCount, weightCells);
  for (std::int32_t k = 0; k < cellCount; ++k) {
    const float weight = weightShares[k];
    if (!(weight > 0.0f)) continue;
    const float luminance = FrameLuminance(shares + static_cast<std::size_t>(k) * PlaneCount, weight);
    float* highest = extremeCells + static_cast<std::size_t>(k) * 2 * extremeCount;
    float* lowest = highest + extremeCount;
    if (luminance > highest[extremeCount - 1]) {
      std::int32_t i = extremeCount - 1;
      for (; i > 0 && luminance > highest[i - 1]; --i) highest[i] = highest[i - 1];
      highest[i] = luminance;
    }
    if (luminance < lowest[extremeCount - 1]) {
      std::int32_t i = extremeCount - 1;
      for (; i > 0 && luminance < lowest[i - 1]; --i) lowest[i] = lowest[i - 1];
      lowest[i] = luminance;
    }
  }
}

void EstimateTile(RejectionSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const std::int32_t width = sweep->light.stack->width;
  SweepTile(sweep, worker, firstRow, endRow,
            [&](std::int32_t f, const FrameTileRows* rows, const Segment* segment, GatherRow* previous,
                GatherRow* current, WorkerRows* own) {
              const bool moments = canvases->method != RejectionMethod::MinMax;
              const BilinearWeights* weights = &sweep->light.reading.frames[f].weights;
              WalkFrameRows(sweep, f, rows, firstRow, endRow, segment, previous, current, own, moments,
                            [&](const GatherRow* above, const GatherRow* here, std::int32_t y, const FrameReach& reach) {
                              const std::int64_t samples = static_cast<std::int64_t>(reach.cellCount) * PlaneCount;
                              const std::size_t cell = PixelIndex(width, reach.firstCell, y);
                              FrameShares(above->values, here->values, weights, samples, own->shares);
                              FrameWeightShares(above->acceptance, here->acceptance, weights, reach.cellCount,
                                                own->weightShares);
                              float* weightCells = sweep->light.weights->samples.get() + cell;
                              if (!moments) {
                                KeepExtremes(own->shares, own->weightShares, reach.cellCount,
                                             canvases->extremeCount, weightCells,
                                             canvases->extremes.get() + cell * 2 * canvases->extremeCount);
                                return;
                              }
                              FrameShares(own->squares[0], own->squares[1], weights, samples,
                                          own->squareShares);
                              AddMomentsAndBrightest(own->shares, own->squareShares, own->weightShares,
                                                     reach.cellCount, PixelAt(sweep->light.stack, reach.firstCell, y),
                                                     weightCells, PixelAt(&canvases->moments, reach.firstCell, y),
                                                     PixelAt(&canvases->highest, reach.firstCell, y),
                                                     PixelAt(&canvases->highestSquares, reach.firstCell, y),
                                                     canvases->rejected.samples.get() + cell);
                            });
            });
}

// ---- The estimate ----

// How much the variance of n normal samples, taken about their mean, falls
// when the highest is left out (trimmed) or brought down to 1.5 spreads
// above the others' mean (winsorized): the factor that restores it, measured
// by simulation, taken between the points linearly in 1 / n.
struct SpreadCorrection {
  float frames;
  float trimmed;
  float winsorized;
};
constexpr SpreadCorrection SpreadCorrections[] = {
    {5, 2.008f, 1.540f},   {6, 1.801f, 1.431f},   {8, 1.589f, 1.324f},  {10, 1.483f, 1.274f}, {12, 1.399f, 1.231f},
    {16, 1.315f, 1.192f},  {20, 1.254f, 1.161f},  {32, 1.178f, 1.124f}, {40, 1.148f, 1.106f}, {64, 1.101f, 1.077f},
    {100, 1.070f, 1.056f}, {200, 1.042f, 1.035f}, {500, 1.016f, 1.014f}};

float CorrectionFor(float frames, bool winsorized) {
  const auto pick = [winsorized](const SpreadCorrection& c) { return winsorized ? c.winsorized : c.trimmed; };
  const SpreadCorrection& first = SpreadCorrections[0];
  const SpreadCorrection& last = SpreadCorrections[std::size(SpreadCorrections) - 1];
  if (frames <= first.frames) return pick(first);
  if (frames >= last.frames) return 1.0f + (pick(last) - 1.0f) * last.frames / frames;
  std::size_t i = 1;
  while (SpreadCorrections[i].frames < frames) ++i;
  const SpreadCorrection& low = SpreadCorrections[i - 1];
  const SpreadCorrection& high = SpreadCorrections[i];
  const float t = (1.0f / low.frames - 1.0f / frames) / (1.0f / low.frames - 1.0f / high.frames);
  return pick(low) + (pick(high) - pick(low)) * t;
}

// Fewest frames, the brightest left out, from which a cell's spread is taken;
// where fewer reach a cell, nothing is rejected there.
constexpr float FewestTrimmedFrames = 5.0f;
// The part of a source's level above the background by which seeing changes
// a sample from frame to frame, beyond what the cell's spread shows.
constexpr float SeeingSpread = 0.2f;
// Where winsorizing brings the brightest frame down to, in spreads above the others' mean.
constexpr float WinsorizingSpreads = 1.5f;

struct EstimateSweep {
  float kappaSquared = 9.0f;
  float noiseFloor[PlaneCount] = {0.0f, 0.0f, 0.0f};
  float background[PlaneCount] = {0.0f, 0.0f, 0.0f};
  RejectionCanvases* canvases = nullptr;
  FloatImage* stack = nullptr;
  WeightPlane* weights = nullptr;
};

// The estimate of a cell and plane from the sums without the brightest
// frame's shares: their mean and variance; then, winsorized, with that
// frame's samples brought down to no more than 1.5 spreads above that mean.
void EstimateOf(float sum, float square, float weight, float highest, float highestSquare, float highestWeight,
                bool winsorized, float* centre, float* variance) {
  const float others = weight - highestWeight;
  const float otherSum = sum - highest;
  const float otherSquare = square - highestSquare;
  *centre = otherSum / others;
  *variance = std::max(otherSquare / others - *centre * *centre, 0.0f) * CorrectionFor(weight, false);
  if (!winsorized) return;
  const float brought = std::min(highest / highestWeight, *centre + WinsorizingSpreads * std::sqrt(*variance));
  *centre = (otherSum + highestWeight * brought) / weight;
  const float second = (otherSquare + highestWeight * brought * brought) / weight;
  *variance = std::max(second - *centre * *centre, 0.0f) * CorrectionFor(weight, true);
}

void FinishMomentsTile(EstimateSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const bool winsorized = canvases->method == RejectionMethod::Winsorized;
  const std::int32_t width = sweep->stack->width;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t cell = PixelIndex(width, x, y);
      const float weight = sweep->weights->samples[cell];
      const float highestWeight = canvases->rejected.samples[cell];
      float* sums = PixelAt(sweep->stack, x, y);
      float* moments = PixelAt(&canvases->moments, x, y);
      float* highest = PixelAt(&canvases->highest, x, y);
      const float* highestSquares = PixelAt(&canvases->highestSquares, x, y);
      for (int p = 0; p < PlaneCount; ++p) {
        float centre = 0.0f;
        float variance = Infinity;
        if (weight - highestWeight >= FewestTrimmedFrames) {
          EstimateOf(sums[p], moments[p], weight, highest[p], highestSquares[p], highestWeight, winsorized, &centre,
                     &variance);
          const float signal = std::max(centre - sweep->background[p], 0.0f) * SeeingSpread;
          variance = (std::max(variance, sweep->noiseFloor[p]) + signal * signal) * sweep->kappaSquared;
        }
        highest[p] = centre;
        moments[p] = variance;
        sums[p] = 0.0f;
      }
      sweep->weights->samples[cell] = 0.0f;
      canvases->rejected.samples[cell] = 0.0f;
    }
  }
}

// Where fewer than 2 N + 1 frames reach a cell, none is left out there.
void FinishExtremesTile(EstimateSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const std::int32_t n = canvases->extremeCount;
  const std::int32_t width = sweep->stack->width;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t cell = PixelIndex(width, x, y);
      float* extremes = canvases->extremes.get() + cell * 2 * static_cast<std::size_t>(n);
      if (sweep->weights->samples[cell] < static_cast<float>(2 * n + 1)) {
        extremes[n - 1] = Infinity;
        extremes[2 * n - 1] = -Infinity;
      }
      sweep->weights->samples[cell] = 0.0f;
      canvases->rejected.samples[cell] = 0.0f;
    }
  }
}

struct PreparingSweep {
  RejectionCanvases* canvases = nullptr;
};

void PrepareTile(PreparingSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const std::int32_t width = canvases->rejected.width;
  std::fill(canvases->rejected.samples.get() + PixelIndex(width, 0, firstRow),
            canvases->rejected.samples.get() + PixelIndex(width, 0, endRow), 0.0f);
  if (canvases->method == RejectionMethod::MinMax) {
    const std::size_t n = static_cast<std::size_t>(canvases->extremeCount);
    for (std::size_t cell = PixelIndex(width, 0, firstRow); cell < PixelIndex(width, 0, endRow); ++cell) {
      std::fill_n(canvases->extremes.get() + cell * 2 * n, n, -Infinity);
      std::fill_n(canvases->extremes.get() + cell * 2 * n + n, n, Infinity);
    }
    return;
  }
  std::fill(PixelAt(&canvases->moments, 0, firstRow), PixelAt(&canvases->moments, 0, endRow), 0.0f);
  std::fill(PixelAt(&canvases->highest, 0, firstRow), PixelAt(&canvases->highest, 0, endRow), 0.0f);
  std::fill(PixelAt(&canvases->highestSquares, 0, firstRow), PixelAt(&canvases->highestSquares, 0, endRow), 0.0f);
}

// ---- Second sweep: rejecting and averaging ----

// Leaves out, in a levelled row, every sample that lies, in any plane, more
// than kappa spreads from the estimate read at its own position through its
// four bilinear weights (the canvas cells beyond the last column or row give
// way to the last ones). Marks the samples left out with 1 in rejected.
void RejectSamples(const RejectionCanvases* canvases, const BilinearWeights* weights, std::int32_t firstColumn,
                   std::int32_t row, std::int32_t pixelCount, GatherRow* gather, float* rejected) {
  const std::int32_t width = canvases->moments.width;
  const std::int32_t nextRow = std::min(row + 1, canvases->moments.height - 1);
  for (std::int32_t i = 0; i < pixelCount; ++i) {
    rejected[i] = 0.0f;
    if (gather->acceptance[i] == 0.0f) continue;
    const std::int32_t x = firstColumn + i;
    const std::int32_t nextX = std::min(x + 1, width - 1);
    const float* centre00 = PixelAt(&canvases->highest, x, row);
    const float* centre10 = PixelAt(&canvases->highest, nextX, row);
    const float* centre01 = PixelAt(&canvases->highest, x, nextRow);
    const float* centre11 = PixelAt(&canvases->highest, nextX, nextRow);
    const float* spread00 = PixelAt(&canvases->moments, x, row);
    const float* spread10 = PixelAt(&canvases->moments, nextX, row);
    const float* spread01 = PixelAt(&canvases->moments, x, nextRow);
    const float* spread11 = PixelAt(&canvases->moments, nextX, nextRow);
    float* values = gather->values + static_cast<std::size_t>(i) * PlaneCount;
    bool far = false;
    for (int p = 0; p < PlaneCount; ++p) {
      const float centre = centre00[p] * weights->w00 + centre10[p] * weights->w10 + centre01[p] * weights->w01 +
                           centre11[p] * weights->w11;
      const float spread = spread00[p] * weights->w00 + spread10[p] * weights->w10 + spread01[p] * weights->w01 +
                           spread11[p] * weights->w11;
      const float distance = values[p] - centre;
      far = far || distance * distance > spread;
    }
    if (!far) continue;
    for (int p = 0; p < PlaneCount; ++p) values[p] = 0.0f;
    gather->acceptance[i] = 0.0f;
    rejected[i] = 1.0f;
  }
}

// A frame's shares of a row of cells where its luminance is not among the N
// highest or lowest there; the others' weight into rejectedCells.
void AddUnlessExtreme(const float* shares, const float* weightShares, std::int32_t cellCount,
                      std::int32_t extremeCount, const float* extremeCells, float frameWeight, float* stackCells,
                      float* weightCells, float* rejectedCells) {
  for (std::int32_t k = 0; k < cellCount; ++k) {
    const float weight = weightShares[k];
    if (!(weight > 0.0f)) continue;
    const float* share = shares + static_cast<std::size_t>(k) * PlaneCount;
    const float luminance = FrameLuminance(share, weight);
    const float* extremes = extremeCells + static_cast<std::size_t>(k) * 2 * extremeCount;
    if (luminance >= extremes[extremeCount - 1] || luminance <= extremes[2 * extremeCount - 1]) {
      rejectedCells[k] = rejectedCells[k] + weight * frameWeight;
      continue;
    }
    float* cell = stackCells + static_cast<std::size_t>(k) * PlaneCount;
    for (int p = 0; p < PlaneCount; ++p) cell[p] = cell[p] + share[p] * frameWeight;
    weightCells[k] = weightCells[k] + weight * frameWeight;
  }
}

// The frame's bilinear weights times its weight in the stack.
BilinearWeights WeightedShares(const BilinearWeights& weights, float frameWeight) {
  if (frameWeight == 1.0f) return weights;
  return BilinearWeights{weights.w00 * frameWeight, weights.w10 * frameWeight, weights.w01 * frameWeight,
                         weights.w11 * frameWeight};
}

void RejectingTile(RejectionSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const std::int32_t width = sweep->light.stack->width;
  SweepTile(sweep, worker, firstRow, endRow,
            [&](std::int32_t f, const FrameTileRows* rows, const Segment* segment, GatherRow* previous,
                GatherRow* current, WorkerRows* own) {
              const PlacedFrame* frame = &sweep->light.reading.frames[f];
              const float frameWeight = sweep->levels[f].weight;
              const BilinearWeights weighted = WeightedShares(frame->weights, frameWeight);
              const bool samples = canvases->method == RejectionMethod::Sigma ||
                                   canvases->method == RejectionMethod::Winsorized;
              WalkFrameRows(
                  sweep, f, rows, firstRow, endRow, segment, previous, current, own, false,
                  [&](GatherRow* above, GatherRow* here, std::int32_t y, const FrameReach& reach) {
                    const std::size_t cell = PixelIndex(width, reach.firstCell, y);
                    float* stackCells = PixelAt(sweep->light.stack, reach.firstCell, y);
                    float* weightCells = sweep->light.weights->samples.get() + cell;
                    if (canvases->method == RejectionMethod::MinMax) {
                      FrameShares(above->values, here->values, &frame->weights,
                                  static_cast<std::int64_t>(reach.cellCount) * PlaneCount, own->shares);
                      FrameWeightShares(above->acceptance, here->acceptance, &frame->weights, reach.cellCount,
                                        own->weightShares);
                      AddUnlessExtreme(own->shares, own->weightShares, reach.cellCount, canvases->extremeCount,
                                       canvases->extremes.get() + cell * 2 * canvases->extremeCount, frameWeight,
                                       stackCells, weightCells, canvases->rejected.samples.get() + cell);
                      return;
                    }
                    if (samples) {
                      // The row above was judged as the current row of the
                      // canvas row before, except the first of the walk.
                      const std::int32_t firstColumn = frame->firstColumn + reach.firstPixel;
                      if (y == reach.reachedFirst) {
                        RejectSamples(canvases, &frame->weights, firstColumn, y - 1, reach.cellCount + 1, above,
                                      own->rejected[0]);
                      }
                      RejectSamples(canvases, &frame->weights, firstColumn, y, reach.cellCount + 1, here,
                                    own->rejected[1]);
                    }
                    GatherIntoRow(above, here, &weighted, reach.cellCount, stackCells, weightCells);
                    if (samples && sweep->rejectedWeights) {
                      GatherRow rejectedAbove;
                      GatherRow rejectedHere;
                      rejectedAbove.acceptance = own->rejected[0];
                      rejectedHere.acceptance = own->rejected[1];
                      GatherWeights(&rejectedAbove, &rejectedHere, &weighted, reach.cellCount,
                                    canvases->rejected.samples.get() + cell);
                    }
                  });
            });
}

template <typename Tile>
Failure SweepBatches(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                     const LightCalibration& calibration, bool rejectedWeights,
                     SweepScratch* scratch, RejectionCanvases* canvases, FloatImage* stack, WeightPlane* weights,
                     Tile tile) {
  for (std::int32_t done = 0; done < frameCount; done += MostFramesPerSweep) {
    const std::int32_t count = std::min(frameCount - done, MostFramesPerSweep);
    if (!MakeRoomForFrames(frames + done, count, scratch)) return FailureOf(FileError::OutOfMemory, "");
    RejectionSweep sweep;
    BeginFrameReading(frames + done, count, &sweep.light.reading);
    sweep.light.calibration = &calibration;
    sweep.light.stack = stack;
    sweep.light.weights = weights;
    sweep.light.scratch = scratch;
    sweep.levels = levels + done;
    sweep.canvases = canvases;
    sweep.rejectedWeights = rejectedWeights;
    ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep, tile);
    const Failure failure = FailedReading(&sweep.light.reading);
    if (Failed(failure)) return failure;
  }
  return Failure{};
}

}  // namespace

Failure MeasureFrameBackgrounds(const PlacedFrame* frames, std::int32_t frameCount,
                                const LightCalibration& calibration, SweepScratch* scratch,
                                std::vector<FrameBackground>* backgrounds) {
  LightSweep sweep;
  sweep.calibration = &calibration;
  sweep.scratch = scratch;
  GatherRow row;
  GatherRow unused;
  WorkerGatherRows(scratch, 0, &row, &unused);
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> decoding;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    FrameBackground background;
    const Failure failure = MeasureFrameBackground(&sweep, &frames[f], &stored, &decoding, &row, &background);
    if (Failed(failure)) return failure;
    backgrounds->push_back(background);
  }
  return Failure{};
}

void LevelsFromBackgrounds(const std::vector<FrameBackground>& backgrounds, Normalisation normalisation,
                           bool noiseWeights, std::vector<FrameLevels>* levels) {
  levels->assign(backgrounds.size(), FrameLevels{});
  if (backgrounds.empty()) return;
  const FrameBackground& reference = backgrounds[0];
  const auto usable = [](float value) { return std::isfinite(value) && value > 0.0f; };
  float referenceVariance = 0.0f;
  for (int p = 0; p < PlaneCount; ++p) referenceVariance += reference.noise[p] * reference.noise[p];
  for (std::size_t f = 0; f < backgrounds.size(); ++f) {
    const FrameBackground& background = backgrounds[f];
    FrameLevels* frame = &(*levels)[f];
    float variance = 0.0f;
    for (int p = 0; p < PlaneCount; ++p) {
      if (normalisation == Normalisation::Scale && usable(background.noise[p]) && usable(reference.noise[p])) {
        frame->scale[p] = reference.noise[p] / background.noise[p];
      }
      if (normalisation != Normalisation::None) {
        frame->offset[p] = reference.level[p] - background.level[p] * frame->scale[p];
      }
      const float noise = background.noise[p] * frame->scale[p];
      variance += noise * noise;
    }
    if (noiseWeights && usable(variance) && usable(referenceVariance)) frame->weight = referenceVariance / variance;
  }
}

bool AllocateRejectionCanvases(std::int32_t width, std::int32_t height, RejectionMethod method,
                               std::int32_t extremeCount, std::int32_t threadCount, RejectionCanvases* canvases) {
  canvases->method = method;
  canvases->extremeCount = extremeCount;
  canvases->workerRows.assign(WorkerFloats * static_cast<std::size_t>(std::max(threadCount, 1)), 0.0f);
  if (method == RejectionMethod::None) return true;
  if (!AllocateWeightPlane(width, height, &canvases->rejected)) return false;
  if (method == RejectionMethod::MinMax) {
    return AllocateSamples(width, height, 2 * extremeCount, &canvases->extremes);
  }
  return AllocateImage(width, height, &canvases->moments) && AllocateImage(width, height, &canvases->highest) &&
         AllocateImage(width, height, &canvases->highestSquares);
}

void PrepareEstimateSweep(SweepScratch* scratch, RejectionCanvases* canvases) {
  PreparingSweep sweep;
  sweep.canvases = canvases;
  ForEachRowTile(canvases->rejected.height, SweepTileRows, scratch->threadCount, &sweep, PrepareTile);
}

Failure GatherEstimateFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                             const LightCalibration& calibration, SweepScratch* scratch,
                             RejectionCanvases* canvases, FloatImage* stack, WeightPlane* weights) {
  return SweepBatches(frames, frameCount, levels, calibration, false, scratch, canvases, stack, weights,
                      EstimateTile);
}

void FinishEstimate(float kappa, const FrameBackground& reference, SweepScratch* scratch,
                    RejectionCanvases* canvases, FloatImage* stack, WeightPlane* weights) {
  EstimateSweep sweep;
  sweep.kappaSquared = kappa * kappa;
  for (int p = 0; p < PlaneCount; ++p) {
    sweep.noiseFloor[p] = reference.noise[p] * reference.noise[p];
    sweep.background[p] = reference.level[p];
  }
  sweep.canvases = canvases;
  sweep.stack = stack;
  sweep.weights = weights;
  ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep,
                 canvases->method == RejectionMethod::MinMax ? FinishExtremesTile : FinishMomentsTile);
}

Failure AddFramesRejecting(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                           const LightCalibration& calibration, bool rejectedWeights,
                           SweepScratch* scratch, RejectionCanvases* canvases, FloatImage* stack,
                           WeightPlane* weights) {
  return SweepBatches(frames, frameCount, levels, calibration, rejectedWeights, scratch, canvases, stack,
                      weights, RejectingTile);
}
