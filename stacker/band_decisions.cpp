#include "band_decisions.h"

#include "pixel_arithmetic.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>

namespace {

// Values of a frame count and thread: a plane's values gathered, and sorted.
constexpr std::int64_t ValueRowsPerThread = 2 * PlaneCount;

struct DecisionSweep {
  const EstimatorSettings* settings = nullptr;
  const FrameLevels* levels = nullptr;
  const BandValues* values = nullptr;
  DecisionRoom* room = nullptr;
  FloatImage* stack = nullptr;
  RejectionCanvases* canvases = nullptr;
};

inline bool Reaches(const CanvasArea& area, std::int32_t x, std::int32_t y) {
  return x >= area.firstColumn && x < area.endColumn && y >= area.firstRow && y < area.endRow;
}

// One canvas pixel: each plane's finite values gathered in frame order,
// sorted and judged, then the kept frames summed in list order.
void DecidePixel(DecisionSweep* sweep, float* own, FrameJudgement* counts, std::int32_t x, std::int32_t y,
                 std::size_t cell) {
  const BandValues* values = sweep->values;
  const std::int64_t frameCount = values->frameCount;
  float* gathered[PlaneCount];
  std::int32_t counted[PlaneCount] = {0, 0, 0};
  for (int p = 0; p < PlaneCount; ++p) gathered[p] = own + static_cast<std::size_t>(p) * static_cast<std::size_t>(frameCount);
  float* sorted = own + static_cast<std::size_t>(PlaneCount) * static_cast<std::size_t>(frameCount);
  for (std::int64_t f = 0; f < frameCount; ++f) {
    if (!Reaches(values->reached[static_cast<std::size_t>(f)], x, y)) continue;
    const float weight = BandWeights(values, f)[cell];
    if (!(weight > 0.0f)) continue;
    const float* sums = BandSums(values, f) + cell * PlaneCount;
    for (int p = 0; p < PlaneCount; ++p) {
      const float value = sums[p] / weight;
      if (std::isfinite(value)) gathered[p][counted[p]++] = value;
    }
  }
  float low[PlaneCount];
  float high[PlaneCount];
  for (int p = 0; p < PlaneCount; ++p) {
    const std::int32_t count = counted[p];
    std::copy(gathered[p], gathered[p] + count, sorted);
    std::sort(sorted, sorted + count);
    const KeptRange kept = KeptValues(*sweep->settings, sorted, count);
    low[p] = kept.end > kept.first ? sorted[kept.first] : 0.0f;
    high[p] = kept.end > kept.first ? sorted[kept.end - 1] : -1.0f;
  }
  float keptSums[PlaneCount] = {0.0f, 0.0f, 0.0f};
  float keptWeights[PlaneCount] = {0.0f, 0.0f, 0.0f};
  float leftWeights[PlaneCount] = {0.0f, 0.0f, 0.0f};
  for (std::int64_t f = 0; f < frameCount; ++f) {
    if (!Reaches(values->reached[static_cast<std::size_t>(f)], x, y)) continue;
    const float weight = BandWeights(values, f)[cell];
    if (!(weight > 0.0f)) continue;
    const float* sums = BandSums(values, f) + cell * PlaneCount;
    const float frameWeight = sweep->levels[f].weight;
    const float weighted = frameWeight * weight;
    FrameJudgement* count = counts + f;
    for (int p = 0; p < PlaneCount; ++p) {
      const float value = sums[p] / weight;
      if (value >= low[p] && value <= high[p]) {
        keptSums[p] = keptSums[p] + frameWeight * sums[p];
        keptWeights[p] = keptWeights[p] + weighted;
        ++count->kept;
      } else {
        leftWeights[p] = leftWeights[p] + weighted;
        ++count->left;
      }
    }
  }
  float* stackCell = PixelAt(sweep->stack, x, y);
  float* keptCell = PixelAt(&sweep->canvases->keptWeights, x, y);
  float* leftCell = PixelAt(&sweep->canvases->rejectedWeights, x, y);
  for (int p = 0; p < PlaneCount; ++p) {
    stackCell[p] = keptSums[p];
    keptCell[p] = keptWeights[p];
    leftCell[p] = leftWeights[p];
  }
}

void DecideTile(DecisionSweep* sweep, std::int32_t worker, std::int32_t tileFirst, std::int32_t tileEnd) {
  const CanvasArea& area = sweep->values->area;
  DecisionRoom* room = sweep->room;
  float* own = room->values.data() + static_cast<std::size_t>(worker) * ValueRowsPerThread *
                                         static_cast<std::size_t>(room->frameCount);
  FrameJudgement* counts = room->judgements.data() + static_cast<std::size_t>(worker) *
                                                         static_cast<std::size_t>(room->frameCount);
  const std::size_t width = static_cast<std::size_t>(area.endColumn - area.firstColumn);
  for (std::int32_t y = tileFirst + area.firstRow; y < tileEnd + area.firstRow; ++y) {
    for (std::int32_t x = area.firstColumn; x < area.endColumn; ++x) {
      const std::size_t cell = static_cast<std::size_t>(y - area.firstRow) * width +
                               static_cast<std::size_t>(x - area.firstColumn);
      DecidePixel(sweep, own, counts, x, y, cell);
    }
  }
}

struct FinishingSweep {
  const RejectionCanvases* canvases = nullptr;
  FloatImage* stack = nullptr;
};

void FinishTile(FinishingSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  FloatImage* stack = sweep->stack;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = 0; x < stack->width; ++x) {
      float* cell = PixelAt(stack, x, y);
      const float* weights = PixelAt(&sweep->canvases->keptWeights, x, y);
      for (int p = 0; p < PlaneCount; ++p) cell[p] = NormalisedSample(cell[p], weights[p]);
    }
  }
}

