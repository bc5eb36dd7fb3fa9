#include "band_decisions.h"

#include "pixel_arithmetic.h"
#include "frame_rows.h"
#include "row_tiles.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Pixels decided together: each step of the sorting network runs on a lane
// of this many consecutive pixels of one plane.
constexpr std::int32_t Lanes = 8;

// Floats of a thread's room per frame: the frame's values at a lane of
// pixels, per plane, the same as the network sorts them, and one column.
constexpr std::int64_t ValueFloatsPerFrame = 2 * PlaneCount * Lanes + 1;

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
  float* sorted[PlaneCount] = {nullptr, nullptr, nullptr};        // the same, sorted
  float* column = nullptr;                                        // one lane's sorted values
  std::uint32_t* present = nullptr;  // frame f, lane i at f x Lanes + i: 1 where the frame has weight there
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

// One plane's lanes sorted by the network.
SWEEP_KERNEL void SortPlaneLanes(const Comparator* network, std::size_t steps, float* __restrict sorted) {
  for (std::size_t k = 0; k < steps; ++k) {
    OrderLanes(sorted + static_cast<std::size_t>(network[k].low) * Lanes,
               sorted + static_cast<std::size_t>(network[k].high) * Lanes);
  }
}

// The three planes sorted by one walk over the network, whose steps on the
// planes are independent of each other.
SWEEP_KERNEL void SortLanes(const Comparator* network, std::size_t steps, float* __restrict sorted0,
                            float* __restrict sorted1, float* __restrict sorted2) {
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t low = static_cast<std::size_t>(network[k].low) * Lanes;
    const std::size_t high = static_cast<std::size_t>(network[k].high) * Lanes;
    OrderLanes(sorted0 + low, sorted0 + high);
    OrderLanes(sorted1 + low, sorted1 + high);
    OrderLanes(sorted2 + low, sorted2 + high);
  }
}

// Every frame's values at a lane of laneCount pixels, pixel i at canvas
// cell (xs[i], ys[i]), per plane (sums over weight; +inf where the frame has none
// there or its value is not finite, so that those sort last), frame f's at f
// x Lanes; each lane's count of finite values per plane; present 1 where the
// frame reaches the pixel with weight. Frame f's sums start at block + f x
// perFrame, its weights weightsOffset after them.
SWEEP_KERNEL void LaneValuesOfFrames(const float* __restrict block, std::size_t perFrame, std::size_t weightsOffset,
                                     std::int64_t frameCount, const CanvasArea* __restrict reached,
                                     const std::int32_t* __restrict xs, const std::int32_t* __restrict ys,
                                     std::int32_t laneCount,
                                     float* __restrict values0, float* __restrict values1,
                                     float* __restrict values2, std::int32_t* __restrict counts,
                                     std::uint32_t* __restrict present) {
  constexpr float Infinity = std::numeric_limits<float>::infinity();
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* sums = block + static_cast<std::size_t>(f) * perFrame;
    const float* weights = sums + weightsOffset;
    const CanvasArea area = reached[f];
    float planes[PlaneCount][Lanes];
    for (std::int32_t i = 0; i < Lanes; ++i) {
      for (int p = 0; p < PlaneCount; ++p) planes[p][i] = sums[i * PlaneCount + p];
    }
    const std::size_t at = static_cast<std::size_t>(f) * Lanes;
    for (std::int32_t i = 0; i < Lanes; ++i) {
      const std::int32_t x = xs[i];
      const std::int32_t y = ys[i];
      // Bitwise, not short-circuit: no branch keeps the loop off vectors.
      const bool reaches = (y >= area.firstRow) & (y < area.endRow) & (i < laneCount) & (x >= area.firstColumn) &
                           (x < area.endColumn) & (weights[i] > 0.0f);
      present[at + static_cast<std::size_t>(i)] = reaches ? 1u : 0u;
      const float weight = Pick(reaches, weights[i], 1.0f);
      const float value0 = planes[0][i] / weight;
      const float value1 = planes[1][i] / weight;
      const float value2 = planes[2][i] / weight;
      const bool counted0 = reaches & (Unfinite(value0) == 0);
      const bool counted1 = reaches & (Unfinite(value1) == 0);
      const bool counted2 = reaches & (Unfinite(value2) == 0);
      values0[at + static_cast<std::size_t>(i)] = Pick(counted0, value0, Infinity);
      values1[at + static_cast<std::size_t>(i)] = Pick(counted1, value1, Infinity);
      values2[at + static_cast<std::size_t>(i)] = Pick(counted2, value2, Infinity);
      counts[i] += counted0 ? 1 : 0;
      counts[Lanes + i] += counted1 ? 1 : 0;
      counts[2 * Lanes + i] += counted2 ? 1 : 0;
    }
  }
}

