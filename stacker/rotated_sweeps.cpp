#include "rotated_sweeps.h"

#include "gather_rows.h"
#include "pixel_arithmetic.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>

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

namespace {

void SweepTurnedTile(LightSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  const CanvasArea tile{0, firstRow, sweep->stack->width, endRow};
  float* stackSamples = PixelAt(sweep->stack, 0, firstRow);
  float* weightSamples = sweep->weights->samples.get() + PixelIndex(sweep->stack->width, 0, firstRow);
  for (std::int32_t f = 0; f < sweep->reading.frameCount; ++f) {
    const float frameWeight = sweep->levels == nullptr ? 1.0f : sweep->levels[f].weight;
    WalkTurnedPixels(sweep, worker, f, SweepLevelsOf(sweep, f), firstRow, endRow, [&](const TurnedPixel& pixel) {
      TurnedPixel weighted = pixel;
      weighted.weights = WeightedShares(pixel.weights, frameWeight);
      AddTurnedPixel(tile, weighted, [&](std::int32_t, std::int32_t, std::size_t cell, float** samples, float** weight) {
        *samples = stackSamples + cell * PlaneCount;
        *weight = weightSamples + cell;
      });
    });
  }
}

}  // namespace

Failure AddTurnedLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                             const LightCalibration& calibration, SweepScratch* scratch, FloatImage* stack,
                             WeightPlane* weights) {
  return ForEachTurnRun(frames, frameCount, [&](std::int32_t start, std::int32_t end, bool turned) {
    const FrameLevels* runLevels = levels == nullptr ? nullptr : levels + start;
    if (!turned) return AddLightFrames(frames + start, end - start, runLevels, calibration, scratch, stack, weights);
    return SweepLightFrames(frames + start, end - start, runLevels, calibration, scratch, stack, weights,
                            TurnedTileRows, SweepTurnedTile);
  });
}