// The area's kept sums and weights of every grid row, before the division;
// a cell's weight is its planes' mean.
void SumCheckedRows(SweepChecks* checks, const FloatImage* stack, const FloatImage* keptWeights) {
  for (std::int32_t k = 0; k < checks->gridRows; ++k) {
    const std::int32_t y = checks->area.firstRow + k * checks->rowStep;
    double sum = 0.0;
    double weight = 0.0;
    for (std::int32_t x = checks->area.firstColumn; x < checks->area.endColumn; ++x) {
      const float* cell = PixelAt(stack, x, y);
      const float* weights = PixelAt(keptWeights, x, y);
      for (int p = 0; p < PlaneCount; ++p) {
        sum += static_cast<double>(cell[p]);
        weight += static_cast<double>(weights[p]) / PlaneCount;
      }
    }
    checks->stackSums[static_cast<std::size_t>(k)] = sum;
    checks->weightSums[static_cast<std::size_t>(k)] = weight;
  }
}

}  // namespace

std::int64_t DecisionRoomBytes(std::int64_t frameCount, std::int32_t threadCount) {
  ByteTally tally;
  AddBytes(&tally, frameCount * threadCount, ValueRowsPerThread * static_cast<std::int64_t>(sizeof(float)) +
                                                 static_cast<std::int64_t>(sizeof(FrameJudgement)));
  return tally.overflowed ? -1 : tally.bytes;
}

void AllocateDecisionRoom(std::int64_t frameCount, std::int32_t threadCount, DecisionRoom* room) {
  room->frameCount = frameCount;
  room->threadCount = threadCount;
  room->values.assign(static_cast<std::size_t>(frameCount * threadCount * ValueRowsPerThread), 0.0f);
  room->judgements.assign(static_cast<std::size_t>(frameCount * threadCount), FrameJudgement{});
}

void DecideBand(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases,
                std::vector<FrameJudgement>* judgements) {
  DecisionSweep sweep;
  sweep.settings = &settings;
  sweep.levels = levels;
  sweep.values = &values;
  sweep.room = room;
  sweep.stack = stack;
  sweep.canvases = canvases;
  std::fill(room->judgements.begin(), room->judgements.end(), FrameJudgement{});
  ForEachRowTile(values.area.endRow - values.area.firstRow, SweepTileRows, room->threadCount, &sweep, DecideTile);
  judgements->resize(static_cast<std::size_t>(std::max<std::int64_t>(values.frameCount, 0)));
  for (std::int32_t worker = 0; worker < room->threadCount; ++worker) {
    for (std::int64_t f = 0; f < values.frameCount; ++f) {
      const FrameJudgement& counted =
          room->judgements[static_cast<std::size_t>(worker * values.frameCount + f)];
      (*judgements)[static_cast<std::size_t>(f)].kept += counted.kept;
      (*judgements)[static_cast<std::size_t>(f)].left += counted.left;
    }
  }
}

void FinishRejectionStack(const RejectionCanvases& canvases, SweepScratch* scratch, FloatImage* stack) {
  SumCheckedRows(&scratch->checks, stack, &canvases.keptWeights);
  FinishingSweep sweep;
  sweep.canvases = &canvases;
  sweep.stack = stack;
  ForEachRowTile(stack->height, SweepTileRows, scratch->threadCount, &sweep, FinishTile);
}