// Kappa-sigma clipping's first round on every lane of the three planes at
// once, before any sorting, from the lanes' values in frame order (+inf
// where a frame has none): where no value lies beyond the median by more
// than kappa standard deviations, shrunk by a margin far beyond the float
// sums' rounding, the estimator's own first round (in double) refuses
// nothing either and stops: the pixel is kept whole. It is judged from the
// lowest and highest value, the spread (the deviations summed about the
// lowest value, which the spread does not depend on) and the median's side
// of the two bounds, counted: the lowest value is within kappaLow spreads of
// the median exactly when the median, the value of rank count / 2, is at
// most lowest + kappaLow spreads, that is when more than count / 2 values
// are; the highest likewise. whole[p][i] = 1 where the round refuses
// nothing, with the pixel's lowest and highest values, so that it needs no
// sorting.
SWEEP_KERNEL void SigmaKeepsAllUnsorted(const float* const* __restrict planeValues, std::int64_t frameCount,
                                        const std::int32_t* __restrict counts, float kappaLow, float kappaHigh,
                                        std::uint32_t (*__restrict whole)[Lanes], float (*__restrict lowest)[Lanes],
                                        float (*__restrict highest)[Lanes]) {
  constexpr float Margin = 0.999f;
  // The lanes of each plane as one vector (the compilers' vector extension),
  // the three planes side by side in each walk over the frames, so that
  // their chains of comparisons and sums overlap.
  using LaneFloats = float __attribute__((vector_size(Lanes * sizeof(float))));
  using LaneMasks = std::int32_t __attribute__((vector_size(Lanes * sizeof(float))));
  const LaneFloats infinity = LaneFloats{} + std::numeric_limits<float>::infinity();
  LaneFloats low[PlaneCount] = {infinity, infinity, infinity};
  LaneFloats high[PlaneCount] = {-infinity, -infinity, -infinity};
  for (std::int64_t f = 0; f < frameCount; ++f) {
    for (int p = 0; p < PlaneCount; ++p) {
      LaneFloats row;
      std::memcpy(&row, planeValues[p] + static_cast<std::size_t>(f) * Lanes, sizeof row);
      const LaneMasks lower = row < low[p];
      const LaneMasks higher = (row < infinity) & (row > high[p]);
      low[p] = reinterpret_cast<LaneFloats>((lower & reinterpret_cast<LaneMasks>(row)) |
                                            (~lower & reinterpret_cast<LaneMasks>(low[p])));
      high[p] = reinterpret_cast<LaneFloats>((higher & reinterpret_cast<LaneMasks>(row)) |
                                             (~higher & reinterpret_cast<LaneMasks>(high[p])));
    }
  }
  LaneFloats sums[PlaneCount] = {};
  LaneFloats squareSums[PlaneCount] = {};
  for (std::int64_t f = 0; f < frameCount; ++f) {
    for (int p = 0; p < PlaneCount; ++p) {
      LaneFloats row;
      std::memcpy(&row, planeValues[p] + static_cast<std::size_t>(f) * Lanes, sizeof row);
      const LaneMasks finite = row < infinity;
      const LaneFloats deviation = reinterpret_cast<LaneFloats>(finite & reinterpret_cast<LaneMasks>(row - low[p]));
      sums[p] = sums[p] + deviation;
      squareSums[p] = squareSums[p] + deviation * deviation;
    }
  }
  LaneFloats lowLimit[PlaneCount];
  LaneFloats highLimit[PlaneCount];
  for (int p = 0; p < PlaneCount; ++p) {
    float sum[Lanes];
    float squares[Lanes];
    std::memcpy(sum, &sums[p], sizeof sum);
    std::memcpy(squares, &squareSums[p], sizeof squares);
    std::memcpy(lowest[p], &low[p], sizeof low[p]);
    std::memcpy(highest[p], &high[p], sizeof high[p]);
    float lowBound[Lanes];
    float highBound[Lanes];
    for (std::int32_t i = 0; i < Lanes; ++i) {
      // Lanes of fewer than 3 values are kept whole by the caller; their figures here do not count.
      const float n = static_cast<float>(std::max(counts[p * Lanes + i], 2));
      const float variance = (squares[i] - sum[i] * sum[i] / n) / (n - 1.0f);
      const float spread = std::sqrt(Pick(variance > 0.0f, variance, 0.0f)) * Margin;
      lowBound[i] = lowest[p][i] + kappaLow * spread;
      highBound[i] = highest[p][i] - kappaHigh * spread;
    }
    std::memcpy(&lowLimit[p], lowBound, sizeof lowLimit[p]);
    std::memcpy(&highLimit[p], highBound, sizeof highLimit[p]);
  }
  LaneMasks atMostLow[PlaneCount] = {};
  LaneMasks belowHigh[PlaneCount] = {};
  for (std::int64_t f = 0; f < frameCount; ++f) {
    for (int p = 0; p < PlaneCount; ++p) {
      LaneFloats row;
      std::memcpy(&row, planeValues[p] + static_cast<std::size_t>(f) * Lanes, sizeof row);
      // Comparisons give -1 where true.
      atMostLow[p] = atMostLow[p] - (row <= lowLimit[p]);
      belowHigh[p] = belowHigh[p] - (row < highLimit[p]);
    }
  }
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t i = 0; i < Lanes; ++i) {
      const std::int32_t rank = counts[p * Lanes + i] / 2;
      whole[p][i] = atMostLow[p][i] > rank && belowHigh[p][i] <= rank ? 1u : 0u;
    }
  }
}

