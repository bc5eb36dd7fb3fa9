#include "rejection_sweeps.h"

#include "gather_rows.h"
#include "rotated_sweeps.h"
#include "row_tiles.h"

#include <algorithm>
#include <bit>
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

// The stored rows image row y of the frame is loaded from: the row, and the
// rows around it that a raw mosaic's demosaicing takes.
void RowsToLoad(const PlacedFrame* frame, std::int32_t y, std::int32_t* first, std::int32_t* count) {
  const std::int32_t stored = StoredRowOfImageRow(frame, y);
  const std::int32_t margin = frame->image.layout.filter.mosaic ? 1 : 0;
  *first = std::max(stored - margin, 0);
  *count = std::min(stored + margin + 1, frame->image.layout.height) - *first;
}

// A thread's room for measuring backgrounds, sized on the calling thread
// for the largest frame of a batch, so that the measuring allocates nothing.
struct BackgroundRoom {
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> decoding;
  std::vector<float> samples[PlaneCount];
};

// Rows of a frame read at once for one background row: a mosaic's row and the rows around it.
constexpr std::int32_t MostBackgroundRows = 3;

// False when a frame's scratch does not fit 64 bits.
bool SizeBackgroundRoom(const PlacedFrame* frames, std::int32_t frameCount, BackgroundRoom* room) {
  std::size_t stored = 0;
  std::size_t decoding = 0;
  std::size_t samples = 0;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    const StoredLayout& layout = frames[f].image.layout;
    const std::int64_t scratchBytes = StoredRowsScratchBytes(frames[f].image, MostBackgroundRows);
    if (scratchBytes < 0) return false;
    stored = std::max(stored, static_cast<std::size_t>(layout.rowBytes) * MostBackgroundRows + sizeof(float));
    decoding = std::max(decoding, static_cast<std::size_t>(scratchBytes));
    const std::size_t perRow = (static_cast<std::size_t>(layout.width) + BackgroundColumnStep - 1) /
                               BackgroundColumnStep;
    samples = std::max(samples, perRow * static_cast<std::size_t>(std::min(layout.height, BackgroundRows)));
  }
  room->stored.resize(stored);
  room->decoding.resize(decoding);
  for (std::vector<float>& plane : room->samples) plane.reserve(samples);
  return true;
}

// False when the file no longer holds the rows.
bool MeasureFrameBackground(const LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame,
                            BackgroundRoom* room, FrameBackground* background) {
  const StoredLayout& layout = frame->image.layout;
  GatherRow row;
  GatherRow unused;
  WorkerGatherRows(sweep->scratch, worker, &row, &unused);
  for (std::vector<float>& plane : room->samples) plane.clear();
  const std::int32_t rowCount = std::min(layout.height, BackgroundRows);
  for (std::int32_t k = 0; k < rowCount; ++k) {
    // Rows and pixels of the image as it is placed, whatever the order of its storage.
    const std::int32_t y =
        static_cast<std::int32_t>((2 * static_cast<std::int64_t>(k) + 1) * layout.height / (2 * rowCount));
    std::int32_t firstStored = 0;
    std::int32_t storedCount = 0;
    RowsToLoad(frame, y, &firstStored, &storedCount);
    if (!ReadStoredRows(frame->image, firstStored, storedCount, room->stored.data(), room->decoding.data())) {
      return false;
    }
    const FrameTileRows rows{firstStored, storedCount, room->stored.data()};
    for (std::int32_t first = 0; first < layout.width; first += SweepSegmentColumns) {
      const std::int32_t count = std::min(layout.width - first, SweepSegmentColumns);
      LoadGatherRow(sweep, worker, frame, &rows, y, first, count, nullptr, &row);
      for (std::int32_t i = 0; i < count; i += BackgroundColumnStep) {
        if (row.acceptance[i] == 0.0f) continue;
        for (int p = 0; p < PlaneCount; ++p) {
          const float value = row.values[static_cast<std::size_t>(i) * PlaneCount + p];
          if (std::isfinite(value)) room->samples[p].push_back(value);
        }
      }
    }
  }
  for (int p = 0; p < PlaneCount; ++p) MeasurePlane(&room->samples[p], &background->level[p], &background->noise[p]);
  return true;
}

// ---- Rows of one frame ----

// when ? a : b, chosen on the bits, which the compiler turns into a vector
// comparison and mask where a branch would keep the loop scalar.
inline float Pick(bool when, float a, float b) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(when);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) | (std::bit_cast<std::uint32_t>(b) & ~mask));
}

// What both sweeps share: the light sweep's reading and calibration, the
// frames' levels and the estimate's canvases.
struct RejectionSweep {
  LightSweep light;
  const FrameLevels* levels = nullptr;
  RejectionCanvases* canvases = nullptr;
  bool rejectedWeights = false;
};

// This thread's count of what it kept and left of frame f of the sweep.
FrameJudgement* JudgementOf(RejectionCanvases* canvases, std::int32_t worker, std::int32_t f) {
  return &canvases->workerJudgements[static_cast<std::size_t>(worker) * MostFramesPerSweep +
                                     static_cast<std::size_t>(f)];
}

// A judged row's pixels, cellCount of them: accepted ones kept and left out.
void CountJudgedPixels(const float* acceptance, const float* rejected, std::int32_t cellCount,
                       FrameJudgement* judgement) {
  for (std::int32_t k = 0; k < cellCount; ++k) {
    judgement->kept += acceptance[k] != 0.0f ? 1 : 0;
    judgement->left += rejected[k] != 0.0f ? 1 : 0;
  }
}

constexpr std::size_t ValueFloats = (static_cast<std::size_t>(SweepSegmentColumns) + 2) * PlaneCount;
constexpr std::size_t AcceptanceFloats = static_cast<std::size_t>(SweepSegmentColumns) + 2;

// A thread's rows besides the light sweep's: the squared luminances and the
// rejection marks of the two gather rows; one frame's shares of a
// row of cells; the samples judged far; a row of cells without an estimate.
struct WorkerRows {
  float* squares[2] = {nullptr, nullptr};
  float* rejected[2] = {nullptr, nullptr};
  float* shares = nullptr;
  float* squareShares = nullptr;
  float* weightShares = nullptr;
  float* far = nullptr;
  float* noCentres = nullptr;
  float* noSpreads = nullptr;
};

constexpr std::size_t WorkerFloats = 5 * ValueFloats + 5 * AcceptanceFloats;

WorkerRows RowsOfWorker(RejectionCanvases* canvases, std::int32_t worker) {
  float* start = canvases->workerRows.data() + static_cast<std::size_t>(worker) * WorkerFloats;
  WorkerRows rows;
  rows.shares = start;
  rows.far = start + ValueFloats;
  rows.noCentres = start + 2 * ValueFloats;
  rows.noSpreads = start + 3 * ValueFloats;
  float* single = start + 5 * ValueFloats;
  rows.squares[0] = single;
  rows.squares[1] = single + AcceptanceFloats;
  rows.rejected[0] = single + 2 * AcceptanceFloats;
  rows.rejected[1] = single + 3 * AcceptanceFloats;
  rows.squareShares = single + 4 * AcceptanceFloats;
  rows.weightShares = start + 4 * ValueFloats;
  return rows;
}

bool LevelsChangeNothing(const SampleLevels& levels) {
  for (int p = 0; p < PlaneCount; ++p) {
    if (levels.scale[p] != 1.0f || levels.offset[p] != 0.0f) return false;
  }
  return true;
}

// A pixel's luminance is the sum of its three planes.
SWEEP_KERNEL void SquareLuminances(const float* __restrict values, std::int32_t pixelCount,
                                   float* __restrict squares) {
  for (std::int32_t i = 0; i < pixelCount; ++i) {
    const float luminance = values[3 * i] + values[3 * i + 1] + values[3 * i + 2];
    squares[i] = luminance * luminance;
  }
}

