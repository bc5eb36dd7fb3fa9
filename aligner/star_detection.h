// The stars of one colour frame whose master dark has already been
// subtracted. The three planes are summed; a robust background and noise are
// estimated in tiles; stars are found as local peaks of a matched-filter image
// and each is measured by a small Gaussian fit on the summed samples.
#pragma once

#include <cstdint>
#include <vector>

#include "file_errors.h"

struct Star {
  double x = 0;      // column of the centre, pixel centres at whole numbers
  double y = 0;      // row of the centre, row 0 the top
  double flux = 0;   // fitted signal of the three planes together, ADU
  double sigma = 0;  // fitted Gaussian sigma, pixels
  double error = 0;  // standard error of x and of y, pixels, from the fit's residuals
};

struct StarList {
  std::vector<Star> stars;  // brightest first, at most MostStarsPerFrame
  double medianFwhm = 0;    // of the stars kept, pixels; 0 without stars
};

constexpr std::int32_t MostStarsPerFrame = 500;

// samples: width x height pixels of 3 floats, rows from the top, as a
// FloatImage holds them. refused: one byte per pixel, 1 where the pixel must
// not be used (a defect of the master dark), or nullptr when none is. A
// sample at or above saturationLevel may have been clipped: pass the lowest
// value a clipped sample can have after the dark subtraction (+infinity when
// nothing clips). A star is dropped when its measuring window holds a refused
// pixel, a clipped or non-finite sample, or a sample the fit cannot explain
// (a defect or a dead column), and when it is sharper than a star can be.
// The result does not depend on threadCount. Fails only for lack of memory.
Failure FindStars(const float* samples, std::int32_t width, std::int32_t height, const std::uint8_t* refused,
                  float saturationLevel, std::int32_t threadCount, StarList* stars);
