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

// Registration at any angle (triangles of bright stars propose the
// correspondences, then the pairs refine the angle and the shift), and a
// registered frame's transform refined on its stars measured at the reference's.

namespace {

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
Failure MatchRotation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                      Registration* result) {
  return RegisterFrame(frame, width, height, result,
                       [&] { RegisterRotation(reference, frame, width, height, result); });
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