// Loads image row y of the frame for the segment's gather and puts the frame's levels on it.
void LoadLevelledRow(const RejectionSweep* sweep, std::int32_t worker, std::int32_t f, const FrameTileRows* rows,
                     std::int64_t y, const FrameReach* reach, GatherRow* row) {
  const PlacedFrame* frame = &sweep->light.reading.frames[f];
  const SampleLevels& levels = sweep->levels[f].planes;
  LoadGatherRow(&sweep->light, worker, frame, rows, y, reach->firstPixel, reach->cellCount + 1,
                LevelsChangeNothing(levels) ? nullptr : &levels, row);
}

// One frame's shares of a row of cells, from the rows above and at it, in the
// order of the walk over the image (as GatherIntoRow adds them).
SWEEP_KERNEL void FrameShares(const float* __restrict above, const float* __restrict here,
                              const BilinearWeights* weights, std::int64_t sampleCount, float* __restrict shares) {
  const float w00 = weights->w00, w10 = weights->w10, w01 = weights->w01, w11 = weights->w11;
  for (std::int64_t n = 0; n < sampleCount; ++n) {
    shares[n] = above[n] * w11 + here[n] * w10 + above[n + PlaneCount] * w01 + here[n + PlaneCount] * w00;
  }
}

// The same for one float a pixel: acceptance or squared luminance.
SWEEP_KERNEL void FrameCellShares(const float* __restrict above, const float* __restrict here,
                                  const BilinearWeights* weights, std::int32_t cellCount, float* __restrict shares) {
  const float w00 = weights->w00, w10 = weights->w10, w01 = weights->w01, w11 = weights->w11;
  for (std::int32_t k = 0; k < cellCount; ++k) {
    shares[k] = above[k] * w11 + here[k] * w10 + above[k + 1] * w01 + here[k + 1] * w00;
  }
}

SWEEP_KERNEL void AddShares(const float* __restrict shares, std::int64_t count, float* __restrict cells) {
  for (std::int64_t n = 0; n < count; ++n) cells[n] = cells[n] + shares[n];
}

// The luminance of the frame's samples at a cell: the mean of its shares,
// summed over the planes.
inline float FrameLuminance(const float* shares, float weight) {
  return (shares[0] + shares[1] + shares[2]) / weight;
}

// Walks the rows of the canvas cells that one frame reaches in a segment of a
// tile: takeRow(previous, current, y, reach) for every canvas row y, the rows
// loaded and levelled; squares, when asked, receive their squared luminances.
template <typename TakeRow>
void WalkFrameRows(const RejectionSweep* sweep, std::int32_t worker, std::int32_t f, const FrameTileRows* rows,
                   std::int32_t firstRow, std::int32_t endRow, const Segment* segment, GatherRow* previous,
                   GatherRow* current, WorkerRows* own, bool squares, const TakeRow& takeRow) {
  const PlacedFrame* frame = &sweep->light.reading.frames[f];
  FrameReach reach;
  if (!FrameReachInSegment(frame, firstRow, endRow, segment, &reach)) return;
  const std::int32_t pixelCount = reach.cellCount + 1;
  LoadLevelledRow(sweep, worker, f, rows, static_cast<std::int64_t>(reach.reachedFirst) - frame->firstRow - 1,
                  &reach, previous);
  if (squares) SquareLuminances(previous->values, pixelCount, own->squares[0]);
  for (std::int32_t y = reach.reachedFirst; y < reach.reachedEnd; ++y) {
    LoadLevelledRow(sweep, worker, f, rows, y - frame->firstRow, &reach, current);
    if (squares) SquareLuminances(current->values, pixelCount, own->squares[1]);
    takeRow(previous, current, y, reach);
    std::swap(*previous, *current);
    std::swap(own->squares[0], own->squares[1]);
    std::swap(own->rejected[0], own->rejected[1]);
  }
}

// The rejecting sweeps hold about four times the mean's bytes per cell: a
// narrower segment keeps its cells in the processor's cache while the
// batch's frames are added (each cell's sums do not depend on the segments).
constexpr std::int32_t RejectionSegmentColumns = SweepSegmentColumns / 4;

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
    segment.end = std::min(canvasWidth - segment.first, RejectionSegmentColumns) + segment.first;
    for (std::int32_t f = 0; f < sweep->light.reading.frameCount; ++f) {
      if (tileRows[f].rowCount == 0) continue;
      takeFrame(f, &tileRows[f], &segment, &previous, &current, &rows);
    }
  }
}

// ---- First sweep: the sums of the estimate ----

// In the first sweep, highest and second hold a row of cells plane after
// plane (row y's plane p at (3 y + p) x width), and luminances four rows of
// cells a canvas row: the summed shares of the squared luminances, the
// brightest frame's, the second brightest's, and the second's weight; the
// brightest's weight is in rejected.
float* PlaneRow(FloatImage* image, int p, std::int32_t y, std::int32_t x) {
  return image->samples.get() + (static_cast<std::size_t>(y) * PlaneCount + p) * image->width + x;
}

enum LuminanceRow { SquareSums, FirstSquares, SecondSquares, SecondWeights, LuminanceRows };

float* LuminanceAt(RejectionCanvases* canvases, LuminanceRow row, std::int32_t y, std::int32_t x) {
  const std::size_t width = static_cast<std::size_t>(canvases->rejected.width);
  return canvases->luminances.get() + (static_cast<std::size_t>(y) * LuminanceRows + row) * width + x;
}

// The cells of a row segment the first sweep keeps the two brightest frames in.
struct BrightestCells {
  float* first[PlaneCount];
  float* second[PlaneCount];
  float* squareSums;
  float* firstSquares;
  float* secondSquares;
  float* firstWeights;
  float* secondWeights;
};

BrightestCells BrightestCellsAt(RejectionCanvases* canvases, std::int32_t x, std::int32_t y) {
  BrightestCells cells;
  for (int p = 0; p < PlaneCount; ++p) {
    cells.first[p] = PlaneRow(&canvases->highest, p, y, x);
    cells.second[p] = PlaneRow(&canvases->second, p, y, x);
  }
  cells.squareSums = LuminanceAt(canvases, SquareSums, y, x);
  cells.firstSquares = LuminanceAt(canvases, FirstSquares, y, x);
  cells.secondSquares = LuminanceAt(canvases, SecondSquares, y, x);
  cells.secondWeights = LuminanceAt(canvases, SecondWeights, y, x);
  cells.firstWeights = canvases->rejected.samples.get() + PixelIndex(canvases->rejected.width, x, y);
  return cells;
}

// A frame's shares of a row of cells (FrameShares) added to the stack, and
// kept for KeepBrightest.
SWEEP_KERNEL void AddFrameShares(const float* __restrict above, const float* __restrict here,
                                 const BilinearWeights* weights, std::int64_t sampleCount, float* __restrict shares,
                                 float* __restrict stackCells) {
  const float w00 = weights->w00, w10 = weights->w10, w01 = weights->w01, w11 = weights->w11;
  for (std::int64_t n = 0; n < sampleCount; ++n) {
    shares[n] = above[n] * w11 + here[n] * w10 + above[n + PlaneCount] * w01 + here[n + PlaneCount] * w00;
    stackCells[n] = stackCells[n] + shares[n];
  }
}

