// Small statistics both matchers use: the chance that coincidences reach a
// count and the variance of a pair's difference of positions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "star_detection.h"

// P(X >= count) for a Poisson variable of mean expected.
inline double PoissonTail(double expected, std::int32_t count) {
  if (count <= 0) return 1;
  if (!(expected > 0)) return 0;
  if (count <= expected) return 1;
  double tail = 0;
  for (std::int32_t k = count; k < count + 1000; ++k) {
    double term = std::exp(-expected + k * std::log(expected) - std::lgamma(k + 1.0));
    tail += term;
    if (term < tail * 1e-12) break;
  }
  return std::min(1.0, tail);
}

// A floor on each coordinate's error, for the few stars whose fit claims less.
constexpr double PositionFloor = 0.01;

inline double PairVariance(const Star& reference, const Star& frame) {
  return reference.error * reference.error + frame.error * frame.error + PositionFloor * PositionFloor;
}
