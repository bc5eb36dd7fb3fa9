#include "band_decisions.h"

#include "pixel_arithmetic.h"
#include "frame_rows.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Pixels decided together: each step of the sorting network runs on a lane
// of this many consecutive pixels of one plane.
constexpr std::int32_t Lanes = 8;

// Floats of a thread's room per frame: the frame's values at a lane of
// pixels, per plane, a plane's values as the network sorts them, and one column.
constexpr std::int64_t ValueFloatsPerFrame = (PlaneCount + 1) * Lanes + 1;

struct DecisionSweep {
  const EstimatorSettings* settings = nullptr;
  const FrameLevels* levels = nullptr;
  const BandValues* values = nullptr;
  const std::vector<Comparator>* network = nullptr;
  DecisionRoom* room = nullptr;
  FloatImage* stack = nullptr;
  RejectionCanvases* canvases = nullptr;
};

// A thread's room for a lane of pixels.
struct LaneRoom {
  float* frameValues[PlaneCount] = {nullptr, nullptr, nullptr};  // frame f, lane i at f x Lanes + i
  float* sorted = nullptr;                                        // the same for one plane, sorted
  float* column = nullptr;                                        // one lane's sorted values
  FrameJudgement* counts = nullptr;
};

// One step of the network on every lane: the lower value to the lower
// place (the two places are never one).
inline void OrderLanes(float* __restrict low, float* __restrict high) {
  for (std::int32_t i = 0; i < Lanes; ++i) {
    const float a = low[i];
    const float b = high[i];
    const bool swapped = b < a;
    low[i] = Pick(swapped, b, a);
    high[i] = Pick(swapped, a, b);
  }
}

SWEEP_KERNEL void SortLanes(const Comparator* network, std::size_t steps, float* sorted) {
  for (std::size_t k = 0; k < steps; ++k) {
    OrderLanes(sorted + static_cast<std::size_t>(network[k].low) * Lanes,
               sorted + static_cast<std::size_t>(network[k].high) * Lanes);
  }
}

