// The two thresholds of a run that chooses them itself (lumnight): from the
// master dark's own levels, measured on the darks' means before any pixel
// is marked very hot, or, without a master dark, levels that refuse nothing
// but the refused markers; a level given on the command line wins over the
// chosen one.
#pragma once

#include "calibration.h"
#include "image.h"

#include <cstdint>

// The deviation is taken as at least one unit, so that the quantised darks
// of an 8-bit camera do not refuse their own noise.
constexpr double SmallestDarkSigma = 1.0;
// Levels at or above the marker are refused pixels (very hot neighbourhoods,
// pixels the flat refuses): no chosen threshold lets them through.
constexpr std::int32_t HighestThreshold = static_cast<std::int32_t>(DefectMarker);

enum class ThresholdChoice {
  AsSet,        // the settings' own, as the command line gave them
  WithoutDark,  // no master dark: HighestThreshold and no very hot level
  FromDark,     // measured on the master dark
};

// How a run's thresholds are taken. From the dark, ValeurSeuil stands
// thresholdSigmas robust deviations above the dark's median (at most
// HighestThreshold) and ValeurVeryHotPixel veryHotSigmas above it.
struct ThresholdRule {
  ThresholdChoice choice = ThresholdChoice::AsSet;
  double thresholdSigmas = 0.0;
  double veryHotSigmas = 0.0;
  std::int32_t threshold = 0;     // given, whatever the choice; 0 for none
  std::int32_t veryHotLevel = 0;  // given; 0 for none
};

// The thresholds a rule chose, and the master dark's levels they came from.
struct ChosenThresholds {
  bool chosen = false;  // false for AsSet, and before the choice (a failure may come first)
  std::int32_t threshold = 0;
  std::int32_t veryHotLevel = 0;
  double darkMedian = 0.0;  // FromDark: the master dark's, the mean of its three planes'
  double darkSigma = 0.0;
};

// The master dark's median and robust deviation over the sensor, each the
// mean of the three planes' (a mosaic's planes over their own photosites).
struct DarkLevels {
  double median = 0.0;
  double sigma = 0.0;
};
DarkLevels MeasureMasterDark(const FloatImage& darkMask, const CanvasGeometry& geometry);

// The whole level sigmas deviations (at least SmallestDarkSigma) above the
// median, rounded up, within [1, NoVeryHotLevel].
std::int32_t LevelAbove(double median, double sigma, double sigmas);

// The rule's thresholds (not for AsSet); darkMeans, the dark mask holding
// the darks' means, is read for FromDark alone.
ChosenThresholds ChooseThresholds(const ThresholdRule& rule, const FloatImage& darkMeans,
                                  const CanvasGeometry& geometry);
