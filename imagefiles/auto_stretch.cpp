#include "auto_stretch.h"

#include "robust_statistics.h"

#include <algorithm>
#include <cmath>

std::int64_t StretchStep(std::int32_t width, std::int32_t height) {
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(width, 0)) * std::max(height, 0);
  return std::max<std::int64_t>(1, pixels / StretchSampledPixels);
}

void SampleRowForStretch(const float* row, std::int32_t width, std::int32_t y, StretchSamples* samples) {
  const std::int64_t first = static_cast<std::int64_t>(y) * width;
  for (std::int64_t x = (samples->step - first % samples->step) % samples->step; x < width; x += samples->step) {
    for (int p = 0; p < PlaneCount; ++p) {
      const float sample = row[x * PlaneCount + p];
      if (std::isfinite(sample)) samples->planes[p].push_back(sample);
    }
  }
}

void MergeStretchSamples(const StretchSamples& part, StretchSamples* samples) {
  for (int p = 0; p < PlaneCount; ++p) {
    samples->planes[p].insert(samples->planes[p].end(), part.planes[p].begin(), part.planes[p].end());
  }
}

PlaneLevels LevelsFromSamples(std::vector<float>* samples, double brightest) {
  PlaneLevels levels;
  if (samples->empty()) return levels;
  const float median = MedianOf(samples->data(), samples->size());
  levels.median = median;
  levels.sigma = MadSigmaAbout(samples->data(), samples->size(), median);
  levels.brightest = brightest;
  levels.measured = true;
  return levels;
}

AutoStretch StretchFromLevels(const PlaneLevels levels[PlaneCount], double blackSigmas, double skyLevel) {
  AutoStretch stretch;
  double brightest = -HUGE_VAL;
  for (int p = 0; p < PlaneCount; ++p) {
    stretch.levels[p] = levels[p];
    if (levels[p].measured) brightest = std::max(brightest, levels[p].brightest);
  }
  for (int p = 0; p < PlaneCount; ++p) {
    PlaneStretch& plane = stretch.planes[p];
    if (!levels[p].measured) continue;
    plane.black = levels[p].median - blackSigmas * levels[p].sigma;
    plane.span = brightest > plane.black ? brightest - plane.black : 0.0;
    if (plane.span > 0.0 && skyLevel > 0.0) {
      const double sky = (levels[p].median - plane.black) / plane.span;
      plane.balance = MidtoneBalance(std::clamp(sky, 1e-6, 1.0 - 1e-6), skyLevel);
    }
  }
  return stretch;
}

double MidtoneTransfer(double x, double m) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m);
}

// The curve is its own inverse in this sense: the balance that takes x to
// target is the curve of x with target as its balance.
double MidtoneBalance(double x, double target) { return MidtoneTransfer(x, target); }

std::uint8_t PreviewByte(float sample, const PlaneStretch& stretch) {
  return static_cast<std::uint8_t>(RoundedPlace(255.0 * MidtoneTransfer(StretchedPlace(sample, stretch), stretch.balance)));
}

void StretchRow(const float* samples, std::int32_t width, const AutoStretch& stretch, std::uint8_t* bytes) {
  for (std::int64_t x = 0; x < width; ++x) {
    for (int p = 0; p < PlaneCount; ++p) {
      bytes[x * PlaneCount + p] = PreviewByte(samples[x * PlaneCount + p], stretch.planes[p]);
    }
  }
}