// Winsorized sigma clipping's first round on every lane at once, step for
// step and in double as the estimator takes it (WinsorizedClipped: the
// median, the sums of the deviations from it, the spread's clamping steps,
// the bounds), each operation on the 8 lanes as one vector (the compilers'
// vector extension), a lane left as it is by a choice where the estimator
// would not touch it: whole[i] = 1 where the round refuses nothing, so that
// the estimator would stop there and keep the lane whole. Lanes of fewer
// than 3 values are kept whole by the caller; their figures here do not count.
// Half a lane of pixels: 4 doubles, one vector of the processor's.
constexpr std::int32_t HalfLanes = Lanes / 2;

SWEEP_KERNEL void WinsorizedKeepsHalf(const float* __restrict sorted, const std::int32_t* __restrict counts,
                                      float kappaLow, float kappaHigh, std::uint32_t* __restrict whole) {
  using LaneFloats = float __attribute__((vector_size(HalfLanes * sizeof(float))));
  using LaneDoubles = double __attribute__((vector_size(HalfLanes * sizeof(double))));
  using LaneMasks = std::int64_t __attribute__((vector_size(HalfLanes * sizeof(double))));
  const auto valuesAt = [&](std::int32_t k, LaneDoubles* values) {
    LaneFloats row;
    std::memcpy(&row, sorted + static_cast<std::size_t>(k) * Lanes, sizeof row);
    *values = __builtin_convertvector(row, LaneDoubles);
  };
  const auto anyOf = [](const LaneMasks& mask) {
    std::int64_t any = 0;
    for (std::int32_t i = 0; i < HalfLanes; ++i) any |= mask[i];
    return any != 0;
  };
  // The deviations' count is the lane's count throughout: a clamped value replaces its value.
  LaneDoubles median;
  LaneDoubles count;
  LaneDoubles countLessOne;
  LaneMasks counted;  // at least two values: a variance
  std::int32_t most = 0;
  for (std::int32_t i = 0; i < HalfLanes; ++i) {
    median[i] = sorted[static_cast<std::size_t>(counts[i] / 2) * Lanes + static_cast<std::size_t>(i)];
    count[i] = counts[i];
    countLessOne[i] = counts[i] - 1;
    counted[i] = counts[i] < 2 ? 0 : -1;
    most = std::max(most, counts[i]);
  }
  const LaneDoubles zero = median * 0.0;
  const auto spreadOf = [&](const LaneDoubles& sum, const LaneDoubles& squares, LaneDoubles* spread) {
    const LaneDoubles variance = (squares - sum * sum / count) / countLessOne;
    const LaneDoubles kept = (counted & (variance > zero)) ? variance : zero;
    for (std::int32_t i = 0; i < HalfLanes; ++i) (*spread)[i] = std::sqrt(kept[i]);
  };
  LaneDoubles sum = zero;
  LaneDoubles squares = zero;
  for (std::int32_t k = 0; k < most; ++k) {
    LaneDoubles value;
    valuesAt(k, &value);
    const LaneDoubles deviation = value - median;
    const LaneMasks within = k < count;
    sum = within ? sum + deviation : sum;
    squares = within ? squares + deviation * deviation : squares;
  }
  LaneDoubles spread;
  spreadOf(sum, squares, &spread);
  LaneMasks stepping = spread == spread;
  for (std::int32_t step = 0; step < MostRounds; ++step) {
    stepping = stepping & (spread > zero);
    if (!anyOf(stepping)) break;
    const LaneDoubles low = median - WinsorizedClamp * spread;
    const LaneDoubles high = median + WinsorizedClamp * spread;
    LaneDoubles clampedSum = sum;
    LaneDoubles clampedSquares = squares;
    // The low tail from the lowest value up, the high tail from the highest
    // down, as the estimator walks them; a lane's tail ends before its median.
    for (std::int32_t k = 0; k < most; ++k) {
      LaneDoubles value;
      valuesAt(k, &value);
      const LaneMasks inTail = stepping & (k < count) & (value < low);
      if (!anyOf(inTail)) break;
      const LaneDoubles deviation = value - median;
      const LaneDoubles clamp = low - median;
      clampedSum = inTail ? clampedSum - deviation + clamp : clampedSum;
      clampedSquares = inTail ? clampedSquares - deviation * deviation + clamp * clamp : clampedSquares;
    }
    for (std::int32_t k = most - 1; k >= 0; --k) {
      LaneDoubles value;
      valuesAt(k, &value);
      const LaneMasks within = k < count;
      const LaneMasks inTail = stepping & within & (value > high);
      // Done when every stepping lane has come down to a value within its bound.
      if (!anyOf(stepping & (inTail | ~within))) break;
      const LaneDoubles deviation = value - median;
      const LaneDoubles clamp = high - median;
      clampedSum = inTail ? clampedSum - deviation + clamp : clampedSum;
      clampedSquares = inTail ? clampedSquares - deviation * deviation + clamp * clamp : clampedSquares;
    }
    LaneDoubles clampedSpread;
    spreadOf(clampedSum, clampedSquares, &clampedSpread);
    const LaneDoubles next = WinsorizedConsistency * clampedSpread;
    LaneDoubles change = next - spread;
    for (std::int32_t i = 0; i < HalfLanes; ++i) change[i] = std::fabs(change[i]);
    const LaneMasks settled = change < WinsorizedSettled * spread;
    spread = stepping ? next : spread;
    stepping = stepping & ~settled;
  }
  LaneDoubles lowest;
  valuesAt(0, &lowest);
  for (std::int32_t i = 0; i < HalfLanes; ++i) {
    const double highest = sorted[static_cast<std::size_t>(std::max(counts[i] - 1, 0)) * Lanes + static_cast<std::size_t>(i)];
    whole[i] = !(lowest[i] < median[i] - kappaLow * spread[i]) && !(highest > median[i] + kappaHigh * spread[i]) ? 1u : 0u;
  }
}

