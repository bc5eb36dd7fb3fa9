#include "star_matching.h"

#include "star_pairs.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <new>
#include <vector>

#include "linear_solve.h"
#include "match_statistics.h"
#include "robust_statistics.h"

namespace {

constexpr double SearchShare = 0.3;
constexpr double VoteBin = 2.0;
constexpr std::size_t VotingStars = 250;
constexpr double AmbiguousShare = 0.7;
// Pairs are first taken within the vote's window, then by their own precision.
constexpr double FirstTolerance = 2.0;
constexpr double PairCut = 4.0;
constexpr double MostPairScale = 3.0;
constexpr double LargestPairDistance = 1.0;
constexpr double MedianRadialDeviation = 1.1774100225154747;  // of a 2-D unit normal: sqrt(2 ln 2)
constexpr int MostRefinements = 20;

struct VoteGrid {
  double rangeX = 0;
  double rangeY = 0;
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  std::vector<std::int32_t> counts;
};

struct Peak {
  std::int32_t count = -1;
  std::int32_t column = 0;  // of the window's first bin
  std::int32_t row = 0;
};


void CastVotes(const StarList& reference, const StarList& frame, VoteGrid* grid) {
  std::size_t references = std::min(reference.stars.size(), VotingStars);
  std::size_t frames = std::min(frame.stars.size(), VotingStars);
  for (std::size_t i = 0; i < references; ++i) {
    for (std::size_t j = 0; j < frames; ++j) {
      double dx = reference.stars[i].x - frame.stars[j].x;
      double dy = reference.stars[i].y - frame.stars[j].y;
      if (!(std::abs(dx) <= grid->rangeX) || !(std::abs(dy) <= grid->rangeY)) continue;
      std::int32_t column = std::min(static_cast<std::int32_t>((dx + grid->rangeX) / VoteBin), grid->columns - 1);
      std::int32_t row = std::min(static_cast<std::int32_t>((dy + grid->rangeY) / VoteBin), grid->rows - 1);
      ++grid->counts[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid->columns) +
                     static_cast<std::size_t>(column)];
    }
  }
}

// The votes of the 2 x 2 windows whose first bin lies on a row, from that
// row's bins and the next row's: a loop the compiler runs on vectors.
void RowWindowCounts(const std::int32_t* __restrict here, const std::int32_t* __restrict below,
                     std::size_t windows, std::int32_t* __restrict counts) {
  for (std::size_t column = 0; column < windows; ++column) {
    counts[column] = here[column] + here[column + 1] + below[column] + below[column + 1];
  }
}

// The 2 x 2 window of bins with the most votes, away from an excluded one
// when given; of equal ones, the first in row order.
Peak BestWindow(const VoteGrid& grid, const Peak* excluded) {
  Peak best;
  const std::int32_t windows = grid.columns - 1;
  if (windows <= 0) return best;
  std::vector<std::int32_t> counts(static_cast<std::size_t>(windows));
  for (std::int32_t row = 0; row + 1 < grid.rows; ++row) {
    const std::int32_t* here = grid.counts.data() + static_cast<std::size_t>(row) * grid.columns;
    RowWindowCounts(here, here + grid.columns, static_cast<std::size_t>(windows), counts.data());
    if (excluded != nullptr && std::abs(row - excluded->row) <= 2) {
      // Never more than the first window's -1, so never taken.
      for (std::int32_t column = std::max(excluded->column - 2, 0);
           column <= std::min(excluded->column + 2, windows - 1); ++column) {
        counts[static_cast<std::size_t>(column)] = -1;
      }
    }
    // The row's most votes first (a reduction on vectors), then where they are.
    std::int32_t most = -1;
    for (const std::int32_t count : counts) most = std::max(most, count);
    if (most > best.count) {
      const auto first = std::find(counts.begin(), counts.end(), most);
      best = Peak{most, static_cast<std::int32_t>(first - counts.begin()), row};
    }
  }
  return best;
}