// Adds a frame's squared luminance share at cell k to the sums and keeps the
// shares of the two frames of highest mean luminance there: a frame is
// brighter than a kept one when its luminance sum times the kept one's
// weight is greater than the kept sum times its own weight (no division; an
// empty place holds -inf with weight 0, which any frame that reaches the
// cell passes, and a later frame takes a place only when strictly brighter).
// Branch-free, so that the kernels around it run on vectors.
inline void KeepBrightestOf(std::int32_t k, float s0, float s1, float s2, float weight, float square,
                            float* __restrict first0, float* __restrict first1, float* __restrict first2,
                            float* __restrict second0, float* __restrict second1, float* __restrict second2,
                            float* __restrict squareSums, float* __restrict firstSquares,
                            float* __restrict secondSquares, float* __restrict firstWeights,
                            float* __restrict secondWeights) {
  const float luminance = s0 + s1 + s2;
  squareSums[k] = squareSums[k] + square;
  const float a0 = first0[k], a1 = first1[k], a2 = first2[k];
  const float b0 = second0[k], b1 = second1[k], b2 = second2[k];
  const float aSquare = firstSquares[k], bSquare = secondSquares[k];
  const float aWeight = firstWeights[k], bWeight = secondWeights[k];
  const bool aboveFirst = luminance * aWeight > (a0 + a1 + a2) * weight;
  const bool aboveSecond = luminance * bWeight > (b0 + b1 + b2) * weight;
  second0[k] = Pick(aboveFirst, a0, Pick(aboveSecond, s0, b0));
  second1[k] = Pick(aboveFirst, a1, Pick(aboveSecond, s1, b1));
  second2[k] = Pick(aboveFirst, a2, Pick(aboveSecond, s2, b2));
  secondSquares[k] = Pick(aboveFirst, aSquare, Pick(aboveSecond, square, bSquare));
  secondWeights[k] = Pick(aboveFirst, aWeight, Pick(aboveSecond, weight, bWeight));
  first0[k] = Pick(aboveFirst, s0, a0);
  first1[k] = Pick(aboveFirst, s1, a1);
  first2[k] = Pick(aboveFirst, s2, a2);
  firstSquares[k] = Pick(aboveFirst, square, aSquare);
  firstWeights[k] = Pick(aboveFirst, weight, aWeight);
}

// Adds the frame's acceptance shares to the weights and keeps the brightest
// frames (KeepBrightestOf), the shares of the acceptance and of the squared
// luminances taken as FrameCellShares takes them.
SWEEP_KERNEL void KeepBrightestKernel(const float* __restrict shares, const float* __restrict takenAbove,
                                      const float* __restrict takenHere, const float* __restrict squaresAbove,
                                      const float* __restrict squaresHere, float w00, float w10, float w01,
                                      float w11, std::int32_t cellCount, float* __restrict weightCells,
                                      float* __restrict first0, float* __restrict first1, float* __restrict first2,
                                      float* __restrict second0, float* __restrict second1,
                                      float* __restrict second2, float* __restrict squareSums,
                                      float* __restrict firstSquares, float* __restrict secondSquares,
                                      float* __restrict firstWeights, float* __restrict secondWeights) {
  for (std::int32_t k = 0; k < cellCount; ++k) {
    const float weight = takenAbove[k] * w11 + takenHere[k] * w10 + takenAbove[k + 1] * w01 + takenHere[k + 1] * w00;
    const float square =
        squaresAbove[k] * w11 + squaresHere[k] * w10 + squaresAbove[k + 1] * w01 + squaresHere[k + 1] * w00;
    weightCells[k] = weightCells[k] + weight;
    KeepBrightestOf(k, shares[3 * k], shares[3 * k + 1], shares[3 * k + 2], weight, square, first0, first1, first2,
                    second0, second1, second2, squareSums, firstSquares, secondSquares, firstWeights, secondWeights);
  }
}

// The same for a turned frame's own cells, which hold its summed shares:
// values, acceptance and squared luminances.
SWEEP_KERNEL void KeepBrightestOfCells(const float* __restrict shares, const float* __restrict weightShares,
                                       const float* __restrict squareShares, std::int32_t cellCount,
                                       float* __restrict weightCells, float* __restrict first0,
                                       float* __restrict first1, float* __restrict first2, float* __restrict second0,
                                       float* __restrict second1, float* __restrict second2,
                                       float* __restrict squareSums, float* __restrict firstSquares,
                                       float* __restrict secondSquares, float* __restrict firstWeights,
                                       float* __restrict secondWeights) {
  for (std::int32_t k = 0; k < cellCount; ++k) {
    weightCells[k] = weightCells[k] + weightShares[k];
    KeepBrightestOf(k, shares[3 * k], shares[3 * k + 1], shares[3 * k + 2], weightShares[k], squareShares[k], first0,
                    first1, first2, second0, second1, second2, squareSums, firstSquares, secondSquares, firstWeights,
                    secondWeights);
  }
}

// One frame's row of cells into the first sweep's sums; the kernels' arrays
// as parameters, which the compiler knows apart.
void GatherBrightest(const GatherRow* above, const GatherRow* here, const float* squaresAbove,
                     const float* squaresHere, const BilinearWeights* weights, std::int32_t cellCount,
                     float* shares, float* stackCells, float* weightCells, const BrightestCells* cells) {
  AddFrameShares(above->values, here->values, weights, static_cast<std::int64_t>(cellCount) * PlaneCount, shares,
                 stackCells);
  KeepBrightestKernel(shares, above->acceptance, here->acceptance, squaresAbove, squaresHere, weights->w00,
                      weights->w10, weights->w01, weights->w11, cellCount, weightCells, cells->first[0],
                      cells->first[1], cells->first[2], cells->second[0], cells->second[1], cells->second[2],
                      cells->squareSums, cells->firstSquares, cells->secondSquares, cells->firstWeights,
                      cells->secondWeights);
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
  const bool brightest = canvases->method != RejectionMethod::MinMax;
  SweepTile(sweep, worker, firstRow, endRow,
            [&](std::int32_t f, const FrameTileRows* rows, const Segment* segment, GatherRow* previous,
                GatherRow* current, WorkerRows* own) {
              const BilinearWeights* weights = &sweep->light.reading.frames[f].weights;
              WalkFrameRows(
                  sweep, worker, f, rows, firstRow, endRow, segment, previous, current, own, brightest,
                  [&](const GatherRow* above, const GatherRow* here, std::int32_t y, const FrameReach& reach) {
                    const std::size_t cell = PixelIndex(width, reach.firstCell, y);
                    float* weightCells = sweep->light.weights->samples.get() + cell;
                    if (!brightest) {
                      const std::int64_t samples = static_cast<std::int64_t>(reach.cellCount) * PlaneCount;
                      FrameShares(above->values, here->values, weights, samples, own->shares);
                      FrameCellShares(above->acceptance, here->acceptance, weights, reach.cellCount,
                                      own->weightShares);
                      KeepExtremes(own->shares, own->weightShares, reach.cellCount, canvases->extremeCount,
                                   weightCells, canvases->extremes.get() + cell * 2 * canvases->extremeCount);
                      return;
                    }
                    const BrightestCells cells = BrightestCellsAt(canvases, reach.firstCell, y);
                    GatherBrightest(above, here, own->squares[0], own->squares[1], weights, reach.cellCount,
                                    own->shares, PixelAt(sweep->light.stack, reach.firstCell, y), weightCells,
                                    &cells);
                  });
            });
}

// ---- The estimate ----

// How much the variance of n normal samples, taken about their mean, falls
// when the two highest are left out (trimmed); when, after that, those within
// 1.5 corrected spreads of the others' mean are put back (clipped, as sigma
// leaves them); or when they are brought down to that (winsorized): the
// factor that restores it, measured by simulation, taken between the points
// linearly in 1 / n.
enum class Trimming { Trimmed, Clipped, Winsorized };
struct SpreadCorrection {
  float frames;
  float trimmed;
  float clipped;
  float winsorized;
};
constexpr SpreadCorrection SpreadCorrections[] = {
    {5, 3.026f, 2.338f, 1.917f},   {6, 2.502f, 2.011f, 1.681f},   {8, 2.043f, 1.737f, 1.470f},
    {10, 1.816f, 1.604f, 1.373f},  {12, 1.681f, 1.528f, 1.318f},  {16, 1.522f, 1.434f, 1.257f},
    {20, 1.431f, 1.376f, 1.223f},  {32, 1.292f, 1.282f, 1.169f},  {40, 1.245f, 1.239f, 1.150f},
    {64, 1.170f, 1.168f, 1.114f},  {100, 1.118f, 1.117f, 1.087f}, {200, 1.068f, 1.069f, 1.054f},
    {500, 1.035f, 1.033f, 1.027f}};