SWEEP_KERNEL void WinsorizedKeepsAll(const float* sorted, const std::int32_t* counts, float kappaLow, float kappaHigh,
                                     std::uint32_t* whole) {
  for (std::int32_t half = 0; half < Lanes; half += HalfLanes) {
    WinsorizedKeepsHalf(sorted + half, counts + half, kappaLow, kappaHigh, whole + half);
  }
}

// The frames kept at a lane of pixels summed in list order, plane by plane:
// each kept frame's sums and weight times its weight in the stack into the
// kept sums and weights, each other present frame's weight into the left
// weights; each frame's count of pixel planes kept and left. A frame adds +0
// where it does not count, which changes no sum.
SWEEP_KERNEL void SumKeptFrames(const float* __restrict block, std::size_t perFrame, std::size_t weightsOffset,
                                std::int64_t frameCount, const FrameLevels* __restrict levels,
                                const float* __restrict values0, const float* __restrict values1,
                                const float* __restrict values2, const std::uint32_t* __restrict present,
                                const float* __restrict low0, const float* __restrict low1,
                                const float* __restrict low2, const float* __restrict high0,
                                const float* __restrict high1, const float* __restrict high2,
                                float* __restrict sums0, float* __restrict sums1, float* __restrict sums2,
                                float* __restrict kept0, float* __restrict kept1, float* __restrict kept2,
                                float* __restrict left0, float* __restrict left1, float* __restrict left2,
                                FrameJudgement* __restrict judgements) {
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* sums = block + static_cast<std::size_t>(f) * perFrame;
    const float* weights = sums + weightsOffset;
    const float frameWeight = levels[f].weight;
    const std::size_t at = static_cast<std::size_t>(f) * Lanes;
    float planes[PlaneCount][Lanes];
    for (std::int32_t i = 0; i < Lanes; ++i) {
      for (int p = 0; p < PlaneCount; ++p) planes[p][i] = sums[i * PlaneCount + p];
    }
    std::int32_t keptCount = 0;
    std::int32_t leftCount = 0;
    for (std::int32_t i = 0; i < Lanes; ++i) {
      const bool here = present[at + static_cast<std::size_t>(i)] != 0;
      const float weighted = frameWeight * weights[i];
      const float value0 = values0[at + static_cast<std::size_t>(i)];
      const float value1 = values1[at + static_cast<std::size_t>(i)];
      const float value2 = values2[at + static_cast<std::size_t>(i)];
      const bool keep0 = here & (value0 >= low0[i]) & (value0 <= high0[i]);
      const bool keep1 = here & (value1 >= low1[i]) & (value1 <= high1[i]);
      const bool keep2 = here & (value2 >= low2[i]) & (value2 <= high2[i]);
      sums0[i] = sums0[i] + Pick(keep0, frameWeight * planes[0][i], 0.0f);
      sums1[i] = sums1[i] + Pick(keep1, frameWeight * planes[1][i], 0.0f);
      sums2[i] = sums2[i] + Pick(keep2, frameWeight * planes[2][i], 0.0f);
      kept0[i] = kept0[i] + Pick(keep0, weighted, 0.0f);
      kept1[i] = kept1[i] + Pick(keep1, weighted, 0.0f);
      kept2[i] = kept2[i] + Pick(keep2, weighted, 0.0f);
      left0[i] = left0[i] + Pick(here & !keep0, weighted, 0.0f);
      left1[i] = left1[i] + Pick(here & !keep1, weighted, 0.0f);
      left2[i] = left2[i] + Pick(here & !keep2, weighted, 0.0f);
      keptCount += static_cast<std::int32_t>(keep0) + static_cast<std::int32_t>(keep1) + static_cast<std::int32_t>(keep2);
      leftCount += static_cast<std::int32_t>(here & !keep0) + static_cast<std::int32_t>(here & !keep1) +
                   static_cast<std::int32_t>(here & !keep2);
    }
    judgements[f].kept += keptCount;
    judgements[f].left += leftCount;
  }
}