void WindowCentre(const VoteGrid& grid, const Peak& peak, double* dx, double* dy) {
  *dx = (peak.column + 1) * VoteBin - grid.rangeX;
  *dy = (peak.row + 1) * VoteBin - grid.rangeY;
}

// Whether a window's votes are clearly more than chance coincidences of
// stars spread at random over both frames would give anywhere in the search.
bool AboveChance(const VoteGrid& grid, const Peak& peak, std::size_t references, std::size_t frames,
                 std::int32_t width, std::int32_t height) {
  if (peak.count < FewestPairs) return false;
  double dx = 0;
  double dy = 0;
  WindowCentre(grid, peak, &dx, &dy);
  double area = static_cast<double>(width) * static_cast<double>(height);
  double overlap = std::max(0.0, width - std::abs(dx)) * std::max(0.0, height - std::abs(dy));
  double expected = static_cast<double>(references) * static_cast<double>(frames) * (4 * VoteBin * VoteBin) *
                    overlap / (area * area);
  double windows = static_cast<double>(grid.columns - 1) * static_cast<double>(grid.rows - 1);
  return windows * PoissonTail(expected, peak.count) < ChanceOdds;
}

}  // namespace

// Frame stars in order of column, for looking up the ones near a column.
void OrderByColumn(const StarList& frame, std::vector<std::size_t>* order) {
  order->resize(frame.stars.size());
  for (std::size_t k = 0; k < order->size(); ++k) (*order)[k] = k;
  std::sort(order->begin(), order->end(), [&frame](std::size_t a, std::size_t b) {
    return frame.stars[a].x < frame.stars[b].x || (frame.stars[a].x == frame.stars[b].x && a < b);
  });
}

// One-to-one pairs around the shift (cx, cy): each reference star takes the
// frame star whose difference lies nearest the shift, within the tolerance
// and, when scale is given, within PairCut x scale of the pair's error; a
// frame star claimed twice stays with the nearer claim.
void SelectPairs(const StarList& reference, const StarList& frame, const std::vector<std::size_t>& byColumn,
                 double cx, double cy, double tolerance, double scale, std::vector<Pair>* pairs) {
  std::size_t frames = frame.stars.size();
  std::vector<double> claimDistance(frames, -1);
  std::vector<std::size_t> claimedBy(frames, 0);
  std::vector<Pair> offers;
  for (std::size_t i = 0; i < reference.stars.size(); ++i) {
    const Star& r = reference.stars[i];
    double lowest = r.x - cx - tolerance;
    auto first = std::lower_bound(byColumn.begin(), byColumn.end(), lowest,
                                  [&frame](std::size_t k, double x) { return frame.stars[k].x < x; });
    Pair best;
    double bestSquare = -1;
    for (auto at = first; at != byColumn.end() && frame.stars[*at].x <= r.x - cx + tolerance; ++at) {
      std::size_t j = *at;
      const Star& f = frame.stars[j];
      double dx = r.x - f.x;
      double dy = r.y - f.y;
      double square = (dx - cx) * (dx - cx) + (dy - cy) * (dy - cy);
      if (!(square <= tolerance * tolerance)) continue;
      double variance = PairVariance(r, f);
      if (scale > 0 && square > PairCut * PairCut * scale * scale * variance) continue;
      if (bestSquare < 0 || square < bestSquare || (square == bestSquare && j < best.frame)) {
        bestSquare = square;
        best = Pair{i, j, dx, dy, variance};
      }
    }
    if (bestSquare < 0) continue;
    offers.push_back(best);
    if (claimDistance[best.frame] < 0 || bestSquare < claimDistance[best.frame]) {
      claimDistance[best.frame] = bestSquare;
      claimedBy[best.frame] = i;
    }
  }
  pairs->clear();
  for (const Pair& offer : offers) {
    if (claimedBy[offer.frame] == offer.reference) pairs->push_back(offer);
  }
}