float CorrectionFor(float frames, Trimming trimming) {
  const auto pick = [trimming](const SpreadCorrection& c) {
    switch (trimming) {
      case Trimming::Trimmed:
        return c.trimmed;
      case Trimming::Clipped:
        return c.clipped;
      case Trimming::Winsorized:
        break;
    }
    return c.winsorized;
  };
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

// Fewest frames, the two brightest left out, from which a cell's spread is
// taken; where fewer reach a cell, it has no estimate.
constexpr float FewestTrimmedFrames = 2.0f;
// The part of a source's level above the background by which seeing changes
// a sample from frame to frame, beyond what the cell's spread shows.
constexpr float SeeingSpread = 0.2f;
// Where winsorizing brings the brightest frames down to, in spreads above the others' mean.
constexpr float WinsorizingSpreads = 1.5f;
// Those spreads also hold this part of the level above the background: at
// a star's core the sharpest frames stand far above the others, and would
// otherwise be brought down to where the estimate clips the next ones.
constexpr float WinsorizingSeeing = 0.4f;
// A cell without an estimate: its spread is negative, and the second sweep
// reads the estimate around a sample from the other cells.
constexpr float NoSpread = -1.0f;

struct EstimateSweep {
  float kappaSquared = 9.0f;
  float noiseFloor[PlaneCount] = {0.0f, 0.0f, 0.0f};
  float background[PlaneCount] = {0.0f, 0.0f, 0.0f};
  RejectionCanvases* canvases = nullptr;
  FloatImage* stack = nullptr;
  WeightPlane* weights = nullptr;
};

// What the first sweep left at a row of cells, laid out field after field,
// a row of cells each (Field x width + x), so that the estimate's loop runs
// on vectors: the cell's weight and sums, the two brightest frames', and the
// spread's two corrections for the cell's weight.
enum CellField {
  Weight,
  SquareSum,
  FirstSquare,
  FirstWeight,
  SecondSquare,
  SecondWeight,
  Sums,
  First = Sums + PlaneCount,
  Second = First + PlaneCount,
  TrimmedCorrection = Second + PlaneCount,
  LastCorrection,
  CellFields
};
// The sweep's constants of the estimate.
struct EstimateLevels {
  bool winsorized;
  float backgroundLuminance;
  float background[PlaneCount];
  float noiseFloor[PlaneCount];
  float noiseSum;
  float kappaSquared;
};

inline float AtLeastZero(float value) { return Pick(value < 0.0f, 0.0f, value); }

// One of the two brightest frames at a cell, for sigma put back when its
// mean luminance is within the limit, winsorized brought down to it.
inline void TakeBrightest(float share0, float share1, float share2, float square, float frameWeight,
                          const float centre[PlaneCount], float centreLuminance, float limit, bool winsorized,
                          float sums[PlaneCount], float* squares, float* weight) {
  const float perWeight = 1.0f / frameWeight;
  const float mean[PlaneCount] = {share0 * perWeight, share1 * perWeight, share2 * perWeight};
  float meanLuminance = 0.0f;
  for (int p = 0; p < PlaneCount; ++p) meanLuminance += mean[p];
  const bool within = meanLuminance <= limit;
  const bool taken = (frameWeight > 0.0f) & (within | winsorized);
  const float part = Pick(within, 1.0f, (limit - centreLuminance) / (meanLuminance - centreLuminance));
  float broughtLuminance = 0.0f;
  for (int p = 0; p < PlaneCount; ++p) {
    const float value = centre[p] + (mean[p] - centre[p]) * part;
    sums[p] = Pick(taken, sums[p] + frameWeight * value, sums[p]);
    broughtLuminance += value;
  }
  const float added = Pick(within, square, frameWeight * broughtLuminance * broughtLuminance);
  *squares = Pick(taken, *squares + added, *squares);
  *weight = Pick(taken, *weight + frameWeight, *weight);
}

// The estimate of each cell from the sums without the two brightest frames'
// shares: per plane their mean, and the variance of the luminance. Then each
// of those frames whose mean luminance lies within 1.5 spreads of that mean
// (the measured spread and the seeing's) is, for sigma, put back, and the
// others stay out; winsorized, it stays in and the others are brought down
// (all planes alike) to that limit; the mean and variance are then taken
// again. Each plane's share of the luminance's variance is the background
// noise's share where the cell is sky, the source's colour where its light
// above the background dominates; its spread is kappa² x (that variance, no
// less than the background noise's, plus a fifth of the level above the
// background for seeing). Where too few frames are left, the centre is 0 and
// the spread NoSpread. Every choice is made on the bits (Pick), so that the
// loop runs on vectors; each value is the one the cell's own arithmetic gives.
SWEEP_KERNEL void EstimateCells(const float* __restrict cells, std::int32_t width, EstimateLevels levels,
                                float* __restrict centres, float* __restrict spreads) {
  const std::size_t row = static_cast<std::size_t>(width);
  const float noiseFloors[PlaneCount] = {levels.noiseFloor[0], levels.noiseFloor[1], levels.noiseFloor[2]};
  const float backgrounds[PlaneCount] = {levels.background[0], levels.background[1], levels.background[2]};
  const float* __restrict cellWeights = cells + Weight * row;
  const float* __restrict squareSums = cells + SquareSum * row;
  const float* __restrict firstSquares = cells + FirstSquare * row;
  const float* __restrict firstWeights = cells + FirstWeight * row;
  const float* __restrict secondSquares = cells + SecondSquare * row;
  const float* __restrict secondWeights = cells + SecondWeight * row;
  const float* __restrict sums0 = cells + Sums * row;
  const float* __restrict first0 = cells + First * row;
  const float* __restrict second0 = cells + Second * row;
  const float* __restrict trimmedCorrections = cells + TrimmedCorrection * row;
  const float* __restrict lastCorrections = cells + LastCorrection * row;
  for (std::size_t x = 0; x < row; ++x) {
    const float firstWeight = Pick(firstWeights[x] > 0.0f, firstWeights[x], 0.0f);
    const float secondWeight = Pick(secondWeights[x] > 0.0f, secondWeights[x], 0.0f);
    const float others = cellWeights[x] - firstWeight - secondWeight;
    const bool estimated = others >= FewestTrimmedFrames;
    const float perOther = 1.0f / others;
    float sums[PlaneCount];
    float centre[PlaneCount];
    float centreLuminance = 0.0f;
    for (int p = 0; p < PlaneCount; ++p) {
      sums[p] = sums0[p * row + x] - Pick(firstWeight > 0.0f, first0[p * row + x], 0.0f) -
                Pick(secondWeight > 0.0f, second0[p * row + x], 0.0f);
      centre[p] = sums[p] * perOther;
      centreLuminance += centre[p];
    }
    float squares = squareSums[x] - firstSquares[x] - secondSquares[x];
    const float trimmedVariance =
        AtLeastZero(squares * perOther - centreLuminance * centreLuminance) * trimmedCorrections[x];
    const float seeing = AtLeastZero(centreLuminance - levels.backgroundLuminance) * WinsorizingSeeing;
    const float limit = centreLuminance + WinsorizingSpreads * std::sqrt(trimmedVariance + seeing * seeing);
    float weight = others;
    TakeBrightest(first0[x], first0[row + x], first0[2 * row + x], firstSquares[x], firstWeight, centre,
                  centreLuminance, limit, levels.winsorized, sums, &squares, &weight);
    TakeBrightest(second0[x], second0[row + x], second0[2 * row + x], secondSquares[x], secondWeight, centre,
                  centreLuminance, limit, levels.winsorized, sums, &squares, &weight);
    const float perKept = 1.0f / weight;
    centreLuminance = 0.0f;
    for (int p = 0; p < PlaneCount; ++p) {
      centre[p] = sums[p] * perKept;
      centreLuminance += centre[p];
    }
    // A spread taken on few frames is uncertain: its variance is widened by
    // 1 + 2 / n², n the frames it stands on besides the two brightest.
    const float luminanceVariance = AtLeastZero(squares * perKept - centreLuminance * centreLuminance) *
                                    lastCorrections[x] * (1.0f + 2.0f * perOther * perOther);
    float above[PlaneCount];
    float aboveSum = 0.0f;
    for (int p = 0; p < PlaneCount; ++p) {
      above[p] = AtLeastZero(centre[p] - backgrounds[p]);
      aboveSum += above[p];
    }
    const float whole = levels.noiseSum + aboveSum * aboveSum;
    const float perWhole = Pick(whole > 0.0f, 1.0f / whole, 0.0f);
    // Written plane by plane: a loop over the planes here would keep the cells' loop off vectors.
    const auto writePlane = [&](int p) {
      const float noiseFloor = noiseFloors[p];
      const float part = Pick(whole > 0.0f, (noiseFloor + above[p] * above[p]) * perWhole, 1.0f / PlaneCount);
      const float shared = luminanceVariance * part;
      const float planeSeeing = above[p] * SeeingSpread;
      const float spread =
          (Pick(shared < noiseFloor, noiseFloor, shared) + planeSeeing * planeSeeing) * levels.kappaSquared;
      centres[PlaneCount * x + p] = Pick(estimated, centre[p], 0.0f);
      spreads[PlaneCount * x + p] = Pick(estimated, spread, NoSpread);
    };
    writePlane(0);
    writePlane(1);
    writePlane(2);
  }
}

// The two corrections of the last weight a tile's cells had: most cells of
// a night hold the same weight, and the search in the table is not free.
struct CorrectionsOfWeight {
  float weight = -1.0f;
  float trimmed = 1.0f;
  float last = 1.0f;
};

void CorrectionsOfRow(const float* weights, std::int32_t width, bool winsorized, CorrectionsOfWeight* corrections,
                      float* trimmed, float* last) {
  for (std::int32_t x = 0; x < width; ++x) {
    if (weights[x] != corrections->weight) {
      corrections->weight = weights[x];
      corrections->trimmed = CorrectionFor(weights[x], Trimming::Trimmed);
      corrections->last = CorrectionFor(weights[x], winsorized ? Trimming::Winsorized : Trimming::Clipped);
    }
    trimmed[x] = corrections->trimmed;
    last[x] = corrections->last;
  }
}

// The longest run of a row's cells whose three spreads are numbers at
// least 0: there every sample's estimate reads four cells with one.
EstimatedRun LongestEstimatedRun(const float* spreads, std::int32_t width) {
  EstimatedRun longest;
  std::int32_t start = 0;
  for (std::int32_t x = 0; x <= width; ++x) {
    const float* cell = spreads + static_cast<std::size_t>(x) * PlaneCount;
    if (x < width && cell[0] >= 0.0f && cell[1] >= 0.0f && cell[2] >= 0.0f) continue;
    if (x - start > longest.end - longest.first) longest = EstimatedRun{start, x};
    start = x + 1;
  }
  return longest;
}

// Row by row: the first sweep's rows of a row of cells are laid out field
// after field, then the row receives the estimate (highest) and kappa² x the
// variances (second), three floats a cell; the stack, the weights and the
// rejected weights are cleared for the second sweep.
void FinishMomentsTile(EstimateSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  EstimateLevels levels;
  levels.winsorized = canvases->method == RejectionMethod::Winsorized;
  levels.backgroundLuminance = sweep->background[0] + sweep->background[1] + sweep->background[2];
  levels.noiseSum = 0.0f;
  for (int p = 0; p < PlaneCount; ++p) {
    levels.background[p] = sweep->background[p];
    levels.noiseFloor[p] = sweep->noiseFloor[p];
    levels.noiseSum += sweep->noiseFloor[p];
  }
  levels.kappaSquared = sweep->kappaSquared;
  const std::int32_t width = sweep->stack->width;
  const std::size_t rowCells = static_cast<std::size_t>(width);
  CorrectionsOfWeight corrections;
  std::vector<float> cells(rowCells * CellFields);
  const auto field = [&](int f) { return cells.data() + static_cast<std::size_t>(f) * rowCells; };
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* weights = sweep->weights->samples.get() + PixelIndex(width, 0, y);
    float* firstWeights = canvases->rejected.samples.get() + PixelIndex(width, 0, y);
    float* sums = PixelAt(sweep->stack, 0, y);
    std::copy_n(weights, rowCells, field(Weight));
    std::copy_n(LuminanceAt(canvases, SquareSums, y, 0), rowCells, field(SquareSum));
    std::copy_n(LuminanceAt(canvases, FirstSquares, y, 0), rowCells, field(FirstSquare));
    std::copy_n(firstWeights, rowCells, field(FirstWeight));
    std::copy_n(LuminanceAt(canvases, SecondSquares, y, 0), rowCells, field(SecondSquare));
    std::copy_n(LuminanceAt(canvases, SecondWeights, y, 0), rowCells, field(SecondWeight));
    std::copy_n(PlaneRow(&canvases->highest, 0, y, 0), rowCells * PlaneCount, field(First));
    std::copy_n(PlaneRow(&canvases->second, 0, y, 0), rowCells * PlaneCount, field(Second));
    for (std::int32_t x = 0; x < width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) field(Sums + p)[x] = sums[static_cast<std::size_t>(x) * PlaneCount + p];
    }
    CorrectionsOfRow(weights, width, levels.winsorized, &corrections, field(TrimmedCorrection),
                     field(LastCorrection));
    EstimateCells(cells.data(), width, levels, PixelAt(&canvases->highest, 0, y), PixelAt(&canvases->second, 0, y));
    canvases->estimatedRuns[static_cast<std::size_t>(y)] = LongestEstimatedRun(PixelAt(&canvases->second, 0, y), width);
    std::fill_n(sums, rowCells * PlaneCount, 0.0f);
    std::fill_n(weights, rowCells, 0.0f);
    std::fill_n(firstWeights, rowCells, 0.0f);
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
  std::fill(PixelAt(&canvases->highest, 0, firstRow), PixelAt(&canvases->highest, 0, endRow), -Infinity);
  std::fill(PixelAt(&canvases->second, 0, firstRow), PixelAt(&canvases->second, 0, endRow), -Infinity);
  std::fill(LuminanceAt(canvases, SquareSums, firstRow, 0), LuminanceAt(canvases, SquareSums, endRow, 0), 0.0f);
}