// The float sums' rounding stays far below the margin up to this many values.
constexpr std::int64_t MostValuesForTheFirstRound = 4096;

// The laneCount pixels of a block, pixel i at canvas cell (xs[i], ys[i])
// (block: its first float, frame after frame): each frame's values, each
// plane's sorted by the network and judged lane by lane, then the kept
// frames summed in list order.
// The kept run of one pixel's count sorted values, found by the method, as
// the lowest and highest value kept.
void JudgeColumn(const EstimatorSettings& settings, const float* column, std::int32_t count, float* low,
                 float* high) {
  const KeptRange kept = KeptValues(settings, column, count);
  *low = column[kept.first];
  *high = column[kept.end - 1];
}

// The bounds of the values kept at each pixel of a lane, every plane's
// values sorted by the network; a pixel without values keeps none.
void JudgeSortedLane(DecisionSweep* sweep, const LaneRoom& room, std::int64_t frameCount, const std::int32_t* counted,
                     std::int32_t laneCount, float (*low)[Lanes], float (*high)[Lanes]) {
  const EstimatorSettings& settings = *sweep->settings;
  const std::size_t laneFloats = static_cast<std::size_t>(frameCount) * Lanes;
  const std::int32_t fewest = FewestValuesJudged(settings);
  for (int p = 0; p < PlaneCount; ++p) std::copy(room.frameValues[p], room.frameValues[p] + laneFloats, room.sorted[p]);
  SortLanes(sweep->network->data(), sweep->network->size(), room.sorted[0], room.sorted[1], room.sorted[2]);
  for (int p = 0; p < PlaneCount; ++p) {
    const float* sorted = room.sorted[p];
    const std::int32_t* counts = counted + p * Lanes;
    std::uint32_t whole[Lanes] = {};
    if (settings.method == RejectionMethod::Winsorized) {
      WinsorizedKeepsAll(sorted, counts, settings.kappaLow, settings.kappaHigh, whole);
    }
    for (std::int32_t i = 0; i < laneCount; ++i) {
      const std::int32_t count = counts[i];
      if (count == 0) {
        low[p][i] = 0.0f;
        high[p][i] = -1.0f;
        continue;
      }
      if (whole[i] != 0 || count < fewest) {
        low[p][i] = sorted[static_cast<std::size_t>(i)];
        high[p][i] = sorted[static_cast<std::size_t>(count - 1) * Lanes + static_cast<std::size_t>(i)];
        continue;
      }
      for (std::int32_t n = 0; n < count; ++n) {
        room.column[n] = sorted[static_cast<std::size_t>(n) * Lanes + static_cast<std::size_t>(i)];
      }
      JudgeColumn(settings, room.column, count, &low[p][i], &high[p][i]);
    }
  }
}