namespace {

void WeightedMean(const std::vector<Pair>& pairs, double* cx, double* cy) {
  double weights = 0;
  double sumX = 0;
  double sumY = 0;
  for (const Pair& pair : pairs) {
    double weight = 1.0 / pair.variance;
    weights += weight;
    sumX += weight * pair.dx;
    sumY += weight * pair.dy;
  }
  *cx = sumX / weights;
  *cy = sumY / weights;
}

// How much wider than their stated errors the pairs scatter, from 1 to
// MostPairScale; 1 without pairs, which show no scatter.
double PairScale(const std::vector<Pair>& pairs, double cx, double cy) {
  if (pairs.empty()) return 1.0;
  std::vector<double> normalised;
  for (const Pair& pair : pairs) normalised.push_back(std::hypot(pair.dx - cx, pair.dy - cy) / std::sqrt(pair.variance));
  return std::clamp(MedianOf(normalised.data(), normalised.size()) / MedianRadialDeviation, 1.0, MostPairScale);
}

void StartingShift(const StarList& reference, const StarList& frame, const std::vector<std::size_t>& byColumn,
                   double cx, double cy, std::vector<Pair>* pairs, double* startX, double* startY) {
  SelectPairs(reference, frame, byColumn, cx, cy, FirstTolerance * std::sqrt(2.0), 0, pairs);
  std::vector<double> xs;
  std::vector<double> ys;
  for (const Pair& pair : *pairs) {
    xs.push_back(pair.dx);
    ys.push_back(pair.dy);
  }
  *startX = xs.empty() ? cx : MedianOf(xs.data(), xs.size());
  *startY = ys.empty() ? cy : MedianOf(ys.data(), ys.size());
}

bool SamePairs(const std::vector<Pair>& a, const std::vector<Pair>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].reference != b[k].reference || a[k].frame != b[k].frame) return false;
  }
  return true;
}

}  // namespace

void RefineShift(const StarList& reference, const StarList& frame, double* cx, double* cy, std::vector<Pair>* pairs) {
  std::vector<std::size_t> byColumn;
  OrderByColumn(frame, &byColumn);
  StartingShift(reference, frame, byColumn, *cx, *cy, pairs, cx, cy);
  SelectPairs(reference, frame, byColumn, *cx, *cy, FirstTolerance, 0, pairs);
  std::vector<Pair> previous;
  for (int round = 0; round < MostRefinements && static_cast<std::int32_t>(pairs->size()) >= FewestPairs; ++round) {
    WeightedMean(*pairs, cx, cy);
    double scale = PairScale(*pairs, *cx, *cy);
    previous.swap(*pairs);
    SelectPairs(reference, frame, byColumn, *cx, *cy, LargestPairDistance, scale, pairs);
    if (SamePairs(previous, *pairs)) break;
  }
  if (static_cast<std::int32_t>(pairs->size()) >= FewestPairs) WeightedMean(*pairs, cx, cy);
}

namespace {

// How much wider than their stated errors the pairs scatter about the shift,
// at least 1: the fits' errors of faint stars come out a little small.
double ScatterScale(const std::vector<Pair>& pairs, double cx, double cy) {
  double squares = 0;
  for (const Pair& pair : pairs) {
    squares += ((pair.dx - cx) * (pair.dx - cx) + (pair.dy - cy) * (pair.dy - cy)) / pair.variance;
  }
  double freedom = 2.0 * static_cast<double>(pairs.size()) - 2.0;
  return std::max(1.0, std::sqrt(squares / freedom));
}

}  // namespace

