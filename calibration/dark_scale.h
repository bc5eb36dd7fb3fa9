// The dark scale that leaves the least noise in the calibrated lights, for
// darks taken at another exposure than the lights.
#pragma once

#include "calibration.h"
#include "image.h"

#include <cstdint>

// The largest dark scale chosen.
constexpr float LargestChosenDarkScale = 4.0f;

// Measured on the first lights: K, between 0 and LargestChosenDarkScale, for
// which light - bias - K x (dark mean - bias) stands least out of its eight
// neighbours, in least squares, over the photosites whose darks' excess over
// the bias stands out of theirs far beyond its own noise (hot and warm
// pixels, whose dark current the lights hold too) and whose levels are clear
// of the camera's clipping. The sky and the stars change little from one
// pixel to the next and not with the darks, so they leave K unbiased; a
// photosite far off the first fit (a star's peak, a cosmic ray) is left out
// of the second. darkSums holds the sums of darkCount darks. *measured is
// false, and *scale 1, when no photosite's excess stands out.
Failure ChooseDarkScale(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        const FloatImage& darkSums, std::int64_t darkCount, const FloatImage& biasMeans,
                        float* scale, bool* measured);