// The same for sigma clipping, its first round judged before any sorting
// (SigmaKeepsAllUnsorted): the pixels it keeps whole (most of the sky) are
// never sorted, and the others, of whatever plane, are gathered 8 at a time
// into one lane of the room and sorted together by the network.
void JudgeSigmaLane(DecisionSweep* sweep, const LaneRoom& room, std::int64_t frameCount, const std::int32_t* counted,
                    std::int32_t laneCount, float (*low)[Lanes], float (*high)[Lanes]) {
  const EstimatorSettings& settings = *sweep->settings;
  const std::int32_t fewest = FewestValuesJudged(settings);
  std::uint32_t whole[PlaneCount][Lanes] = {};
  float lowest[PlaneCount][Lanes] = {};
  float highest[PlaneCount][Lanes] = {};
  SigmaKeepsAllUnsorted(room.frameValues, frameCount, counted, settings.kappaLow, settings.kappaHigh, whole, lowest,
                        highest);
  // The pixels left to judge, as plane x Lanes + pixel.
  std::int32_t unsettled[PlaneCount * Lanes];
  std::int32_t unsettledCount = 0;
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t i = 0; i < laneCount; ++i) {
      const std::int32_t count = counted[p * Lanes + i];
      if (count == 0) {
        low[p][i] = 0.0f;
        high[p][i] = -1.0f;
      } else if (whole[p][i] != 0 || count < fewest) {
        low[p][i] = lowest[p][i];
        high[p][i] = highest[p][i];
      } else {
        unsettled[unsettledCount++] = p * Lanes + i;
      }
    }
  }
  float* gathered = room.sorted[0];
  constexpr float Infinity = std::numeric_limits<float>::infinity();
  for (std::int32_t first = 0; first < unsettledCount; first += Lanes) {
    const std::int32_t taken = std::min(Lanes, unsettledCount - first);
    for (std::int64_t f = 0; f < frameCount; ++f) {
      float* row = gathered + static_cast<std::size_t>(f) * Lanes;
      for (std::int32_t j = 0; j < Lanes; ++j) {
        const std::int32_t at = unsettled[first + std::min(j, taken - 1)];
        row[j] = j < taken ? room.frameValues[at / Lanes][static_cast<std::size_t>(f) * Lanes + at % Lanes] : Infinity;
      }
    }
    SortPlaneLanes(sweep->network->data(), sweep->network->size(), gathered);
    for (std::int32_t j = 0; j < taken; ++j) {
      const std::int32_t at = unsettled[first + j];
      const std::int32_t count = counted[at];
      for (std::int32_t n = 0; n < count; ++n) {
        room.column[n] = gathered[static_cast<std::size_t>(n) * Lanes + static_cast<std::size_t>(j)];
      }
      JudgeColumn(settings, room.column, count, &low[at / Lanes][at % Lanes], &high[at / Lanes][at % Lanes]);
    }
  }
}

