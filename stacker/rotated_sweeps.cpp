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
  float* stackSamples = sweep->stack->samples.get();
  float* weightSamples = sweep->weights->samples.get();
  const std::int32_t width = sweep->stack->width;
  for (std::int32_t f = 0; f < sweep->reading.frameCount; ++f) {
    WalkTurnedPixels(sweep, worker, f, nullptr, firstRow, endRow, [&](const TurnedPixel& pixel) {
      AddTurnedPixel(stackSamples, weightSamples, width, pixel, firstRow, endRow);
    });
  }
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