// ---- Second sweep: rejecting and averaging ----

// The estimate's rows around a row of samples: the cells at and right of
// each sample's own (x and x + 1), on the samples' canvas row and the next.
struct EstimateRows {
  const float* centres[4];  // 00, 10, 01, 11, as the bilinear weights are named
  const float* spreads[4];
};

// Marks with 1 in far the samples that lie more than kappa spreads from the
// estimate read at their own position through their four bilinear weights,
// the cells without an estimate left out of the reading: with their weights
// v (0 for such a cell), (value x sum v - sum v centre)² against
// (sum v spread) x sum v, which needs no division and is false where no cell
// has an estimate or where a NaN or infinity took part. Returns whether any
// sample is far.
template <bool EveryCellEstimated>
inline bool JudgeSampleRun(const float* __restrict values, const EstimateRows* rows, const BilinearWeights* weights,
                           std::int64_t sampleCount, float* __restrict far) {
  const float* __restrict c00 = rows->centres[0];
  const float* __restrict c10 = rows->centres[1];
  const float* __restrict c01 = rows->centres[2];
  const float* __restrict c11 = rows->centres[3];
  const float* __restrict s00 = rows->spreads[0];
  const float* __restrict s10 = rows->spreads[1];
  const float* __restrict s01 = rows->spreads[2];
  const float* __restrict s11 = rows->spreads[3];
  const float w00 = weights->w00, w10 = weights->w10, w01 = weights->w01, w11 = weights->w11;
  std::uint32_t anyFar = 0;
  for (std::int64_t n = 0; n < sampleCount; ++n) {
    const float v00 = EveryCellEstimated || s00[n] >= 0.0f ? w00 : 0.0f;
    const float v10 = EveryCellEstimated || s10[n] >= 0.0f ? w10 : 0.0f;
    const float v01 = EveryCellEstimated || s01[n] >= 0.0f ? w01 : 0.0f;
    const float v11 = EveryCellEstimated || s11[n] >= 0.0f ? w11 : 0.0f;
    const float known = v00 + v10 + v01 + v11;
    const float centre = v00 * c00[n] + v10 * c10[n] + v01 * c01[n] + v11 * c11[n];
    const float spread = v00 * s00[n] + v10 * s10[n] + v01 * s01[n] + v11 * s11[n];
    const float distance = values[n] * known - centre;
    const bool isFar = distance * distance > spread * known;
    far[n] = isFar ? 1.0f : 0.0f;
    anyFar |= static_cast<std::uint32_t>(isFar);
  }
  return anyFar != 0;
}