void DecideLane(DecisionSweep* sweep, const LaneRoom& room, const float* block, const std::int32_t* xs,
                const std::int32_t* ys, std::int32_t laneCount) {
  static_assert(BandBlockCells == Lanes, "a block is one lane of pixels");
  const BandValues* values = sweep->values;
  const EstimatorSettings& settings = *sweep->settings;
  const std::int64_t frameCount = values->frameCount;
  constexpr std::size_t perFrame = BandFrameFloats;
  constexpr std::size_t weightsOffset = static_cast<std::size_t>(BandBlockCells) * PlaneCount;
  std::int32_t counted[PlaneCount * Lanes] = {};
  LaneValuesOfFrames(block, perFrame, weightsOffset, frameCount,
                     values->reached.data(), xs, ys, laneCount, room.frameValues[0], room.frameValues[1],
                     room.frameValues[2], counted, room.present);
  float low[PlaneCount][Lanes] = {};
  float high[PlaneCount][Lanes] = {};
  if (settings.method == RejectionMethod::Sigma && frameCount <= MostValuesForTheFirstRound) {
    JudgeSigmaLane(sweep, room, frameCount, counted, laneCount, low, high);
  } else {
    JudgeSortedLane(sweep, room, frameCount, counted, laneCount, low, high);
  }
  float keptSums[PlaneCount][Lanes] = {};
  float keptWeights[PlaneCount][Lanes] = {};
  float leftWeights[PlaneCount][Lanes] = {};
  SumKeptFrames(block, perFrame, weightsOffset, frameCount,
                sweep->levels, room.frameValues[0], room.frameValues[1], room.frameValues[2], room.present, low[0],
                low[1], low[2], high[0], high[1], high[2], keptSums[0], keptSums[1], keptSums[2], keptWeights[0],
                keptWeights[1], keptWeights[2], leftWeights[0], leftWeights[1], leftWeights[2], room.counts);
  for (std::int32_t i = 0; i < laneCount; ++i) {
    float* stackCell = PixelAt(sweep->stack, xs[i], ys[i]);
    float* keptCell = PixelAt(&sweep->canvases->keptWeights, xs[i], ys[i]);
    float* leftCell = PixelAt(&sweep->canvases->rejectedWeights, xs[i], ys[i]);
    for (int p = 0; p < PlaneCount; ++p) {
      stackCell[p] = keptSums[p][i];
      keptCell[p] = keptWeights[p][i];
      leftCell[p] = leftWeights[p][i];
    }
  }
}

// Blocks decided together by one thread: a run of the band's blocks, so
// that a band of one long row, or of narrow rows, keeps every thread busy.
constexpr std::int64_t BlocksPerPart = 128;

