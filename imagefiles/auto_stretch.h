// A picture's automatic stretch, for looking at a stack without choosing its
// levels: black just below the sky's background, white at the brightest
// stars, and a mid-tone curve that lifts the background to a quarter of the
// way up, so that faint nebulosity shows. The levels come from an even
// subsample of the image's pixels; the same levels for the three planes keep
// the picture's colour balance.
#pragma once

#include "image.h"

#include <cstdint>
#include <vector>

// The background lies this many of its robust standard deviations above black.
constexpr double StretchBlackSigmas = 2.8;
// Where the background lands after the mid-tone curve, 0 black to 1 white.
constexpr double StretchBackgroundTarget = 0.25;
// The share of the sampled samples above white: the cores of the brightest stars.
constexpr double StretchWhiteShare = 1e-4;
// About this many pixels are sampled, whatever the image's size.
constexpr std::int64_t StretchSampledPixels = 1 << 20;

// The samples of one plane of every sampled pixel.
struct StretchSamples {
  std::int64_t step = 1;  // one pixel in step, counted along the rows from the top
  std::vector<float> planes[PlaneCount];
};

struct AutoStretch {
  float background[PlaneCount] = {0, 0, 0};  // the planes' medians
  float noise[PlaneCount] = {0, 0, 0};       // their robust standard deviations
  float black = 0.0f;
  float white = 1.0f;
  float midtone = 0.5f;  // the curve's balance: the level that becomes one half
};

// The step that samples about StretchSampledPixels of width x height pixels.
std::int64_t StretchStep(std::int32_t width, std::int32_t height);

// Takes in the sampled pixels of image row y (width pixels, three floats each).
void SampleRowForStretch(const float* row, std::int32_t width, std::int32_t y, StretchSamples* samples);

// Adds the samples of another part of the image (the same step).
void MergeStretchSamples(const StretchSamples& part, StretchSamples* samples);

// The levels from the samples (which it reorders). NaN samples are left out.
AutoStretch ChooseAutoStretch(StretchSamples* samples);

// The byte of one sample: its place between black and white, clamped, through
// the mid-tone curve, rounded; NaN gives 0.
std::uint8_t StretchedByte(float sample, const AutoStretch& stretch);

// The bytes of one image row of width pixels, three samples each.
void StretchRow(const float* samples, std::int32_t width, const AutoStretch& stretch, std::uint8_t* bytes);
