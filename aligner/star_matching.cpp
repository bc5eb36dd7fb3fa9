#include "star_matching.h"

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
constexpr std::int32_t FewestPairs = 3;
// Odds, over the whole search, that chance coincidences alone give the best vote.
constexpr double ChanceOdds = 1e-3;
constexpr double AmbiguousShare = 0.7;
// Pairs are first taken within the vote's window, then by their own precision.
constexpr double FirstTolerance = 2.0;
constexpr double PairCut = 4.0;
constexpr double MostPairScale = 3.0;
constexpr double LargestPairDistance = 1.0;
constexpr double MedianRadialDeviation = 1.1774100225154747;  // of a 2-D unit normal: sqrt(2 ln 2)
constexpr int MostRefinements = 20;
// What a rotation or a change of scale may move the frame's corners by; a
// larger one refuses the frame when the pairs show it beyond their noise.
constexpr double LargestDistortion = 0.25;
constexpr double DistortionSignificance = 3.0;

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

struct Pair {
  std::size_t reference = 0;
  std::size_t frame = 0;
  double dx = 0;
  double dy = 0;
  double variance = 0;  // of each coordinate of the difference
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

// A registration stands when the reference's stars measured where it puts
// them in the frame pair with at least this share of those in the frame.
constexpr double ConfirmingShare = 0.25;

// ---- Rotation at any angle ----

// Triangles are made of the brightest stars of each list; two triangles are
// alike when the ratios of their sides agree within InvariantTolerance and
// their longest sides within ScaleSearch (a frame of another scale is found,
// then refused for it).
constexpr std::size_t TriangleStars = 36;
constexpr double InvariantTolerance = 0.005;
constexpr double ScaleSearch = 0.1;
constexpr double ShortestTriangleSide = 16.0;
constexpr double FlattestTriangle = 0.05;  // twice the area over the longest side squared
// The correspondences most voted for propose the transforms.
constexpr std::size_t ProposingCorrespondences = 24;
constexpr double ProposalRadius = 3.0;
constexpr std::int32_t FewestProposalStars = 4;
constexpr double RotationSearchRadius = 2.0;
constexpr int SimilarityRounds = 4;
constexpr int AngleRounds = 12;
constexpr double SettledAngle = 1e-10;  // radians

struct Complex {
  double re = 0;
  double im = 0;
};

Complex Times(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Complex Over(Complex a, Complex b) {
  double norm = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / norm, (a.im * b.re - a.re * b.im) / norm};
}

// r = turn * f + offset: a similarity, the frame's position f onto the reference's r.
struct Similarity {
  Complex turn{1, 0};
  Complex offset{0, 0};
};

Complex Apply(const Similarity& similarity, double x, double y) {
  Complex turned = Times(similarity.turn, Complex{x, y});
  return {turned.re + similarity.offset.re, turned.im + similarity.offset.im};
}

struct Triangle {
  double shortRatio = 0;   // shortest side over longest
  double middleRatio = 0;  // middle side over longest
  double longest = 0;
  bool counterClockwise = false;  // taken from the vertex opposite the shortest side to the one opposite the middle
  std::uint8_t vertices[3] = {0, 0, 0};  // opposite the shortest, the middle, the longest side
};

void MakeTriangles(const StarList& list, std::size_t count, std::vector<Triangle>* triangles) {
  triangles->clear();
  const std::vector<Star>& s = list.stars;
  for (std::size_t a = 0; a < count; ++a) {
    for (std::size_t b = a + 1; b < count; ++b) {
      for (std::size_t c = b + 1; c < count; ++c) {
        const std::size_t corner[3] = {a, b, c};
        // side k lies opposite corner k
        double side[3];
        for (int k = 0; k < 3; ++k) {
          const Star& p = s[corner[(k + 1) % 3]];
          const Star& q = s[corner[(k + 2) % 3]];
          side[k] = std::hypot(p.x - q.x, p.y - q.y);
        }
        int order[3] = {0, 1, 2};
        std::sort(order, order + 3, [&side](int i, int j) { return side[i] < side[j] || (side[i] == side[j] && i < j); });
        const double longest = side[order[2]];
        const Star& p0 = s[corner[order[0]]];
        const Star& p1 = s[corner[order[1]]];
        const Star& p2 = s[corner[order[2]]];
        const double cross = (p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x);
        if (!(side[order[0]] >= ShortestTriangleSide) || !(std::abs(cross) >= FlattestTriangle * longest * longest)) {
          continue;
        }
        Triangle triangle;
        triangle.shortRatio = side[order[0]] / longest;
        triangle.middleRatio = side[order[1]] / longest;
        triangle.longest = longest;
        triangle.counterClockwise = cross > 0;
        for (int k = 0; k < 3; ++k) triangle.vertices[k] = static_cast<std::uint8_t>(corner[order[k]]);
        triangles->push_back(triangle);
      }
    }
  }
  std::sort(triangles->begin(), triangles->end(), [](const Triangle& x, const Triangle& y) {
    return x.shortRatio < y.shortRatio;
  });
}

struct Correspondence {
  std::int32_t votes = 0;
  std::size_t reference = 0;
  std::size_t frame = 0;
};

// Every pair of alike triangles votes for its three pairs of corners; the
// most voted pairs, most votes first (then by index, so the order is fixed).
void VoteCorrespondences(const std::vector<Triangle>& references, const std::vector<Triangle>& frames,
                         std::size_t frameStars, std::size_t referenceStars, std::vector<Correspondence>* best) {
  std::vector<std::int32_t> votes(referenceStars * frameStars, 0);
  for (const Triangle& f : frames) {
    auto first = std::lower_bound(references.begin(), references.end(), f.shortRatio - InvariantTolerance,
                                  [](const Triangle& t, double ratio) { return t.shortRatio < ratio; });
    for (auto r = first; r != references.end() && r->shortRatio <= f.shortRatio + InvariantTolerance; ++r) {
      if (std::abs(r->middleRatio - f.middleRatio) > InvariantTolerance || r->counterClockwise != f.counterClockwise ||
          std::abs(f.longest / r->longest - 1.0) > ScaleSearch) {
        continue;
      }
      for (int k = 0; k < 3; ++k) ++votes[r->vertices[k] * frameStars + f.vertices[k]];
    }
  }
  best->clear();
  for (std::size_t i = 0; i < referenceStars; ++i) {
    for (std::size_t j = 0; j < frameStars; ++j) {
      if (votes[i * frameStars + j] >= 2) best->push_back(Correspondence{votes[i * frameStars + j], i, j});
    }
  }
  std::sort(best->begin(), best->end(), [](const Correspondence& a, const Correspondence& b) {
    return a.votes > b.votes || (a.votes == b.votes && (a.reference < b.reference ||
                                                        (a.reference == b.reference && a.frame < b.frame)));
  });
  if (best->size() > ProposingCorrespondences) best->resize(ProposingCorrespondences);
}

// Frame stars (of the first count) that the similarity brings within
// ProposalRadius of a reference star (of the first count).
std::int32_t StarsBroughtTogether(const StarList& reference, std::size_t references, const StarList& frame,
                                  std::size_t frames, const Similarity& similarity) {
  std::int32_t together = 0;
  for (std::size_t j = 0; j < frames; ++j) {
    const Complex at = Apply(similarity, frame.stars[j].x, frame.stars[j].y);
    for (std::size_t i = 0; i < references; ++i) {
      const double ex = reference.stars[i].x - at.re;
      const double ey = reference.stars[i].y - at.im;
      if (ex * ex + ey * ey <= ProposalRadius * ProposalRadius) {
        ++together;
        break;
      }
    }
  }
  return together;
}

struct Proposal {
  Similarity similarity;
  std::int32_t together = 0;
  std::int32_t tried = 0;
};

// Each two voted correspondences propose the similarity that carries the
// frame's pair of stars onto the reference's; the one that brings the most
// bright stars together wins.
Proposal BestProposal(const StarList& reference, std::size_t references, const StarList& frame, std::size_t frames,
                      const std::vector<Correspondence>& voted) {
  Proposal best;
  for (std::size_t a = 0; a < voted.size(); ++a) {
    for (std::size_t b = a + 1; b < voted.size(); ++b) {
      if (voted[a].reference == voted[b].reference || voted[a].frame == voted[b].frame) continue;
      const Star& fa = frame.stars[voted[a].frame];
      const Star& fb = frame.stars[voted[b].frame];
      const Star& ra = reference.stars[voted[a].reference];
      const Star& rb = reference.stars[voted[b].reference];
      if (!(std::hypot(fb.x - fa.x, fb.y - fa.y) >= ShortestTriangleSide)) continue;
      Similarity similarity;
      similarity.turn = Over(Complex{rb.x - ra.x, rb.y - ra.y}, Complex{fb.x - fa.x, fb.y - fa.y});
      const double scale = std::hypot(similarity.turn.re, similarity.turn.im);
      if (!(std::abs(scale - 1.0) <= ScaleSearch)) continue;
      const Complex turned = Times(similarity.turn, Complex{fa.x, fa.y});
      similarity.offset = Complex{ra.x - turned.re, ra.y - turned.im};
      ++best.tried;
      const std::int32_t together = StarsBroughtTogether(reference, references, frame, frames, similarity);
      if (together > best.together) {
        best.together = together;
        best.similarity = similarity;
      }
    }
  }
  return best;
}

// Whether the winning proposal brings together clearly more stars than a
// similarity drawn at random would, over every proposal tried; its own two
// pairs do not count.
bool ProposalAboveChance(const Proposal& proposal, std::size_t references, std::size_t frames, std::int32_t width,
                         std::int32_t height) {
  if (proposal.together < FewestProposalStars) return false;
  const double area = static_cast<double>(width) * static_cast<double>(height);
  const double expected = static_cast<double>(frames) *
                          std::min(1.0, static_cast<double>(references) * std::numbers::pi * ProposalRadius *
                                            ProposalRadius / area);
  return proposal.tried * PoissonTail(expected, proposal.together - 2) < ChanceOdds;
}

// The frame's stars carried by the similarity, their errors kept.
StarList CarriedStars(const StarList& frame, const Similarity& similarity) {
  StarList carried = frame;
  for (Star& star : carried.stars) {
    const Complex at = Apply(similarity, star.x, star.y);
    star.x = at.re;
    star.y = at.im;
  }
  return carried;
}

// The similarity, or with rigid the rotation alone (scale 1), that fits the
// pairs best by weighted least squares, on the frame's original positions.
Similarity FitPairs(const StarList& frame, const std::vector<Pair>& pairs, const StarList& reference, bool rigid,
                    double* spread) {
  double weights = 0;
  Complex frameMean;
  Complex referenceMean;
  for (const Pair& pair : pairs) {
    const double w = 1.0 / pair.variance;
    weights += w;
    frameMean.re += w * frame.stars[pair.frame].x;
    frameMean.im += w * frame.stars[pair.frame].y;
    referenceMean.re += w * reference.stars[pair.reference].x;
    referenceMean.im += w * reference.stars[pair.reference].y;
  }
  frameMean = {frameMean.re / weights, frameMean.im / weights};
  referenceMean = {referenceMean.re / weights, referenceMean.im / weights};
  Complex product;  // sum of w conj(p) q
  double squares = 0;
  for (const Pair& pair : pairs) {
    const double w = 1.0 / pair.variance;
    const Complex p{frame.stars[pair.frame].x - frameMean.re, frame.stars[pair.frame].y - frameMean.im};
    const Complex q{reference.stars[pair.reference].x - referenceMean.re,
                    reference.stars[pair.reference].y - referenceMean.im};
    product.re += w * (p.re * q.re + p.im * q.im);
    product.im += w * (p.re * q.im - p.im * q.re);
    squares += w * (p.re * p.re + p.im * p.im);
  }
  Similarity fitted;
  if (rigid) {
    const double length = std::hypot(product.re, product.im);
    fitted.turn = {product.re / length, product.im / length};
  } else {
    fitted.turn = {product.re / squares, product.im / squares};
  }
  *spread = 1.0 / std::sqrt(squares);  // of each part of turn, for unit scatter
  const Complex turned = Times(fitted.turn, frameMean);
  fitted.offset = {referenceMean.re - turned.re, referenceMean.im - turned.im};
  return fitted;
}

// The pairs the similarity makes, refined a few rounds as a similarity;
// false when too few stay paired.
bool RefineSimilarity(const StarList& reference, const StarList& frame, Similarity* similarity,
                      std::vector<Pair>* pairs, double* scaleSpread) {
  for (int round = 0; round < SimilarityRounds; ++round) {
    const StarList carried = CarriedStars(frame, *similarity);
    std::vector<std::size_t> byColumn;
    OrderByColumn(carried, &byColumn);
    SelectPairs(reference, carried, byColumn, 0, 0, RotationSearchRadius, 0, pairs);
    if (static_cast<std::int32_t>(pairs->size()) < FewestPairs) return false;
    *similarity = FitPairs(frame, *pairs, reference, false, scaleSpread);
  }
  return true;
}

// Whether the fitted scale moves the frame's corners by more than
// LargestDistortion, clearly beyond the noise of the fit.
bool ScaleDiffers(const Similarity& similarity, const std::vector<Pair>& pairs, const StarList& reference,
                  const StarList& frame, double scaleSpread, std::int32_t width, std::int32_t height) {
  const double halfDiagonal = 0.5 * std::hypot(width, height);
  const double scale = std::hypot(similarity.turn.re, similarity.turn.im);
  double squares = 0;
  for (const Pair& pair : pairs) {
    const Complex at = Apply(similarity, frame.stars[pair.frame].x, frame.stars[pair.frame].y);
    const double ex = reference.stars[pair.reference].x - at.re;
    const double ey = reference.stars[pair.reference].y - at.im;
    squares += (ex * ex + ey * ey) / pair.variance;
  }
  const double freedom = std::max(1.0, 2.0 * static_cast<double>(pairs.size()) - 4.0);
  const double scatter = std::max(1.0, std::sqrt(squares / freedom));
  const double distortion = std::abs(scale - 1.0) * halfDiagonal;
  const double noise = scaleSpread * scatter * halfDiagonal;
  return !std::isfinite(distortion) || (distortion > LargestDistortion && distortion > DistortionSignificance * noise);
}

// The frame's stars turned by angle (radians) about the frame's centre.
Similarity TurnAboutCentre(double angle, double centreX, double centreY) {
  Similarity turn;
  turn.turn = {std::cos(angle), std::sin(angle)};
  const Complex turned = Times(turn.turn, Complex{centreX, centreY});
  turn.offset = {centreX - turned.re, centreY - turned.im};
  return turn;
}

double AngleOf(Complex turn) { return std::atan2(turn.im, turn.re); }

// The frame's stars turned about its centre by angle (radians) leave the
// translation (cx, cy), refined as for unturned frames; the angle is then
// refitted on its pairs, until it settles. turned: the frame's stars at the
// last angle.
void RefineTurn(const StarList& reference, const StarList& frame, double centreX, double centreY, double* angle,
                double* cx, double* cy, std::vector<Pair>* pairs, StarList* turned) {
  for (int round = 0; round < AngleRounds; ++round) {
    *turned = CarriedStars(frame, TurnAboutCentre(*angle, centreX, centreY));
    RefineShift(reference, *turned, cx, cy, pairs);
    if (static_cast<std::int32_t>(pairs->size()) < FewestPairs) break;
    double spread = 0;
    const double correction = AngleOf(FitPairs(*turned, *pairs, reference, true, &spread).turn);
    *angle += correction;
    if (std::abs(correction) < SettledAngle) break;
  }
}

// The angle (radians, taken to -180 < degrees <= 180), the translation and
// the pairs' residual into the result.
void KeepTurn(double angle, double cx, double cy, const std::vector<Pair>& pairs, Registration* result) {
  double degrees = std::remainder(angle * 180.0 / std::numbers::pi, 360.0);
  if (degrees <= -180.0) degrees += 360.0;
  result->dx = static_cast<float>(cx);
  result->dy = static_cast<float>(cy);
  result->angle = static_cast<float>(degrees);
  result->residual = ResidualAfterShift(pairs, cx, cy);
}

void RegisterRotation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                      Registration* result) {
  if (reference.stars.size() < FewestPairs || frame.stars.size() < FewestPairs) {
    result->outcome = RegistrationOutcome::TooFewStars;
    return;
  }
  const std::size_t references = std::min(reference.stars.size(), TriangleStars);
  const std::size_t frames = std::min(frame.stars.size(), TriangleStars);
  std::vector<Triangle> referenceTriangles;
  std::vector<Triangle> frameTriangles;
  MakeTriangles(reference, references, &referenceTriangles);
  MakeTriangles(frame, frames, &frameTriangles);
  std::vector<Correspondence> voted;
  VoteCorrespondences(referenceTriangles, frameTriangles, frames, references, &voted);
  const Proposal proposal = BestProposal(reference, references, frame, frames, voted);
  if (!ProposalAboveChance(proposal, references, frames, width, height)) {
    result->outcome = RegistrationOutcome::NoCommonStars;
    return;
  }
  Similarity similarity = proposal.similarity;
  std::vector<Pair> pairs;
  double scaleSpread = 0;
  if (!RefineSimilarity(reference, frame, &similarity, &pairs, &scaleSpread)) {
    result->matched = static_cast<std::int32_t>(pairs.size());
    result->outcome = RegistrationOutcome::TooFewMatched;
    return;
  }
  if (ScaleDiffers(similarity, pairs, reference, frame, scaleSpread, width, height)) {
    result->matched = static_cast<std::int32_t>(pairs.size());
    result->outcome = RegistrationOutcome::OtherScale;
    return;
  }
  // At scale 1: the frame turned about its centre leaves a translation,
  // refined as for unturned frames; the angle is refitted on its pairs.
  const double centreX = 0.5 * (width - 1);
  const double centreY = 0.5 * (height - 1);
  double angle = AngleOf(similarity.turn);
  const Complex centreLands = Apply(similarity, centreX, centreY);
  double cx = centreLands.re - centreX;
  double cy = centreLands.im - centreY;
  StarList turned;
  RefineTurn(reference, frame, centreX, centreY, &angle, &cx, &cy, &pairs, &turned);
  result->matched = static_cast<std::int32_t>(pairs.size());
  if (result->matched < FewestPairs) {
    result->outcome = RegistrationOutcome::TooFewMatched;
    return;
  }
  if (NeedsMoreThanTranslation(turned, pairs, cx, cy, width, height)) {
    result->outcome = RegistrationOutcome::OtherScale;
    return;
  }
  result->outcome = RegistrationOutcome::Registered;
  KeepTurn(angle, cx, cy, pairs, result);
}

}  // namespace