SWEEP_KERNEL bool JudgeSamples(const float* __restrict values, const EstimateRows* rows,
                               const BilinearWeights* weights, std::int64_t sampleCount, float* __restrict far) {
  return JudgeSampleRun<false>(values, rows, weights, sampleCount, far);
}

// JudgeSamples where every cell the samples read has an estimate (each v is
// then its weight): the same operations, without the choices.
SWEEP_KERNEL bool JudgeEstimatedSamples(const float* __restrict values, const EstimateRows* rows,
                                        const BilinearWeights* weights, std::int64_t sampleCount,
                                        float* __restrict far) {
  return JudgeSampleRun<true>(values, rows, weights, sampleCount, far);
}

// Whether canvas cells firstCell to lastCell of rows row and row + 1 all
// have an estimate, from each row's run of such cells.
bool CellsEstimated(const RejectionCanvases* canvases, std::int32_t row, std::int32_t firstCell,
                    std::int32_t lastCell) {
  for (std::int32_t r = row; r <= row + 1; ++r) {
    const EstimatedRun& run = canvases->estimatedRuns[static_cast<std::size_t>(r)];
    if (firstCell < run.first || lastCell >= run.end) return false;
  }
  return true;
}

// A pixel far in any plane is left out in all three: its values and
// acceptance become 0, and rejected receives the acceptance it had. Far
// samples are few: the marks' bits are joined a run of pixels at a time, on
// vectors, and only a run that holds one is looked at pixel by pixel.
constexpr std::int32_t FarRunPixels = 8;

void LeaveOutFarPixels(const float* far, std::int32_t pixelCount, float* values, float* acceptance,
                       float* rejected) {
  std::fill_n(rejected, pixelCount, 0.0f);
  for (std::int32_t run = 0; run < pixelCount; run += FarRunPixels) {
    const std::int32_t end = std::min(run + FarRunPixels, pixelCount);
    std::uint32_t marks = 0;
    for (std::size_t n = static_cast<std::size_t>(run) * PlaneCount; n < static_cast<std::size_t>(end) * PlaneCount;
         ++n) {
      marks |= std::bit_cast<std::uint32_t>(far[n]);
    }
    if (marks == 0) continue;
    for (std::int32_t i = run; i < end; ++i) {
      if (far[3 * i] + far[3 * i + 1] + far[3 * i + 2] == 0.0f) continue;
      rejected[i] = acceptance[i];
      acceptance[i] = 0.0f;
      std::fill_n(values + static_cast<std::size_t>(i) * PlaneCount, PlaneCount, 0.0f);
    }
  }
}

// Judges a levelled gather row whose pixel k sends its w00 share to canvas
// cell (firstColumn + k, row). The cells beyond the canvas have no estimate:
// a pixel left of it is outside its frame, and the last pixel and the last
// canvas row read the worker's row of cells without one.
void RejectSamples(RejectionCanvases* canvases, const WorkerRows* own, const BilinearWeights* weights,
                   std::int32_t firstColumn, std::int32_t row, std::int32_t pixelCount, GatherRow* gather,
                   float* rejected) {
  if (row < 0) {
    // The row above the canvas is outside every frame.
    std::fill_n(rejected, pixelCount, 0.0f);
    return;
  }
  const std::int32_t width = canvases->highest.width;
  const bool nextRowInside = row + 1 < canvases->highest.height;
  std::int32_t first = 0;
  std::int32_t end = pixelCount;
  if (firstColumn < 0) {
    gather->acceptance[0] = 0.0f;
    first = 1;
  }
  const bool lastAtEdge = firstColumn + pixelCount >= width;
  if (lastAtEdge) end = pixelCount - 1;
  const auto rowsAt = [&](std::int32_t x, bool rightInside) {
    EstimateRows rows;
    rows.centres[0] = PixelAt(&canvases->highest, x, row);
    rows.spreads[0] = PixelAt(&canvases->second, x, row);
    rows.centres[1] = rightInside ? rows.centres[0] + PlaneCount : own->noCentres;
    rows.spreads[1] = rightInside ? rows.spreads[0] + PlaneCount : own->noSpreads;
    rows.centres[2] = nextRowInside ? PixelAt(&canvases->highest, x, row + 1) : own->noCentres;
    rows.spreads[2] = nextRowInside ? PixelAt(&canvases->second, x, row + 1) : own->noSpreads;
    rows.centres[3] = nextRowInside && rightInside ? rows.centres[2] + PlaneCount : own->noCentres;
    rows.spreads[3] = nextRowInside && rightInside ? rows.spreads[2] + PlaneCount : own->noSpreads;
    return rows;
  };
  bool anyFar = false;
  if (end > first) {
    const EstimateRows rows = rowsAt(firstColumn + first, true);
    const bool estimated = nextRowInside && CellsEstimated(canvases, row, firstColumn + first, firstColumn + end);
    anyFar = (estimated ? JudgeEstimatedSamples : JudgeSamples)(
        gather->values + static_cast<std::size_t>(first) * PlaneCount, &rows, weights,
        static_cast<std::int64_t>(end - first) * PlaneCount, own->far + static_cast<std::size_t>(first) * PlaneCount);
  }
  if (lastAtEdge && end >= first) {
    const EstimateRows rows = rowsAt(firstColumn + end, false);
    anyFar = JudgeSamples(gather->values + static_cast<std::size_t>(end) * PlaneCount, &rows, weights, PlaneCount,
                          own->far + static_cast<std::size_t>(end) * PlaneCount) ||
             anyFar;
  }
  if (!anyFar) {
    std::fill_n(rejected, pixelCount, 0.0f);
    return;
  }
  std::fill_n(own->far, static_cast<std::size_t>(first) * PlaneCount, 0.0f);
  LeaveOutFarPixels(own->far, pixelCount, gather->values, gather->acceptance, rejected);
}

