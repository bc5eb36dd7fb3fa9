// The dark scale that leaves the least noise in the calibrated lights, for
// darks taken at another exposure than the lights.
#pragma once

#include "calibration.h"
#include "image.h"

#include <cstdint>

// The largest dark scale chosen.
constexpr float LargestChosenDarkScale = 4.0f;

// Measured on the first light: K, between 0 and LargestChosenDarkScale, for
// which light - bias - K x (dark mean - bias) varies least from each pixel to
// its right neighbour, over the pixels where the darks' excess over the bias
// changes far beyond its own noise (hot and warm pixels, whose dark current
// the lights hold too). The sky and the stars change little from one pixel
// to the next and not with the darks, so they leave the least-squares K
// unbiased. darkSums holds the sums of darkCount darks. *measured is false,
// and *scale 1, when no pixel's excess stands out.
Failure ChooseDarkScale(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        const FloatImage& darkSums, std::int64_t darkCount, const FloatImage& biasMeans,
                        float* scale, bool* measured);