// Part part of the band (its blocks in runs of BlocksPerPart), decided by thread worker in its own room.
void DecideBlocks(DecisionSweep* sweep, std::int32_t worker, std::int64_t part) {
  const BandValues* values = sweep->values;
  const CanvasArea& area = values->area;
  DecisionRoom* room = sweep->room;
  const std::size_t frames = static_cast<std::size_t>(room->frameCount);
  float* start = room->values.data() + static_cast<std::size_t>(worker) * ValueFloatsPerFrame * frames;
  LaneRoom own;
  for (int p = 0; p < PlaneCount; ++p) own.frameValues[p] = start + static_cast<std::size_t>(p) * Lanes * frames;
  for (int p = 0; p < PlaneCount; ++p) own.sorted[p] = start + static_cast<std::size_t>(PlaneCount + p) * Lanes * frames;
  own.column = start + 2 * PlaneCount * Lanes * frames;
  own.present = room->present.data() + static_cast<std::size_t>(worker) * Lanes * frames;
  own.counts = room->judgements.data() + static_cast<std::size_t>(worker) * frames;
  const std::int64_t width = area.endColumn - area.firstColumn;
  const std::int64_t cells = BandCells(values);
  const std::int64_t firstCell = part * BlocksPerPart * BandBlockCells;
  const std::int64_t endCell = std::min(firstCell + BlocksPerPart * BandBlockCells, cells);
  const std::size_t blockStep = frames * BandFrameFloats;
  const float* block = values->cells.get() + BlockStart(values, static_cast<std::size_t>(firstCell), 0);
  // The canvas cell of the lane's first pixel, moved on pixel after pixel.
  std::int32_t x = area.firstColumn + static_cast<std::int32_t>(firstCell % width);
  std::int32_t y = area.firstRow + static_cast<std::int32_t>(firstCell / width);
  for (std::int64_t cell = firstCell; cell < endCell; cell += Lanes, block += blockStep) {
    std::int32_t xs[Lanes];
    std::int32_t ys[Lanes];
    for (std::int32_t i = 0; i < Lanes; ++i) {
      xs[i] = x;
      ys[i] = y;
      if (++x == area.endColumn) {
        x = area.firstColumn;
        ++y;
      }
    }
    DecideLane(sweep, own, block, xs, ys, static_cast<std::int32_t>(std::min<std::int64_t>(Lanes, endCell - cell)));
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
                                                 Lanes * static_cast<std::int64_t>(sizeof(std::uint32_t)) +
                                                 static_cast<std::int64_t>(sizeof(FrameJudgement)));
  // The network: at most size log2(size)^2 / 4 steps for size, the next power of two.
  std::int64_t size = 1;
  std::int64_t levels = 0;
  while (size < frameCount) {
    size *= 2;
    ++levels;
  }
  AddBytes(&tally, size * std::max<std::int64_t>(levels * levels, 1), static_cast<std::int64_t>(sizeof(Comparator)));
  return tally.overflowed ? -1 : tally.bytes;
}

void AllocateDecisionRoom(std::int64_t frameCount, std::int32_t threadCount, DecisionRoom* room) {
  room->frameCount = frameCount;
  room->threadCount = threadCount;
  SortingNetwork(frameCount, &room->network);
  room->values.assign(static_cast<std::size_t>(frameCount * threadCount * ValueFloatsPerFrame), 0.0f);
  room->present.assign(static_cast<std::size_t>(frameCount * threadCount * Lanes), 0u);
  room->judgements.assign(static_cast<std::size_t>(frameCount * threadCount), FrameJudgement{});
}

namespace {

DecisionSweep DecisionSweepOf(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                              DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases) {
  DecisionSweep sweep;
  sweep.network = &room->network;
  sweep.settings = &settings;
  sweep.levels = levels;
  sweep.values = &values;
  sweep.room = room;
  sweep.stack = stack;
  sweep.canvases = canvases;
  return sweep;
}

std::int64_t PartsOf(const BandValues& values) {
  return (BandBlocks(&values) + BlocksPerPart - 1) / BlocksPerPart;
}

}  // namespace

void ClearRoomJudgements(DecisionRoom* room) {
  std::fill(room->judgements.begin(), room->judgements.end(), FrameJudgement{});
}

void AddRoomJudgements(const DecisionRoom& room, std::vector<FrameJudgement>* judgements) {
  judgements->resize(static_cast<std::size_t>(std::max<std::int64_t>(room.frameCount, 0)));
  for (std::int32_t worker = 0; worker < room.threadCount; ++worker) {
    for (std::int64_t f = 0; f < room.frameCount; ++f) {
      const FrameJudgement& counted = room.judgements[static_cast<std::size_t>(worker * room.frameCount + f)];
      (*judgements)[static_cast<std::size_t>(f)].kept += counted.kept;
      (*judgements)[static_cast<std::size_t>(f)].left += counted.left;
    }
  }
}

void DecideBandOnWorker(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                        std::int32_t worker, DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases) {
  DecisionSweep sweep = DecisionSweepOf(settings, levels, values, room, stack, canvases);
  for (std::int64_t part = 0, parts = PartsOf(values); part < parts; ++part) DecideBlocks(&sweep, worker, part);
}

void DecideBand(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases,
                std::vector<FrameJudgement>* judgements) {
  DecisionSweep sweep = DecisionSweepOf(settings, levels, values, room, stack, canvases);
  ClearRoomJudgements(room);
  ForEachPart(PartsOf(values), room->threadCount,
              [&](std::int32_t worker, std::int64_t part) { DecideBlocks(&sweep, worker, part); });
  AddRoomJudgements(*room, judgements);
}