// A frame's shares of a row of cells where its luminance is not among the N
// highest or lowest there; the others' weight into rejectedCells, and the
// cells counted in judgement.
void AddUnlessExtreme(const float* shares, const float* weightShares, std::int32_t cellCount,
                      std::int32_t extremeCount, const float* extremeCells, float frameWeight, float* stackCells,
                      float* weightCells, float* rejectedCells, FrameJudgement* judgement) {
  for (std::int32_t k = 0; k < cellCount; ++k) {
    const float weight = weightShares[k];
    if (!(weight > 0.0f)) continue;
    const float* share = shares + static_cast<std::size_t>(k) * PlaneCount;
    const float luminance = FrameLuminance(share, weight);
    const float* extremes = extremeCells + static_cast<std::size_t>(k) * 2 * extremeCount;
    if (luminance >= extremes[extremeCount - 1] || luminance <= extremes[2 * extremeCount - 1]) {
      rejectedCells[k] = rejectedCells[k] + weight * frameWeight;
      ++judgement->left;
      continue;
    }
    ++judgement->kept;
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
                  sweep, worker, f, rows, firstRow, endRow, segment, previous, current, own, false,
                  [&](GatherRow* above, GatherRow* here, std::int32_t y, const FrameReach& reach) {
                    const std::size_t cell = PixelIndex(width, reach.firstCell, y);
                    float* stackCells = PixelAt(sweep->light.stack, reach.firstCell, y);
                    float* weightCells = sweep->light.weights->samples.get() + cell;
                    if (canvases->method == RejectionMethod::MinMax) {
                      FrameShares(above->values, here->values, &frame->weights,
                                  static_cast<std::int64_t>(reach.cellCount) * PlaneCount, own->shares);
                      FrameCellShares(above->acceptance, here->acceptance, &frame->weights, reach.cellCount,
                                      own->weightShares);
                      AddUnlessExtreme(own->shares, own->weightShares, reach.cellCount, canvases->extremeCount,
                                       canvases->extremes.get() + cell * 2 * canvases->extremeCount, frameWeight,
                                       stackCells, weightCells, canvases->rejected.samples.get() + cell,
                                       JudgementOf(canvases, worker, f));
                      return;
                    }
                    if (samples) {
                      // The row above was judged as the current row of the
                      // canvas row before, except the first of the walk.
                      const std::int32_t firstColumn = frame->firstColumn + reach.firstPixel;
                      if (y == reach.reachedFirst) {
                        RejectSamples(canvases, own, &frame->weights, firstColumn, y - 1, reach.cellCount + 1,
                                      above, own->rejected[0]);
                      }
                      RejectSamples(canvases, own, &frame->weights, firstColumn, y, reach.cellCount + 1, here,
                                    own->rejected[1]);
                      // Each image row is judged here once, as the row at canvas row y.
                      CountJudgedPixels(here->acceptance, own->rejected[1], reach.cellCount,
                                        JudgementOf(canvases, worker, f));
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

// ---- Turned frames ----

// A turned frame's pixels each send their four shares through their own
// weights: its shares of a cell are summed in its own cells over the tile
// before they join the first sweep's sums (and, for minmax, the second's)
// as one frame's, and each of its samples is judged against the estimate
// read at its own position through its own weights.

void ClearFrameCells(RejectionCanvases* canvases, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t width = canvases->frameWeights.width;
  std::fill(PixelAt(&canvases->frameShares, 0, firstRow), PixelAt(&canvases->frameShares, 0, endRow), 0.0f);
  for (WeightPlane* plane : {&canvases->frameWeights, &canvases->frameSquares}) {
    std::fill(plane->samples.get() + PixelIndex(width, 0, firstRow), plane->samples.get() + PixelIndex(width, 0, endRow),
              0.0f);
  }
}

// A pixel's shares into the frame's own cells of the tile, with its squared luminance's.
void AddToFrameCells(RejectionCanvases* canvases, const TurnedPixel& pixel, std::int32_t firstRow,
                     std::int32_t endRow) {
  const std::int32_t width = canvases->frameWeights.width;
  AddTurnedPixel(canvases->frameShares.samples.get(), canvases->frameWeights.samples.get(), width, pixel, firstRow,
                 endRow);
  const float luminance = pixel.values[0] + pixel.values[1] + pixel.values[2];
  AddTurnedShares(canvases->frameSquares.samples.get(), width, pixel, luminance * luminance, firstRow, endRow);
}

// Frame f's pixels that reach the tile into its own cells.
void GatherFrameCells(RejectionSweep* sweep, std::int32_t worker, std::int32_t f, std::int32_t firstRow,
                      std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  ClearFrameCells(canvases, firstRow, endRow);
  const SampleLevels& levels = sweep->levels[f].planes;
  WalkTurnedPixels(&sweep->light, worker, f, LevelsChangeNothing(levels) ? nullptr : &levels, firstRow, endRow,
                   [&](const TurnedPixel& pixel) { AddToFrameCells(canvases, pixel, firstRow, endRow); });
}

void EstimateTurnedTile(RejectionSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const std::int32_t width = sweep->light.stack->width;
  for (std::int32_t f = 0; f < sweep->light.reading.frameCount; ++f) {
    GatherFrameCells(sweep, worker, f, firstRow, endRow);
    for (std::int32_t y = firstRow; y < endRow; ++y) {
      const std::size_t cell = PixelIndex(width, 0, y);
      const float* shares = PixelAt(&canvases->frameShares, 0, y);
      const float* weightShares = canvases->frameWeights.samples.get() + cell;
      float* weightCells = sweep->light.weights->samples.get() + cell;
      if (canvases->method == RejectionMethod::MinMax) {
        KeepExtremes(shares, weightShares, width, canvases->extremeCount, weightCells,
                     canvases->extremes.get() + cell * 2 * canvases->extremeCount);
        continue;
      }
      AddShares(shares, static_cast<std::int64_t>(width) * PlaneCount, PixelAt(sweep->light.stack, 0, y));
      const BrightestCells cells = BrightestCellsAt(canvases, 0, y);
      KeepBrightestOfCells(shares, weightShares, canvases->frameSquares.samples.get() + cell, width, weightCells,
                           cells.first[0], cells.first[1], cells.first[2], cells.second[0], cells.second[1],
                           cells.second[2], cells.squareSums, cells.firstSquares, cells.secondSquares,
                           cells.firstWeights, cells.secondWeights);
    }
  }
}

// Whether a turned pixel's sample lies more than kappa spreads from the
// estimate read through its four weights in any plane, as JudgeSamples
// judges an unturned one; cells beyond the canvas have no estimate.
bool TurnedPixelIsFar(RejectionCanvases* canvases, const TurnedPixel& pixel) {
  const std::int32_t width = canvases->highest.width;
  const std::int32_t height = canvases->highest.height;
  const BilinearWeights& w = pixel.weights;
  const struct {
    std::int64_t x;
    std::int64_t y;
    float weight;
  } cells[4] = {{pixel.cellX, pixel.cellY, w.w00},
                {pixel.cellX + 1, pixel.cellY, w.w10},
                {pixel.cellX, pixel.cellY + 1, w.w01},
                {pixel.cellX + 1, pixel.cellY + 1, w.w11}};
  for (int p = 0; p < PlaneCount; ++p) {
    float v[4];
    float centres[4];
    float spreads[4];
    for (int c = 0; c < 4; ++c) {
      const bool inside = cells[c].x >= 0 && cells[c].y >= 0 && cells[c].x < width && cells[c].y < height;
      const std::int32_t x = inside ? static_cast<std::int32_t>(cells[c].x) : 0;
      const std::int32_t y = inside ? static_cast<std::int32_t>(cells[c].y) : 0;
      centres[c] = inside ? PixelAt(&canvases->highest, x, y)[p] : 0.0f;
      spreads[c] = inside ? PixelAt(&canvases->second, x, y)[p] : NoSpread;
      v[c] = spreads[c] >= 0.0f ? cells[c].weight : 0.0f;
    }
    const float known = v[0] + v[1] + v[2] + v[3];
    const float centre = v[0] * centres[0] + v[1] * centres[1] + v[2] * centres[2] + v[3] * centres[3];
    const float spread = v[0] * spreads[0] + v[1] * spreads[1] + v[2] * spreads[2] + v[3] * spreads[3];
    const float distance = pixel.values[p] * known - centre;
    if (distance * distance > spread * known) return true;
  }
  return false;
}

void RejectingTurnedTile(RejectionSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  RejectionCanvases* canvases = sweep->canvases;
  const std::int32_t width = sweep->light.stack->width;
  float* stackSamples = sweep->light.stack->samples.get();
  float* weightSamples = sweep->light.weights->samples.get();
  const bool judged = canvases->method == RejectionMethod::Sigma || canvases->method == RejectionMethod::Winsorized;
  for (std::int32_t f = 0; f < sweep->light.reading.frameCount; ++f) {
    const float frameWeight = sweep->levels[f].weight;
    if (canvases->method == RejectionMethod::MinMax) {
      GatherFrameCells(sweep, worker, f, firstRow, endRow);
      for (std::int32_t y = firstRow; y < endRow; ++y) {
        const std::size_t cell = PixelIndex(width, 0, y);
        AddUnlessExtreme(PixelAt(&canvases->frameShares, 0, y), canvases->frameWeights.samples.get() + cell, width,
                         canvases->extremeCount, canvases->extremes.get() + cell * 2 * canvases->extremeCount,
                         frameWeight, PixelAt(sweep->light.stack, 0, y), weightSamples + cell,
                         canvases->rejected.samples.get() + cell, JudgementOf(canvases, worker, f));
      }
      continue;
    }
    const SampleLevels& levels = sweep->levels[f].planes;
    WalkTurnedPixels(&sweep->light, worker, f, LevelsChangeNothing(levels) ? nullptr : &levels, firstRow, endRow,
                     [&](const TurnedPixel& pixel) {
                       TurnedPixel weighted = pixel;
                       weighted.weights = WeightedShares(pixel.weights, frameWeight);
                       const bool far = judged && TurnedPixelIsFar(canvases, pixel);
                       // A pixel walked by two tiles counts in the one that holds its first row of cells.
                       const std::int64_t countedRow = std::max<std::int64_t>(pixel.cellY, 0);
                       if (judged && countedRow >= firstRow && countedRow < endRow) {
                         FrameJudgement* judgement = JudgementOf(canvases, worker, f);
                         ++(far ? judgement->left : judgement->kept);
                       }
                       if (!far) {
                         AddTurnedPixel(stackSamples, weightSamples, width, weighted, firstRow, endRow);
                         return;
                       }
                       if (sweep->rejectedWeights) {
                         AddTurnedShares(canvases->rejected.samples.get(), width, weighted, 1.0f, firstRow, endRow);
                       }
                     });
  }
}

// ---- The batches ----

using RejectionTile = void (*)(RejectionSweep*, std::int32_t, std::int32_t, std::int32_t);

// The frames a sweep at a time: runs of unturned (and half-turned) frames
// through tile, of turned ones through turnedTile, in list order, so that
// every cell takes the frames in that order.
// The frames' judgements, with judgements, are the threads' counts summed.
Failure SweepBatches(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                     const LightCalibration& calibration, bool rejectedWeights, SweepScratch* scratch,
                     RejectionCanvases* canvases, FloatImage* stack, WeightPlane* weights, RejectionTile tile,
                     RejectionTile turnedTile, FrameJudgement* judgements) {
  for (std::int32_t done = 0; done < frameCount;) {
    const bool turned = frames[done].turned;
    std::int32_t count = 1;
    while (count < MostFramesPerSweep && done + count < frameCount && frames[done + count].turned == turned) ++count;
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
    std::fill(canvases->workerJudgements.begin(), canvases->workerJudgements.end(), FrameJudgement{});
    ForEachRowTile(stack->height, turned ? TurnedTileRows : SweepTileRows, scratch->threadCount, &sweep,
                   turned ? turnedTile : tile);
    const Failure failure = FailedReading(&sweep.light.reading);
    if (Failed(failure)) return failure;
    for (std::int32_t f = 0; judgements != nullptr && f < count; ++f) {
      for (std::int32_t worker = 0; worker < scratch->threadCount; ++worker) {
        const FrameJudgement* counted = JudgementOf(canvases, worker, f);
        judgements[done + f].kept += counted->kept;
        judgements[done + f].left += counted->left;
      }
    }
    done += count;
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
  // The frames of the batch are shared among the threads, each in a room of its own.
  const std::int32_t threads = std::clamp(frameCount, 1, scratch->threadCount);
  std::vector<BackgroundRoom> rooms(static_cast<std::size_t>(threads));
  for (BackgroundRoom& room : rooms) {
    if (!SizeBackgroundRoom(frames, frameCount, &room)) return FailureOf(FileError::OutOfMemory, "");
  }
  std::vector<FrameBackground> measured(static_cast<std::size_t>(frameCount));
  std::vector<std::uint8_t> read(static_cast<std::size_t>(frameCount), 0);
  ForEachPart(frameCount, threads, [&](std::int32_t worker, std::int64_t f) {
    read[static_cast<std::size_t>(f)] = MeasureFrameBackground(&sweep, worker, &frames[f],
                                                               &rooms[static_cast<std::size_t>(worker)],
                                                               &measured[static_cast<std::size_t>(f)]);
  });
  for (std::int32_t f = 0; f < frameCount; ++f) {
    if (read[static_cast<std::size_t>(f)] == 0) return FailureOf(FileError::Truncated, frames[f].image.name.c_str());
    backgrounds->push_back(measured[static_cast<std::size_t>(f)]);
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
        frame->planes.scale[p] = reference.noise[p] / background.noise[p];
      }
      if (normalisation != Normalisation::None) {
        frame->planes.offset[p] = reference.level[p] - background.level[p] * frame->planes.scale[p];
      }
      const float noise = background.noise[p] * frame->planes.scale[p];
      variance += noise * noise;
    }
    if (noiseWeights && usable(variance) && usable(referenceVariance)) frame->weight = referenceVariance / variance;
  }
}

bool AllocateRejectionCanvases(std::int32_t width, std::int32_t height, RejectionMethod method,
                               std::int32_t extremeCount, std::int32_t threadCount, bool turnedFrames,
                               RejectionCanvases* canvases) {
  canvases->method = method;
  canvases->extremeCount = extremeCount;
  const std::int32_t workers = std::max(threadCount, 1);
  canvases->workerRows.assign(WorkerFloats * static_cast<std::size_t>(workers), 0.0f);
  canvases->workerJudgements.assign(static_cast<std::size_t>(workers) * MostFramesPerSweep, FrameJudgement{});
  for (std::int32_t worker = 0; worker < workers; ++worker) {
    const WorkerRows rows = RowsOfWorker(canvases, worker);
    std::fill_n(rows.noSpreads, ValueFloats, NoSpread);
  }
  if (method == RejectionMethod::None) return true;
  if (!AllocateWeightPlane(width, height, &canvases->rejected)) return false;
  if (turnedFrames && !(AllocateImage(width, height, &canvases->frameShares) &&
                        AllocateWeightPlane(width, height, &canvases->frameWeights) &&
                        AllocateWeightPlane(width, height, &canvases->frameSquares))) {
    return false;
  }
  if (method == RejectionMethod::MinMax) {
    return AllocateSamples(width, height, 2 * extremeCount, &canvases->extremes);
  }
  canvases->estimatedRuns.assign(static_cast<std::size_t>(height), EstimatedRun{});
  return AllocateImage(width, height, &canvases->highest) && AllocateImage(width, height, &canvases->second) &&
         AllocateSamples(width, height, LuminanceRows, &canvases->luminances);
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
                      EstimateTile, EstimateTurnedTile, nullptr);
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
                           WeightPlane* weights, FrameJudgement* judgements) {
  return SweepBatches(frames, frameCount, levels, calibration, rejectedWeights, scratch, canvases, stack,
                      weights, RejectingTile, RejectingTurnedTile, judgements);
}
