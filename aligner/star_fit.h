// A star measured in its window: a circular Gaussian fitted to the
// window's samples by Levenberg-Marquardt steps (centre, amplitude,
// background and width free), the samples it must explain, the centre's
// standard error, and the roundness of the star's image from its second
// moments.
#pragma once

#include "star_detection.h"

#include <cstdint>

// The window: 11 x 11 samples about the star's pixel, row after row.
constexpr std::int32_t FitRadius = StarWindowRadius;
constexpr std::int32_t FitSide = 2 * FitRadius + 1;
constexpr std::int32_t FitPixels = FitSide * FitSide;
// The widths a star's fit may end at: a star's image is never sharper (a hot
// pixel or a cosmic ray is), nor broader.
constexpr double SharpestSigma = 0.5;
constexpr double BroadestSigma = 4.0;

// The star of a window whose centre pixel is (cx, cy): its fit started at
// (startX, startY) from that pixel with the given amplitude above the level
// and the given sigma; noise (of one summed sample) for the samples the fit
// must explain. False when the fit fails, ends too sharp or too broad, or
// leaves a sample unexplained.
bool MeasureWindow(const double values[FitPixels], std::int32_t cx, std::int32_t cy, double startX, double startY,
                   double level, double amplitude, double startSigma, double noise, Star* star);
