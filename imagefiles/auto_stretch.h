// A picture's automatic stretch, for looking at a stack without choosing its
// levels: in each plane, black just below the sky's background, white at the
// brightest sample of the three planes, and a mid-tone curve that lifts the
// sky to a quarter of the way up, so that faint nebulosity shows. The levels
// come from an even subsample of the image's pixels (and its brightest
// sample), the same rule wherever a stack is shown.
#pragma once

#include "image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// The sky's black level lies this many of its robust standard deviations
// below its median in a stretched picture.
constexpr double PreviewBlackSigmas = 2.8;
// The mid-tone curve puts the sky's median at this share of white.
constexpr double PreviewSkyLevel = 0.25;
// About this many pixels are sampled for the levels, whatever the image's size.
constexpr std::int64_t StretchSampledPixels = 1 << 20;

// One plane's levels over the finite samples of an image: the median and the
// robust standard deviation (1.4826 times the median absolute deviation) of
// a sample of its pixels, and its brightest sample.
struct PlaneLevels {
  double median = 0.0;
  double sigma = 0.0;
  double brightest = 0.0;
  bool measured = false;  // false when the image holds no finite sample
};

// One plane's stretch: where it starts and how far it goes (span 0 for a
// plane that shows nothing), and the mid-tone curve's balance.
struct PlaneStretch {
  double black = 0.0;
  double span = 0.0;
  double balance = 0.5;
};

struct AutoStretch {
  PlaneLevels levels[PlaneCount];
  PlaneStretch planes[PlaneCount];
};

// The step that samples about StretchSampledPixels of width x height pixels:
// pixel k (counted along the rows from the top) is sampled when k % step is 0.
std::int64_t StretchStep(std::int32_t width, std::int32_t height);

// The finite samples of every sampled pixel, per plane.
struct StretchSamples {
  std::int64_t step = 1;
  std::vector<float> planes[PlaneCount];
};

// Takes in the sampled pixels of image row y (width pixels, three floats each).
void SampleRowForStretch(const float* row, std::int32_t width, std::int32_t y, StretchSamples* samples);

// Adds the samples of another part of the image (of the same step).
void MergeStretchSamples(const StretchSamples& part, StretchSamples* samples);

// One plane's levels from its samples (which it reorders) and its brightest sample.
PlaneLevels LevelsFromSamples(std::vector<float>* samples, double brightest);

// Each plane from blackSigmas below its median to the brightest sample of
// all planes; with a sky level (above 0), the balance that takes the sky's
// median there.
AutoStretch StretchFromLevels(const PlaneLevels levels[PlaneCount], double blackSigmas, double skyLevel);

// The mid-tone curve of x in [0, 1] with balance m in (0, 1): 0, m and 1 go
// to 0, 1/2 and 1; and the balance that takes x to target.
double MidtoneTransfer(double x, double m);
double MidtoneBalance(double x, double target);

// A sample's place between its plane's black and white, in [0, 1]; 0 when
// not finite. Inline, so that the loops over a picture's samples keep it in.
inline double StretchedPlace(float sample, const PlaneStretch& stretch) {
  if (!std::isfinite(sample) || stretch.span <= 0.0) return 0.0;
  return std::clamp((static_cast<double>(sample) - stretch.black) / stretch.span, 0.0, 1.0);
}

// The whole number nearest a value in [0, 2^52), halves away from zero, as
// std::lround gives it, without the call.
inline std::int64_t RoundedPlace(double value) {
  const double whole = std::trunc(value);
  return static_cast<std::int64_t>(whole) + (value - whole >= 0.5 ? 1 : 0);
}

// The 8-bit byte of a sample of a plane through the stretch and its mid-tone curve.
std::uint8_t PreviewByte(float sample, const PlaneStretch& stretch);

// The bytes of one image row of width pixels, three samples each.
void StretchRow(const float* samples, std::int32_t width, const AutoStretch& stretch, std::uint8_t* bytes);
