// What the translation's search and the rotation's share: the pairs of a
// reference star and a frame star, their selection around a shift, the shift
// refined on them, the check that they need no turn, and the translation's
// registration itself (star_matching.cpp), which the rotation's search tries first.
#pragma once

#include "star_matching.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

constexpr std::int32_t FewestPairs = 3;
// Odds, over the whole search, that chance coincidences alone give the best vote.
constexpr double ChanceOdds = 1e-3;
// What a rotation or a change of scale may move the frame's corners by; a
// larger one refuses the frame when the pairs show it beyond their noise.
constexpr double LargestDistortion = 0.25;
constexpr double DistortionSignificance = 3.0;
// A registration stands when the reference's stars measured where it puts
// them in the frame pair with at least this share of those in the frame.
constexpr double ConfirmingShare = 0.25;

struct Pair {
  std::size_t reference = 0;
  std::size_t frame = 0;
  double dx = 0;
  double dy = 0;
  double variance = 0;  // of each coordinate of the difference
};

// Frame stars in order of column, for looking up the ones near a column.
void OrderByColumn(const StarList& frame, std::vector<std::size_t>* order);

// One-to-one pairs around the shift (cx, cy): each reference star takes the
// frame star whose difference lies nearest the shift, within the tolerance
// and, when scale is given, within PairCut x scale of the pair's error; a
// frame star claimed twice stays with the nearer claim.
void SelectPairs(const StarList& reference, const StarList& frame, const std::vector<std::size_t>& byColumn,
                 double cx, double cy, double tolerance, double scale, std::vector<Pair>* pairs);

// The shift refined on the pairs selected around it, again until they settle.
void RefineShift(const StarList& reference, const StarList& frame, double* cx, double* cy, std::vector<Pair>* pairs);

// Whether a rotation and change of scale fitted to the pairs would move the
// frame's corners by more than LargestDistortion, clearly beyond the noise
// of that fit; also when the pairs cannot tell.
bool NeedsMoreThanTranslation(const StarList& frame, const std::vector<Pair>& pairs, double cx, double cy,
                              std::int32_t width, std::int32_t height);

// The pairs' RMS distance after the shift.
double ResidualAfterShift(const std::vector<Pair>& pairs, double cx, double cy);

// The translation's registration of the frame on the reference: the vote, the pairs, the checks.
void Register(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
              Registration* result);

// A frame's registration by registerFrame (which fills result), begun with
// the frame's own measures; a frame without pixels is left unregistered, and
// running out of memory ends as OutOfMemory with nothing registered.
template <typename Register>
Failure RegisterFrame(const StarList& frame, std::int32_t width, std::int32_t height, Registration* result,
                      const Register& registerFrame) {
  *result = Registration();
  result->starsFound = static_cast<std::int32_t>(frame.stars.size());
  result->medianFwhm = frame.medianFwhm;
  result->medianRoundness = frame.medianRoundness;
  if (width < 1 || height < 1) return Failure();
  try {
    registerFrame();
  } catch (const std::bad_alloc&) {
    *result = Registration();
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure();
}
