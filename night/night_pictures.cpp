#include "night_pictures.h"

#include "png_format.h"
#include "tiff_format.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr std::int64_t MeasuredSamples = 1 << 20;
constexpr double MadToSigma = 1.4826;

double MedianOf(std::vector<float>* values) {
  const std::size_t middle = values->size() / 2;
  std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(middle), values->end());
  return (*values)[middle];
}

double Brightest(const StackLevels& levels) {
  double brightest = -HUGE_VAL;
  for (const PlaneLevels& plane : levels.planes) {
    if (plane.measured) brightest = std::max(brightest, plane.brightest);
  }
  return brightest;
}

// Where a plane's stretch starts and how far it goes; span 0 for a plane
// that shows nothing.
struct Stretch {
  double black = 0.0;
  double span = 0.0;
  double balance = 0.5;  // the preview's mid-tone balance
};

Stretch PlaneStretch(const PlaneLevels& plane, double brightest, double blackSigmas) {
  Stretch stretch;
  if (!plane.measured) return stretch;
  stretch.black = plane.median - blackSigmas * plane.sigma;
  stretch.span = brightest > stretch.black ? brightest - stretch.black : 0.0;
  if (stretch.span > 0.0) {
    const double sky = (plane.median - stretch.black) / stretch.span;
    stretch.balance = MidtoneBalance(std::clamp(sky, 1e-6, 1.0 - 1e-6), PreviewSkyLevel);
  }
  return stretch;
}

// A sample's place between black and white, in [0, 1]; 0 when not finite.
double Stretched(float sample, const Stretch& stretch) {
  if (!std::isfinite(sample) || stretch.span <= 0.0) return 0.0;
  return std::clamp((static_cast<double>(sample) - stretch.black) / stretch.span, 0.0, 1.0);
}

}  // namespace

PlaneLevels MeasurePlane(const FloatImage& image, int plane, std::int32_t firstColumn, std::int32_t firstRow,
                         std::int32_t endColumn, std::int32_t endRow) {
  PlaneLevels levels;
  const std::int64_t width = endColumn - firstColumn;
  const std::int64_t pixels = width * (endRow - firstRow);
  if (pixels <= 0) return levels;
  const std::int64_t step = std::max<std::int64_t>(1, pixels / MeasuredSamples);
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(pixels / step + 1));
  levels.brightest = -HUGE_VAL;
  for (std::int64_t k = 0; k < pixels; k += step) {
    const float sample = PixelAt(image, firstColumn + static_cast<std::int32_t>(k % width),
                                 firstRow + static_cast<std::int32_t>(k / width))[plane];
    if (std::isfinite(sample)) values.push_back(sample);
  }
  if (values.empty()) return levels;
  // The brightest sample over every pixel: one star's peak is easily missed by a sampling.
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = firstColumn; x < endColumn; ++x) {
      const float sample = PixelAt(image, x, y)[plane];
      if (std::isfinite(sample)) levels.brightest = std::max(levels.brightest, static_cast<double>(sample));
    }
  }
  levels.median = MedianOf(&values);
  for (float& value : values) value = static_cast<float>(std::fabs(value - levels.median));
  levels.sigma = MadToSigma * MedianOf(&values);
  levels.measured = true;
  return levels;
}

StackLevels MeasureStack(const FloatImage& stack) {
  StackLevels levels;
  for (int p = 0; p < PlaneCount; ++p) levels.planes[p] = MeasurePlane(stack, p, 0, 0, stack.width, stack.height);
  return levels;
}

double MidtoneTransfer(double x, double m) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m);
}

double MidtoneBalance(double x, double target) { return MidtoneTransfer(x, target); }

bool AppendStackTiff(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file) {
  const double brightest = Brightest(levels);
  Stretch stretches[PlaneCount];
  for (int p = 0; p < PlaneCount; ++p) stretches[p] = PlaneStretch(levels.planes[p], brightest, TiffBlackSigmas);
  return AppendTiffRgb16(file, stack.width, stack.height, [&](std::int32_t y, std::uint16_t* samples) {
    for (std::int32_t x = 0; x < stack.width; ++x) {
      const float* pixel = PixelAt(stack, x, y);
      // Red, green, blue: library planes 2, 1, 0.
      for (int k = 0; k < PlaneCount; ++k) {
        const int p = PlaneCount - 1 - k;
        samples[x * PlaneCount + k] = static_cast<std::uint16_t>(std::lround(65535.0 * Stretched(pixel[p], stretches[p])));
      }
    }
  });
}

bool AppendStackPreview(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file) {
  const double brightest = Brightest(levels);
  Stretch stretches[PlaneCount];
  for (int p = 0; p < PlaneCount; ++p) stretches[p] = PlaneStretch(levels.planes[p], brightest, PreviewBlackSigmas);
  const std::int32_t factor = (stack.width + PreviewWidest - 1) / PreviewWidest;
  const std::int32_t width = (stack.width + factor - 1) / factor;
  const std::int32_t height = (stack.height + factor - 1) / factor;
  return AppendPngRgb8(file, width, height, [&](std::int32_t y, std::uint8_t* bytes) {
    for (std::int32_t x = 0; x < width; ++x) {
      double sums[PlaneCount] = {0.0, 0.0, 0.0};
      std::int32_t counts[PlaneCount] = {0, 0, 0};
      for (std::int32_t v = y * factor; v < std::min(stack.height, (y + 1) * factor); ++v) {
        for (std::int32_t u = x * factor; u < std::min(stack.width, (x + 1) * factor); ++u) {
          const float* pixel = PixelAt(stack, u, v);
          for (int p = 0; p < PlaneCount; ++p) {
            if (!std::isfinite(pixel[p])) continue;
            sums[p] += pixel[p];
            ++counts[p];
          }
        }
      }
      for (int k = 0; k < PlaneCount; ++k) {
        const int p = PlaneCount - 1 - k;
        const float mean = counts[p] > 0 ? static_cast<float>(sums[p] / counts[p]) : NAN;
        const double shown = MidtoneTransfer(Stretched(mean, stretches[p]), stretches[p].balance);
        bytes[x * PlaneCount + k] = static_cast<std::uint8_t>(std::lround(255.0 * shown));
      }
    }
  });
}