// Whether a rotation and change of scale fitted to the pairs would move the
// frame's corners by more than LargestDistortion, clearly beyond the noise
// of that fit; also when the pairs cannot tell.
bool NeedsMoreThanTranslation(const StarList& frame, const std::vector<Pair>& pairs, double cx, double cy,
                              std::int32_t width, std::int32_t height) {
  double centreX = 0.5 * (width - 1);
  double centreY = 0.5 * (height - 1);
  double normal[4][4] = {};
  double right[4] = {};
  for (const Pair& pair : pairs) {
    double px = frame.stars[pair.frame].x - centreX;
    double py = frame.stars[pair.frame].y - centreY;
    double weight = 1.0 / pair.variance;
    // dx = tx + a px - b py; dy = ty + b px + a py.
    double rows[2][4] = {{1, 0, px, -py}, {0, 1, py, px}};
    double observed[2] = {pair.dx, pair.dy};
    for (int e = 0; e < 2; ++e) {
      for (int a = 0; a < 4; ++a) {
        right[a] += weight * rows[e][a] * observed[e];
        for (int b = 0; b < 4; ++b) normal[a][b] += weight * rows[e][a] * rows[e][b];
      }
    }
  }
  double solution[4];
  double spreadA[4];
  double spreadB[4];
  const double unitA[4] = {0, 0, 1, 0};
  const double unitB[4] = {0, 0, 0, 1};
  if (!SolveSymmetric<4>(normal, right, solution) || !SolveSymmetric<4>(normal, unitA, spreadA) ||
      !SolveSymmetric<4>(normal, unitB, spreadB)) {
    return true;
  }
  double halfDiagonal = 0.5 * std::hypot(width, height);
  double distortion = std::hypot(solution[2], solution[3]) * halfDiagonal;
  double noise = std::sqrt(0.5 * (spreadA[2] + spreadB[3])) * halfDiagonal * ScatterScale(pairs, cx, cy);
  if (!std::isfinite(distortion) || !std::isfinite(noise)) return true;
  return distortion > LargestDistortion && distortion > DistortionSignificance * noise;
}

double ResidualAfterShift(const std::vector<Pair>& pairs, double cx, double cy) {
  double squares = 0;
  for (const Pair& pair : pairs) {
    double ex = pair.dx - cx;
    double ey = pair.dy - cy;
    squares += ex * ex + ey * ey;
  }
  return std::sqrt(squares / static_cast<double>(pairs.size()));
}

void Register(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
              Registration* result) {
  if (reference.stars.size() < FewestPairs || frame.stars.size() < FewestPairs) {
    result->outcome = RegistrationOutcome::TooFewStars;
    return;
  }
  VoteGrid grid;
  grid.rangeX = std::max(VoteBin, SearchShare * width);
  grid.rangeY = std::max(VoteBin, SearchShare * height);
  grid.columns = static_cast<std::int32_t>(std::ceil(2 * grid.rangeX / VoteBin)) + 1;
  grid.rows = static_cast<std::int32_t>(std::ceil(2 * grid.rangeY / VoteBin)) + 1;
  grid.counts.assign(static_cast<std::size_t>(grid.columns) * static_cast<std::size_t>(grid.rows), 0);
  CastVotes(reference, frame, &grid);
  Peak best = BestWindow(grid, nullptr);
  std::size_t references = std::min(reference.stars.size(), VotingStars);
  std::size_t frames = std::min(frame.stars.size(), VotingStars);
  if (!AboveChance(grid, best, references, frames, width, height)) {
    result->outcome = RegistrationOutcome::NoCommonStars;
    return;
  }
  Peak second = BestWindow(grid, &best);
  if (second.count >= AmbiguousShare * best.count && AboveChance(grid, second, references, frames, width, height)) {
    result->outcome = RegistrationOutcome::Ambiguous;
    return;
  }
  double cx = 0;
  double cy = 0;
  WindowCentre(grid, best, &cx, &cy);
  std::vector<Pair> pairs;
  RefineShift(reference, frame, &cx, &cy, &pairs);
  result->matched = static_cast<std::int32_t>(pairs.size());
  if (result->matched < FewestPairs) {
    result->outcome = RegistrationOutcome::TooFewMatched;
    return;
  }
  if (NeedsMoreThanTranslation(frame, pairs, cx, cy, width, height)) {
    result->outcome = RegistrationOutcome::NotATranslation;
    return;
  }
  result->outcome = RegistrationOutcome::Registered;
  result->dx = static_cast<float>(cx);
  result->dy = static_cast<float>(cy);
  result->residual = ResidualAfterShift(pairs, cx, cy);
}

Failure MatchTranslation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                         Registration* result) {
  return RegisterFrame(frame, width, height, result, [&] { Register(reference, frame, width, height, result); });
}

