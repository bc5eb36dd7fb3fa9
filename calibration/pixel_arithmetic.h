// The per-pixel arithmetic of the two passes, every operation in 32-bit float
// in a fixed order so that a run is reproducible bit for bit.
#pragma once

#include "calibration.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// The mean of the darks' sum at one cell; the divisor counts every dark taken in.
inline float DarkMean(float darkSum, std::int64_t darkCount) {
  return darkSum / static_cast<float>(darkCount);
}

// 1 when the value is infinite or NaN (its exponent all ones), 0 otherwise:
// tested on the bits, so that the loops that join it run on vectors.
inline std::uint32_t Unfinite(float value) {
  constexpr std::uint32_t Exponent = 0x7F800000u;
  return static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(value) & Exponent) == Exponent);
}

// when ? a : b, chosen on the bits, which the compiler turns into a vector
// comparison and mask where a branch would keep the loop scalar.
inline float Pick(bool when, float a, float b) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(when);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) | (std::bit_cast<std::uint32_t>(b) & ~mask));
}

// The float mean against the integer, as real numbers (both exact in double).
inline bool MeanIsVeryHot(float mean, std::int32_t veryHotLevel) {
  return static_cast<double>(mean) > static_cast<double>(veryHotLevel);
}

// A dark level lets its pixel in when it is a number whose truncation toward
// zero is below the threshold, comparing as real numbers (levels beyond the
// 32-bit range included). For a whole threshold t, trunc(level) < t holds
// exactly when level < t for a level >= 0, and when level <= t - 1 below 0;
// both sides are exact in double, and a NaN fails both comparisons.
inline bool DarkLevelAccepted(float darkLevel, std::int32_t threshold) {
  const double level = darkLevel;
  const double whole = threshold;
  return level >= 0.0 ? level < whole : level <= whole - 1.0;
}

// The largest float f with MeanIsVeryHot(f) false: a float mean exceeds the
// level exactly when it exceeds this float, which the sweeps compare directly.
inline float VeryHotCutoff(std::int32_t veryHotLevel) {
  float cutoff = static_cast<float>(veryHotLevel);
  if (static_cast<double>(cutoff) > static_cast<double>(veryHotLevel)) {
    cutoff = std::nextafter(cutoff, -std::numeric_limits<float>::infinity());
  }
  return cutoff;
}

// The smallest float refused at this threshold: the accepted levels are
// exactly the floats below it (a NaN is neither below nor accepted). The
// boundary lies at the threshold, or one below it for a threshold of 0 or
// less, so a few steps from there find it.
inline float LowestRefusedLevel(std::int32_t threshold) {
  const double boundary = threshold >= 1 ? threshold : static_cast<double>(threshold) - 1.0;
  float level = static_cast<float>(boundary);
  while (DarkLevelAccepted(level, threshold)) level = std::nextafter(level, std::numeric_limits<float>::infinity());
  for (;;) {
    const float below = std::nextafter(level, -std::numeric_limits<float>::infinity());
    if (DarkLevelAccepted(below, threshold)) return level;
    level = below;
  }
}

// A pixel is taken in all three planes or in none.
inline bool PixelAccepted(float level0, float level1, float level2, std::int32_t threshold) {
  return DarkLevelAccepted(level0, threshold) && DarkLevelAccepted(level1, threshold) &&
         DarkLevelAccepted(level2, threshold);
}

inline float DarkSubtracted(float lightLevel, float darkLevel) { return lightLevel - darkLevel; }

// A dark taken at another exposure than the lights: its excess over the bias
// scaled to theirs.
inline float ScaledDarkLevel(float darkMean, float biasMean, float scale) {
  return biasMean + scale * (darkMean - biasMean);
}

// A master flat's response at one sample, normalised by its plane's median.
inline float NormalisedFlat(float flatMean, float planeMedian) { return flatMean / planeMedian; }

// A photosite whose normalised response is not a number at least floor (and
// above 0) records too little light to be corrected: it is refused.
inline bool FlatResponseAccepted(float response, float floor) { return response >= floor && response > 0.0f; }

// What a light's dark-subtracted sample is multiplied by: one multiply per sample.
inline float FlatGain(float response) { return 1.0f / response; }

struct BilinearWeights {
  float w00 = 1.0f;
  float w10 = 0.0f;
  float w01 = 0.0f;
  float w11 = 0.0f;
};

// The complements are formed first; then a fraction above 1 becomes 1 and a
// complement below 0 becomes 0, each in its own axis.
inline void BilinearWeightsFromShift(const ImageShift* shift, BilinearWeights* weights) {
  float fx = shift->fractionX;
  float fy = shift->fractionY;
  float cx = 1.0f - fx;
  float cy = 1.0f - fy;
  if (fx > 1.0f) fx = 1.0f;
  if (fy > 1.0f) fy = 1.0f;
  if (cx < 0.0f) cx = 0.0f;
  if (cy < 0.0f) cy = 0.0f;
  weights->w00 = cx * cy;
  weights->w10 = fx * cy;
  weights->w01 = cx * fy;
  weights->w11 = fx * fy;
}

// A frame turned by angle degrees about its centre (cx, cy), then shifted:
// its pixel (x, y) lands on the reference at R(angle) ((x, y) - c) + c + (dx, dy).
struct FrameTurn {
  double cosine = 1.0;
  double sine = 0.0;
  double centreX = 0.0;
  double centreY = 0.0;
  double dx = 0.0;
  double dy = 0.0;
};

// Quarter turns exactly, so that a meridian flip's pixels land on whole positions.
inline FrameTurn FrameTurnOf(float dx, float dy, float angle, std::int32_t width, std::int32_t height) {
  FrameTurn turn;
  const double degrees = std::remainder(static_cast<double>(angle), 360.0);
  const double quarters = degrees / 90.0;
  if (quarters == std::floor(quarters)) {
    const int quarter = static_cast<int>(quarters) & 3;
    turn.cosine = quarter == 0 ? 1.0 : (quarter == 2 ? -1.0 : 0.0);
    turn.sine = quarter == 1 ? 1.0 : (quarter == 3 ? -1.0 : 0.0);
  } else {
    const double radians = degrees * 3.14159265358979323846 / 180.0;
    turn.cosine = std::cos(radians);
    turn.sine = std::sin(radians);
  }
  turn.centreX = 0.5 * (static_cast<double>(width) - 1.0);
  turn.centreY = 0.5 * (static_cast<double>(height) - 1.0);
  turn.dx = dx;
  turn.dy = dy;
  return turn;
}

inline void TurnedPosition(const FrameTurn& turn, double x, double y, double* turnedX, double* turnedY) {
  const double u = x - turn.centreX;
  const double v = y - turn.centreY;
  *turnedX = turn.cosine * u - turn.sine * v + turn.centreX + turn.dx;
  *turnedY = turn.sine * u + turn.cosine * v + turn.centreY + turn.dy;
}

// The bilinear weights of a pixel landing at fractions (fx, fy) past its
// whole position, guarded as a shift's are.
inline void BilinearWeightsFromFractions(float fx, float fy, BilinearWeights* weights) {
  ImageShift shift;
  shift.fractionX = fx;
  shift.fractionY = fy;
  BilinearWeightsFromShift(&shift, weights);
}

inline float NormalisedSample(float weightedSum, float weightSum) {
  return weightSum > 0.0f ? weightedSum / weightSum : weightedSum;
}
