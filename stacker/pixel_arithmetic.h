// The per-pixel arithmetic of the two passes, every operation in 32-bit float
// in a fixed order so that a run is reproducible bit for bit.
#pragma once

#include "plane_image.h"
#include "stacker.h"

#include <cmath>
#include <cstdint>

// The mean of the darks' sum at one cell; the divisor counts every dark taken in.
inline float DarkMean(float darkSum, std::int64_t darkCount) {
  return darkSum / static_cast<float>(darkCount);
}

// The float mean against the integer, as real numbers (both exact in double).
inline bool MeanIsVeryHot(float mean, std::int32_t veryHotLevel) {
  return static_cast<double>(mean) > static_cast<double>(veryHotLevel);
}

// A dark level lets its pixel in when it is a number whose truncation toward
// zero is below the threshold; levels beyond the 32-bit range compare as real numbers.
inline bool DarkLevelAccepted(float darkLevel, std::int32_t threshold) {
  if (std::isnan(darkLevel)) return false;
  return std::trunc(static_cast<double>(darkLevel)) < static_cast<double>(threshold);
}

// A pixel is taken in all three planes or in none.
inline bool PixelAccepted(PlaneImage darkMask, std::int32_t x, std::int32_t y, std::int32_t threshold) {
  return DarkLevelAccepted(darkMask[0][x][y], threshold) && DarkLevelAccepted(darkMask[1][x][y], threshold) &&
         DarkLevelAccepted(darkMask[2][x][y], threshold);
}

inline float DarkSubtracted(float lightLevel, float darkLevel) { return lightLevel - darkLevel; }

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

// One share of a pixel's value, weight 0 included.
inline void AddShare(float* stackCell, float* weightCell, float value, float weight) {
  *weightCell += weight;
  *stackCell += value * weight;
}

inline float NormalisedSample(float weightedSum, float weightSum) {
  return weightSum > 0.0f ? weightedSum / weightSum : weightedSum;
}
