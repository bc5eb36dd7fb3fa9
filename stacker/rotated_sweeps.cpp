#include "rotated_sweeps.h"

#include "gather_rows.h"
#include "pixel_arithmetic.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>

namespace {

// Canvas rows a thread takes at a time: a turned frame's rows that reach a
// tile span the tile and the frame's width times the angle's sine, so
// taller tiles read fewer rows twice (a quarter turn of 8 frames of
// 3008 x 2000 on two cores: 4.7 s at 32 rows, 2.2 s at 128).
constexpr std::int32_t TurnedTileRows = 128;
constexpr std::int32_t RowsReadAtOnce = SweepTileRows + 1;

// The columns of image row y whose pixels can land on canvas rows from
// firstRow - 1 (whose shares reach firstRow) to endRow - 1; a few more at
// either end, since each pixel is tested again. False when there is none.
bool ColumnsReaching(const PlacedFrame* frame, std::int32_t y, std::int32_t firstRow, std::int32_t endRow,
                     std::int32_t* first, std::int32_t* end) {
  const FrameTurn& turn = frame->turn;
  const std::int32_t width = frame->image.layout.width;
  const double low = firstRow - 1.0 - frame->sensorRow;
  const double high = static_cast<double>(endRow) - frame->sensorRow;
  // Row y lands at base + sine (x - centreX).
  const double base = turn.cosine * (y - turn.centreY) + turn.centreY + turn.dy;
  if (std::abs(turn.sine) < 1e-9) {
    if (base < low - 1.0 || base > high + 1.0) return false;
    *first = 0;
    *end = width;
    return true;
  }
  double a = (low - base) / turn.sine + turn.centreX;
  double b = (high - base) / turn.sine + turn.centreX;
  if (a > b) std::swap(a, b);
  a = std::max(a - 2.0, 0.0);
  b = std::min(b + 2.0, static_cast<double>(width) - 1.0);
  if (!(a <= b)) return false;
  *first = static_cast<std::int32_t>(std::floor(a));
  *end = static_cast<std::int32_t>(std::floor(b)) + 1;
  return true;
}

// One share of a pixel's value onto canvas cell (x, y), when that cell lies
// in the tile and on the canvas.
inline void AddShare(LightSweep* sweep, std::int64_t x, std::int64_t y, std::int32_t firstRow, std::int32_t endRow,
                     const float* value, float weight) {
  if (y < firstRow || y >= endRow || x < 0 || x >= sweep->stack->width) return;
  const std::int32_t column = static_cast<std::int32_t>(x);
  const std::int32_t row = static_cast<std::int32_t>(y);
  float* cell = PixelAt(sweep->stack, column, row);
  // Where the share and the cell are both NaN, the share's is kept, chosen
  // here so that the bits do not depend on the order the compiler adds in.
  for (int p = 0; p < PlaneCount; ++p) {
    const float share = value[p] * weight;
    cell[p] = share != share ? share : cell[p] + share;
  }
  float* summed = sweep->weights->samples.get() + PixelIndex(sweep->stack->width, column, row);
  *summed = *summed + weight;
}

// Pixels first to end - 1 of one image row: calibrated a segment at a time,
// and each accepted pixel's four shares added in the table's order.
void AddRowPixels(LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame, const std::uint8_t* storedRow,
                  std::int32_t y, std::int32_t first, std::int32_t end, std::int32_t firstRow, std::int32_t endRow) {
  float* values = WorkerGatherFloats(sweep->scratch, worker);
  const std::int32_t sensorY = frame->sensorRow + y;
  for (std::int32_t segment = first; segment < end; segment += SweepSegmentColumns) {
    const std::int32_t count = std::min(end - segment, SweepSegmentColumns);
    CalibrateRow(*sweep->calibration, frame->image.layout, storedRow, frame->sensorColumn, sensorY, segment, count,
                 values);
    const std::uint8_t* accepted = AcceptedAt(*sweep->calibration, frame->sensorColumn + segment, sensorY);
    for (std::int32_t k = 0; k < count; ++k) {
      if (accepted[k] == 0) continue;
      double x = 0;
      double yOnCanvas = 0;
      TurnedPosition(frame->turn, segment + k, y, &x, &yOnCanvas);
      x += frame->sensorColumn;
      yOnCanvas += frame->sensorRow;
      const double wholeX = std::floor(x);
      const double wholeY = std::floor(yOnCanvas);
      if (wholeY + 1 < firstRow || wholeY >= endRow) continue;
      BilinearWeights weights;
      BilinearWeightsFromFractions(static_cast<float>(x - wholeX), static_cast<float>(yOnCanvas - wholeY), &weights);
      const std::int64_t cellX = static_cast<std::int64_t>(wholeX);
      const std::int64_t cellY = static_cast<std::int64_t>(wholeY);
      const float* value = values + static_cast<std::size_t>(k) * PlaneCount;
      AddShare(sweep, cellX + 1, cellY + 1, firstRow, endRow, value, weights.w11);
      AddShare(sweep, cellX, cellY + 1, firstRow, endRow, value, weights.w01);
      AddShare(sweep, cellX + 1, cellY, firstRow, endRow, value, weights.w10);
      AddShare(sweep, cellX, cellY, firstRow, endRow, value, weights.w00);
    }
  }
}

// Frame f's pixels that reach the tile, its rows read a few at a time in order.
void AddTurnedFrameToTile(LightSweep* sweep, std::int32_t worker, std::int32_t f, std::int32_t firstRow,
                          std::int32_t endRow) {
  const PlacedFrame* frame = &sweep->reading.frames[f];
  const std::int32_t height = frame->image.layout.height;
  std::int32_t first = 0;
  std::int32_t end = 0;
  for (std::int32_t y = 0; y < height;) {
    if (!ColumnsReaching(frame, y, firstRow, endRow, &first, &end)) {
      ++y;
      continue;
    }
    const std::int32_t rowCount = std::min(RowsReadAtOnce, height - y);
    const std::uint8_t* stored = ReadFrameRowsOfWorker(&sweep->reading, sweep->scratch, worker, f, y, rowCount);
    if (stored == nullptr) return;
    for (std::int32_t row = y; row < y + rowCount; ++row) {
      if (!ColumnsReaching(frame, row, firstRow, endRow, &first, &end)) continue;
      AddRowPixels(sweep, worker, frame, StoredRowOf(frame->image.layout, y, rowCount, stored, row), row, first, end,
                   firstRow, endRow);
    }
    y += rowCount;
  }
}

void SweepTurnedTile(LightSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  for (std::int32_t f = 0; f < sweep->reading.frameCount; ++f) AddTurnedFrameToTile(sweep, worker, f, firstRow, endRow);
}

Failure AddTurnedFrames(const PlacedFrame* frames, std::int32_t frameCount, const LightCalibration& calibration,
                        SweepScratch* scratch, FloatImage* stack, WeightPlane* weights) {
  return SweepLightFrames(frames, frameCount, calibration, scratch, stack, weights, TurnedTileRows, SweepTurnedTile);
}

}  // namespace

Failure AddTurnedLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const LightCalibration& calibration,
                             SweepScratch* scratch, FloatImage* stack, WeightPlane* weights) {
  // Runs of turned and unturned frames, one after the other, keep the frame order in every cell.
  for (std::int32_t start = 0; start < frameCount;) {
    std::int32_t end = start + 1;
    while (end < frameCount && frames[end].turned == frames[start].turned) ++end;
    const Failure failure = frames[start].turned
                                ? AddTurnedFrames(frames + start, end - start, calibration, scratch, stack, weights)
                                : AddLightFrames(frames + start, end - start, calibration, scratch, stack, weights);
    if (Failed(failure)) return failure;
    start = end;
  }
  return Failure{};
}