// Pixels first to first + laneCount - 1 of canvas row y, columns k to k +
// laneCount - 1 of their block (block: its first float, frame after frame):
// each frame's values (sums over weight; +inf where the frame has none or
// its value is not finite, so that those sort last), each plane's sorted by
// the network and judged lane by lane, then the kept frames summed in list
// order.
void DecideLane(DecisionSweep* sweep, const LaneRoom& room, const float* block, std::int32_t first, std::int32_t y,
                std::size_t k, std::int32_t laneCount) {
  constexpr float Infinity = std::numeric_limits<float>::infinity();
  const BandValues* values = sweep->values;
  const std::int64_t frameCount = values->frameCount;
  const std::size_t blockCells = static_cast<std::size_t>(values->blockCells);
  const std::size_t perFrame = blockCells * (PlaneCount + 1);
  std::int32_t counted[PlaneCount][Lanes] = {};
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* frame = block + static_cast<std::size_t>(f) * perFrame;
    const CanvasArea& reached = values->reached[static_cast<std::size_t>(f)];
    const bool row = y >= reached.firstRow && y < reached.endRow;
    for (std::int32_t i = 0; i < Lanes; ++i) {
      const std::int32_t x = first + i;
      const bool inside = i < laneCount && row && x >= reached.firstColumn && x < reached.endColumn;
      const float weight = inside ? frame[blockCells * PlaneCount + k + static_cast<std::size_t>(i)] : 0.0f;
      for (int p = 0; p < PlaneCount; ++p) {
        float value = Infinity;
        if (weight > 0.0f) value = frame[(k + static_cast<std::size_t>(i)) * PlaneCount + static_cast<std::size_t>(p)] / weight;
        // A frame whose sums are not finite has no value here and is left out.
        if (!std::isfinite(value)) value = Infinity;
        counted[p][i] += value != Infinity ? 1 : 0;
        room.frameValues[p][static_cast<std::size_t>(f) * Lanes + static_cast<std::size_t>(i)] = value;
      }
    }
  }
  float low[PlaneCount][Lanes];
  float high[PlaneCount][Lanes];
  const std::size_t laneFloats = static_cast<std::size_t>(frameCount) * Lanes;
  for (int p = 0; p < PlaneCount; ++p) {
    std::copy(room.frameValues[p], room.frameValues[p] + laneFloats, room.sorted);
    SortLanes(sweep->network->data(), sweep->network->size(), room.sorted);
    for (std::int32_t i = 0; i < laneCount; ++i) {
      const std::int32_t count = counted[p][i];
      for (std::int32_t n = 0; n < count; ++n) room.column[n] = room.sorted[static_cast<std::size_t>(n) * Lanes + static_cast<std::size_t>(i)];
      const KeptRange kept = KeptValues(*sweep->settings, room.column, count);
      low[p][i] = kept.end > kept.first ? room.column[kept.first] : 0.0f;
      high[p][i] = kept.end > kept.first ? room.column[kept.end - 1] : -1.0f;
    }
  }
  for (std::int32_t i = 0; i < laneCount; ++i) {
    const std::int32_t x = first + i;
    float keptSums[PlaneCount] = {0.0f, 0.0f, 0.0f};
    float keptWeights[PlaneCount] = {0.0f, 0.0f, 0.0f};
    float leftWeights[PlaneCount] = {0.0f, 0.0f, 0.0f};
    for (std::int64_t f = 0; f < frameCount; ++f) {
      const float* frame = block + static_cast<std::size_t>(f) * perFrame;
      const CanvasArea& reached = values->reached[static_cast<std::size_t>(f)];
      if (y < reached.firstRow || y >= reached.endRow || x < reached.firstColumn || x >= reached.endColumn) continue;
      const std::size_t cell = k + static_cast<std::size_t>(i);
      const float weight = frame[blockCells * PlaneCount + cell];
      if (!(weight > 0.0f)) continue;
      const float frameWeight = sweep->levels[f].weight;
      const float weighted = frameWeight * weight;
      FrameJudgement* count = room.counts + f;
      for (int p = 0; p < PlaneCount; ++p) {
        const float value = room.frameValues[p][static_cast<std::size_t>(f) * Lanes + static_cast<std::size_t>(i)];
        if (value >= low[p][i] && value <= high[p][i]) {
          keptSums[p] = keptSums[p] + frameWeight * frame[cell * PlaneCount + static_cast<std::size_t>(p)];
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
}

void DecideTile(DecisionSweep* sweep, std::int32_t worker, std::int32_t tileFirst, std::int32_t tileEnd) {
  const BandValues* values = sweep->values;
  const CanvasArea& area = values->area;
  DecisionRoom* room = sweep->room;
  const std::size_t frames = static_cast<std::size_t>(room->frameCount);
  float* start = room->values.data() + static_cast<std::size_t>(worker) * ValueFloatsPerFrame * frames;
  LaneRoom own;
  for (int p = 0; p < PlaneCount; ++p) own.frameValues[p] = start + static_cast<std::size_t>(p) * Lanes * frames;
  own.sorted = start + PlaneCount * Lanes * frames;
  own.column = own.sorted + Lanes * frames;
  own.counts = room->judgements.data() + static_cast<std::size_t>(worker) * frames;
  for (std::int32_t y = tileFirst + area.firstRow; y < tileEnd + area.firstRow; ++y) {
    for (std::int32_t first = area.firstColumn; first < area.endColumn; first += values->blockCells) {
      const float* block = values->cells.get() + BlockStart(values, first, y, 0);
      const std::int32_t end = std::min(first + values->blockCells, area.endColumn);
      for (std::int32_t x = first; x < end; x += Lanes) {
        DecideLane(sweep, own, block, x, y, static_cast<std::size_t>(x - first), std::min(Lanes, end - x));
      }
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

// Batcher's odd-even merge sort on the next power of two, without the steps
// that touch a place at or beyond count: those places would hold +inf, which
// no step moves.
void SortingNetwork(std::int64_t count, std::vector<Comparator>* network) {
  network->clear();
  std::int64_t size = 1;
  while (size < count) size *= 2;
  for (std::int64_t p = 1; p < size; p *= 2) {
    for (std::int64_t k = p; k >= 1; k /= 2) {
      for (std::int64_t j = k % p; j + k < size; j += 2 * k) {
        for (std::int64_t i = 0; i < k && i + j + k < size; ++i) {
          const std::int64_t low = i + j;
          const std::int64_t high = i + j + k;
          if (low / (2 * p) != high / (2 * p) || high >= count) continue;
          network->push_back(Comparator{static_cast<std::int32_t>(low), static_cast<std::int32_t>(high)});
        }
      }
    }
  }
}

std::int64_t DecisionRoomBytes(std::int64_t frameCount, std::int32_t threadCount) {
  ByteTally tally;
  AddBytes(&tally, frameCount * threadCount, ValueFloatsPerFrame * static_cast<std::int64_t>(sizeof(float)) +
                                                 static_cast<std::int64_t>(sizeof(FrameJudgement)));
  return tally.overflowed ? -1 : tally.bytes;
}

void AllocateDecisionRoom(std::int64_t frameCount, std::int32_t threadCount, DecisionRoom* room) {
  room->frameCount = frameCount;
  room->threadCount = threadCount;
  SortingNetwork(frameCount, &room->network);
  room->values.assign(static_cast<std::size_t>(frameCount * threadCount * ValueFloatsPerFrame), 0.0f);
  room->judgements.assign(static_cast<std::size_t>(frameCount * threadCount), FrameJudgement{});
}

void DecideBand(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases,
                std::vector<FrameJudgement>* judgements) {
  DecisionSweep sweep;
  sweep.network = &room->network;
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
