// The thresholds chosen from a master dark: its median and robust deviation
// over the sensor's pixels alone (a mosaic's over each plane's own
// photosites), the levels above them, the ceiling under the refused
// markers, and the levels given winning over the chosen ones.
#include "calibration_workspace.h"
#include "dark_thresholds.h"
#include "robust_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// A sensor of width x height pixels at column 3, row 2 of a canvas 5 pixels
// wider and 4 taller, whose margins hold a level no sensor pixel has.
constexpr float MarginLevel = 1.0e6f;

CanvasGeometry SensorWithMargins(std::int32_t width, std::int32_t height) {
  CanvasGeometry geometry;
  geometry.canvasWidth = width + 5;
  geometry.canvasHeight = height + 4;
  geometry.minShiftX = -3;
  geometry.minShiftY = -2;
  geometry.sensorWidth = width;
  geometry.sensorHeight = height;
  return geometry;
}

// The canvas with every sample at the margins' level, the sensor's pixels
// set by level(x, y, plane) counted from the sensor's first pixel.
template <typename Level>
FloatImage DarkOn(const CanvasGeometry& geometry, const Level& level) {
  FloatImage dark;
  EXPECT_TRUE(AllocateImage(geometry.canvasWidth, geometry.canvasHeight, &dark));
  for (std::int32_t y = 0; y < dark.height; ++y) {
    for (std::int32_t x = 0; x < dark.width; ++x) {
      const std::int32_t sensorX = x + geometry.minShiftX;
      const std::int32_t sensorY = y + geometry.minShiftY;
      const bool onSensor =
          sensorX >= 0 && sensorY >= 0 && sensorX < geometry.sensorWidth && sensorY < geometry.sensorHeight;
      for (int p = 0; p < PlaneCount; ++p) {
        PixelAt(&dark, x, y)[p] = onSensor ? level(sensorX, sensorY, p) : MarginLevel;
      }
    }
  }
  return dark;
}

ThresholdRule FromDark(std::int32_t threshold = 0, std::int32_t veryHotLevel = 0) {
  ThresholdRule rule;
  rule.choice = ThresholdChoice::FromDark;
  rule.thresholdSigmas = 10.0;
  rule.veryHotSigmas = 50.0;
  rule.threshold = threshold;
  rule.veryHotLevel = veryHotLevel;
  return rule;
}

// Five levels 96 .. 104 in equal numbers over the sensor: median 100, median
// absolute deviation 2.
float FiveLevels(std::int32_t x, std::int32_t y, int) { return 96.0f + 2.0f * static_cast<float>((x + 10 * y) % 5); }

TEST(DarkThresholds, TheLevelsStandTheRulesDeviationsAboveTheSensorsMedian) {
  const CanvasGeometry geometry = SensorWithMargins(10, 10);
  const FloatImage dark = DarkOn(geometry, FiveLevels);
  const ChosenThresholds chosen = ChooseThresholds(FromDark(), dark, geometry);
  const double sigma = MadToSigma * 2.0;
  EXPECT_TRUE(chosen.chosen);
  EXPECT_DOUBLE_EQ(chosen.darkMedian, 100.0);
  EXPECT_NEAR(chosen.darkSigma, sigma, 1e-4);
  EXPECT_EQ(chosen.threshold, static_cast<std::int32_t>(std::ceil(100.0 + 10.0 * sigma)));  // 130
  EXPECT_EQ(chosen.veryHotLevel, static_cast<std::int32_t>(std::ceil(100.0 + 50.0 * sigma)));  // 249
}

// One case per rule: what is chosen, and what the report says of the dark.
TEST(DarkThresholds, EachRuleChoosesItsLevels) {
  const CanvasGeometry geometry = SensorWithMargins(8, 6);
  const FloatImage flat100 = DarkOn(geometry, [](std::int32_t, std::int32_t, int) { return 100.0f; });
  const FloatImage aboveMarkers = DarkOn(geometry, [](std::int32_t, std::int32_t, int) { return 40000.0f; });
  ThresholdRule withoutDark;
  withoutDark.choice = ThresholdChoice::WithoutDark;
  ThresholdRule withoutDarkGiven = withoutDark;
  withoutDarkGiven.threshold = 400;
  struct Case {
    const char* what;
    ThresholdRule rule;
    const FloatImage* dark;
    std::int32_t threshold;
    std::int32_t veryHotLevel;
    double darkMedian;
  };
  const Case cases[] = {
      // No dark: nothing refused but the markers, no pixel very hot.
      {"without a dark", withoutDark, &flat100, HighestThreshold, NoVeryHotLevel, 0.0},
      {"without a dark, a threshold given", withoutDarkGiven, &flat100, 400, NoVeryHotLevel, 0.0},
      // A noiseless dark: the deviation taken as one unit.
      {"a noiseless dark", FromDark(), &flat100, 110, 150, 100.0},
      // Both given: the dark still measured for the report.
      {"both given", FromDark(7, 9), &flat100, 7, 9, 100.0},
      {"the very hot level given", FromDark(0, 9), &flat100, 110, 9, 100.0},
      // A dark above the markers: the threshold stays under them.
      {"a dark above the markers", FromDark(), &aboveMarkers, HighestThreshold, 40050, 40000.0},
  };
  for (const Case& c : cases) {
    const ChosenThresholds chosen = ChooseThresholds(c.rule, *c.dark, geometry);
    EXPECT_TRUE(chosen.chosen) << c.what;
    EXPECT_EQ(chosen.threshold, c.threshold) << c.what;
    EXPECT_EQ(chosen.veryHotLevel, c.veryHotLevel) << c.what;
    EXPECT_DOUBLE_EQ(chosen.darkMedian, c.darkMedian) << c.what;
  }
}

// A raw mosaic's master dark holds each photosite in its own plane and 0 in
// the other two: measured over the whole plane, the zeros would be its
// median. Each plane is measured over its own photosites, whatever the
// pattern and wherever the sensor lies on the canvas.
TEST(DarkThresholds, AMosaicsDarkIsMeasuredOnEachPlanesOwnPhotosites) {
  CanvasGeometry geometry = SensorWithMargins(12, 8);
  geometry.filter.mosaic = true;
  const std::int8_t patterns[][2][2] = {{{0, 1}, {1, 2}}, {{2, 1}, {1, 0}}, {{1, 0}, {2, 1}}};
  const float planeLevels[PlaneCount] = {100.0f, 200.0f, 300.0f};
  for (const auto& pattern : patterns) {
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 2; ++column) geometry.filter.planes[row][column] = pattern[row][column];
    }
    const FloatImage dark = DarkOn(geometry, [&](std::int32_t x, std::int32_t y, int p) {
      return FilterPlane(geometry.filter, x, y) == p ? planeLevels[p] : 0.0f;
    });
    const DarkLevels levels = MeasureMasterDark(dark, geometry);
    EXPECT_DOUBLE_EQ(levels.median, 200.0) << int{pattern[0][0]};
    EXPECT_DOUBLE_EQ(levels.sigma, 0.0) << int{pattern[0][0]};
  }
}

}  // namespace