Failure MatchTranslation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                         Registration* result) {
  *result = Registration();
  result->starsFound = static_cast<std::int32_t>(frame.stars.size());
  result->medianFwhm = frame.medianFwhm;
  if (width < 1 || height < 1) return Failure();
  try {
    Register(reference, frame, width, height, result);
  } catch (const std::bad_alloc&) {
    *result = Registration();
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure();
}

Failure MatchRotation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                      Registration* result) {
  *result = Registration();
  result->starsFound = static_cast<std::int32_t>(frame.stars.size());
  result->medianFwhm = frame.medianFwhm;
  if (width < 1 || height < 1) return Failure();
  try {
    RegisterRotation(reference, frame, width, height, result);
  } catch (const std::bad_alloc&) {
    *result = Registration();
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure();
}

StarList ReferenceStarsInFrame(const StarList& reference, const Registration& registration, std::int32_t width,
                               std::int32_t height) {
  // r = R(angle) (f - c) + c + d, so f = R(-angle) (r - c - d) + c.
  const double centreX = 0.5 * (width - 1);
  const double centreY = 0.5 * (height - 1);
  const double angle = static_cast<double>(registration.angle) * std::numbers::pi / 180.0;
  const Complex back{std::cos(angle), -std::sin(angle)};
  StarList places;
  places.medianFwhm = reference.medianFwhm;
  places.stars.reserve(reference.stars.size());
  for (const Star& star : reference.stars) {
    const Complex turned = Times(back, Complex{star.x - centreX - registration.dx, star.y - centreY - registration.dy});
    Star place = star;
    place.x = turned.re + centreX;
    place.y = turned.im + centreY;
    places.stars.push_back(place);
  }
  return places;
}

Failure RefineOnMeasuredStars(const StarList& reference, const StarList& measured, std::int32_t placesInFrame,
                              std::int32_t width, std::int32_t height, bool rotations, Registration* result) {
  if (result->outcome != RegistrationOutcome::Registered) return Failure();
  try {
    std::vector<Pair> pairs;
    double cx = result->dx;
    double cy = result->dy;
    double angle = static_cast<double>(result->angle) * std::numbers::pi / 180.0;
    StarList turned;
    if (rotations) {
      RefineTurn(reference, measured, 0.5 * (width - 1), 0.5 * (height - 1), &angle, &cx, &cy, &pairs, &turned);
    } else {
      RefineShift(reference, measured, &cx, &cy, &pairs);
    }
    // A transform that chance gave the search finds few of the reference's
    // stars where it puts them; the right one finds most of them.
    if (ConfirmingShare * static_cast<double>(placesInFrame) > static_cast<double>(pairs.size())) {
      result->outcome = RegistrationOutcome::NoCommonStars;
      return Failure();
    }
    if (static_cast<std::int32_t>(pairs.size()) <= result->matched) return Failure();
    result->matched = static_cast<std::int32_t>(pairs.size());
    // The pairs now reach over the whole frame: a turn or a change of scale
    // that the search's stars could not show refuses the frame as there.
    if (NeedsMoreThanTranslation(rotations ? turned : measured, pairs, cx, cy, width, height)) {
      result->outcome = rotations ? RegistrationOutcome::OtherScale : RegistrationOutcome::NotATranslation;
      return Failure();
    }
    KeepTurn(angle, cx, cy, pairs, result);
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure();
}
