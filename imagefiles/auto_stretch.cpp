#include "auto_stretch.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double MadToSigma = 1.4826;

// The sample at share (0 to 1) of the sorted samples, found in place.
float SampleAtShare(std::vector<float>* values, double share) {
  const std::size_t index = static_cast<std::size_t>(share * static_cast<double>(values->size() - 1));
  std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(index), values->end());
  return (*values)[index];
}

void DropNaNs(std::vector<float>* values) {
  values->erase(std::remove_if(values->begin(), values->end(), [](float v) { return std::isnan(v); }), values->end());
}

// The curve through (0, 0), (midtone, 1/2) and (1, 1).
double MidtoneCurve(double x, double midtone) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return (midtone - 1.0) * x / ((2.0 * midtone - 1.0) * x - midtone);
}

// The balance that sends x to target.
double MidtoneFor(double x, double target) {
  const double denominator = 2.0 * x * target - target - x;
  if (!(x > 0.0 && x < 1.0) || denominator == 0.0) return 0.5;
  return std::clamp(x * (target - 1.0) / denominator, 1e-4, 1.0 - 1e-4);
}

}  // namespace

std::int64_t StretchStep(std::int32_t width, std::int32_t height) {
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(width, 0)) * std::max(height, 0);
  return std::max<std::int64_t>(1, pixels / StretchSampledPixels);
}

void SampleRowForStretch(const float* row, std::int32_t width, std::int32_t y, StretchSamples* samples) {
  const std::int64_t first = static_cast<std::int64_t>(y) * width;
  std::int64_t x = (samples->step - first % samples->step) % samples->step;
  for (; x < width; x += samples->step) {
    for (int p = 0; p < PlaneCount; ++p) samples->planes[p].push_back(row[x * PlaneCount + p]);
  }
}

void MergeStretchSamples(const StretchSamples& part, StretchSamples* samples) {
  for (int p = 0; p < PlaneCount; ++p) {
    samples->planes[p].insert(samples->planes[p].end(), part.planes[p].begin(), part.planes[p].end());
  }
}

AutoStretch ChooseAutoStretch(StretchSamples* samples) {
  AutoStretch stretch;
  std::vector<float> all;
  double black = HUGE_VAL;
  double meanBackground = 0.0;
  double smallestNoise = HUGE_VAL;
  for (int p = 0; p < PlaneCount; ++p) {
    std::vector<float>& values = samples->planes[p];
    DropNaNs(&values);
    if (values.empty()) return stretch;
    const float median = SampleAtShare(&values, 0.5);
    std::vector<float> deviations(values.size());
    std::transform(values.begin(), values.end(), deviations.begin(), [median](float v) { return std::fabs(v - median); });
    stretch.background[p] = median;
    stretch.noise[p] = static_cast<float>(MadToSigma * SampleAtShare(&deviations, 0.5));
    black = std::min(black, median - StretchBlackSigmas * stretch.noise[p]);
    meanBackground += median / static_cast<double>(PlaneCount);
    smallestNoise = std::min(smallestNoise, static_cast<double>(stretch.noise[p]));
    all.insert(all.end(), values.begin(), values.end());
  }
  // White at the brightest stars, but never within a few noises of black.
  const double white = std::max(static_cast<double>(SampleAtShare(&all, 1.0 - StretchWhiteShare)),
                                black + std::max(10.0 * smallestNoise, 1e-3 * std::fabs(black) + 1e-6));
  stretch.black = static_cast<float>(black);
  stretch.white = static_cast<float>(white);
  stretch.midtone = static_cast<float>(MidtoneFor((meanBackground - black) / (white - black), StretchBackgroundTarget));
  return stretch;
}

std::uint8_t StretchedByte(float sample, const AutoStretch& stretch) {
  const double x = (static_cast<double>(sample) - stretch.black) / (static_cast<double>(stretch.white) - stretch.black);
  if (std::isnan(x)) return 0;
  return static_cast<std::uint8_t>(std::lround(255.0 * MidtoneCurve(x, stretch.midtone)));
}

void StretchRow(const float* samples, std::int32_t width, const AutoStretch& stretch, std::uint8_t* bytes) {
  const std::int64_t count = static_cast<std::int64_t>(width) * PlaneCount;
  for (std::int64_t n = 0; n < count; ++n) bytes[n] = StretchedByte(samples[n], stretch);
}
