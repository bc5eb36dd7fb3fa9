#include "dark_thresholds.h"

#include "auto_stretch.h"
#include "calibration_workspace.h"
#include "frame_rows.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Plane p's median and robust deviation over the area, from about
// StretchSampledPixels of its pixels taken into values, which must hold
// PlaneSpreadSamples(area) without growing (its brightest not measured).
static PlaneLevels MeasurePlaneSpread(const FloatImage& image, int plane, const CanvasArea& area,
                                      std::vector<float>* values) {
  const std::int32_t width = area.endColumn - area.firstColumn;
  const std::int32_t height = area.endRow - area.firstRow;
  values->clear();
  if (width <= 0 || height <= 0) return PlaneLevels{};
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  const std::int64_t step = StretchStep(width, height);
  for (std::int64_t k = 0; k < pixels; k += step) {
    const float sample = PixelAt(image, area.firstColumn + static_cast<std::int32_t>(k % width),
                                 area.firstRow + static_cast<std::int32_t>(k / width))[plane];
    if (std::isfinite(sample)) values->push_back(sample);
  }
  return LevelsFromSamples(values, -HUGE_VAL);
}

static std::size_t PlaneSpreadSamples(const CanvasArea& area) {
  const std::int32_t width = area.endColumn - area.firstColumn;
  const std::int32_t height = area.endRow - area.firstRow;
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(static_cast<std::int64_t>(width) * height / StretchStep(width, height) + 1);
}

// A raw mosaic's master dark holds each photosite's value in its own plane
// and 0 in the other two: each plane's samples are its own photosites, taken
// from a sample of the sensor's 2 x 2 cells (whole cells, so that every
// pattern gives each plane its share whatever the sampling step).
static void SamplePhotosites(const FloatImage& darkMask, const CanvasGeometry& geometry,
                             std::vector<float> samples[PlaneCount]) {
  const CanvasArea sensor = SensorArea(geometry);
  const std::int32_t cellsWide = (sensor.endColumn - sensor.firstColumn) / 2;
  const std::int32_t cellsHigh = (sensor.endRow - sensor.firstRow) / 2;
  if (cellsWide <= 0 || cellsHigh <= 0) return;
  const std::int64_t cells = static_cast<std::int64_t>(cellsWide) * cellsHigh;
  const std::int64_t step = StretchStep(cellsWide, cellsHigh);
  // A plane has at most two photosites of each cell (the greens of RGGB).
  for (int p = 0; p < PlaneCount; ++p) samples[p].reserve(static_cast<std::size_t>(2 * (cells / step + 1)));
  for (std::int64_t k = 0; k < cells; k += step) {
    const std::int32_t x = static_cast<std::int32_t>(2 * (k % cellsWide));
    const std::int32_t y = static_cast<std::int32_t>(2 * (k / cellsWide));
    for (std::int32_t cellY = y; cellY < y + 2; ++cellY) {
      for (std::int32_t cellX = x; cellX < x + 2; ++cellX) {
        const int plane = FilterPlane(geometry.filter, cellX, cellY);
        const float sample = PixelAt(darkMask, sensor.firstColumn + cellX, sensor.firstRow + cellY)[plane];
        if (std::isfinite(sample)) samples[plane].push_back(sample);
      }
    }
  }
}

// The planes are measured on the threads.
DarkLevels MeasureMasterDark(const FloatImage& darkMask, const CanvasGeometry& geometry) {
  std::vector<float> samples[PlaneCount];
  PlaneLevels levels[PlaneCount];
  if (geometry.filter.mosaic) {
    SamplePhotosites(darkMask, geometry, samples);
    ForEachPart(PlaneCount, ThreadCount(), [&](std::int32_t, std::int64_t p) {
      levels[p] = LevelsFromSamples(&samples[p], -HUGE_VAL);
    });
  } else {
    const CanvasArea sensor = SensorArea(geometry);
    for (std::vector<float>& plane : samples) plane.reserve(PlaneSpreadSamples(sensor));
    ForEachPart(PlaneCount, ThreadCount(), [&](std::int32_t, std::int64_t p) {
      levels[p] = MeasurePlaneSpread(darkMask, static_cast<int>(p), sensor, &samples[p]);
    });
  }
  DarkLevels dark;
  for (const PlaneLevels& plane : levels) {
    dark.median += plane.median / PlaneCount;
    dark.sigma += plane.sigma / PlaneCount;
  }
  return dark;
}

std::int32_t LevelAbove(double median, double sigma, double sigmas) {
  const double level = std::ceil(median + sigmas * std::max(sigma, SmallestDarkSigma));
  return static_cast<std::int32_t>(std::clamp(level, 1.0, static_cast<double>(NoVeryHotLevel)));
}

ChosenThresholds ChooseThresholds(const ThresholdRule& rule, const FloatImage& darkMeans,
                                  const CanvasGeometry& geometry) {
  ChosenThresholds chosen;
  chosen.chosen = true;
  if (rule.choice == ThresholdChoice::FromDark) {
    const DarkLevels dark = MeasureMasterDark(darkMeans, geometry);
    chosen.darkMedian = dark.median;
    chosen.darkSigma = dark.sigma;
    chosen.threshold = std::min(LevelAbove(dark.median, dark.sigma, rule.thresholdSigmas), HighestThreshold);
    chosen.veryHotLevel = LevelAbove(dark.median, dark.sigma, rule.veryHotSigmas);
  } else {
    chosen.threshold = HighestThreshold;
    chosen.veryHotLevel = NoVeryHotLevel;
  }
  if (rule.threshold != 0) chosen.threshold = rule.threshold;
  if (rule.veryHotLevel != 0) chosen.veryHotLevel = rule.veryHotLevel;
  return chosen;
}
