#include "night_pictures.h"

#include "png_format.h"
#include "tiff_format.h"

#include <algorithm>
#include <cmath>
#include <vector>

PlaneLevels MeasurePlane(const FloatImage& image, int plane, std::int32_t firstColumn, std::int32_t firstRow,
                         std::int32_t endColumn, std::int32_t endRow) {
  const std::int64_t width = endColumn - firstColumn;
  const std::int64_t pixels = width * (endRow - firstRow);
  if (pixels <= 0) return PlaneLevels{};
  const std::int64_t step = std::max<std::int64_t>(1, pixels / StretchSampledPixels);
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(pixels / step + 1));
  for (std::int64_t k = 0; k < pixels; k += step) {
    const float sample = PixelAt(image, firstColumn + static_cast<std::int32_t>(k % width),
                                 firstRow + static_cast<std::int32_t>(k / width))[plane];
    if (std::isfinite(sample)) values.push_back(sample);
  }
  // The brightest sample over every pixel: one star's peak is easily missed by a sampling.
  double brightest = -HUGE_VAL;
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = firstColumn; x < endColumn; ++x) {
      const float sample = PixelAt(image, x, y)[plane];
      if (std::isfinite(sample)) brightest = std::max(brightest, static_cast<double>(sample));
    }
  }
  return LevelsFromSamples(&values, brightest);
}

StackLevels MeasureStack(const FloatImage& stack) {
  StackLevels levels;
  for (int p = 0; p < PlaneCount; ++p) levels.planes[p] = MeasurePlane(stack, p, 0, 0, stack.width, stack.height);
  return levels;
}

bool AppendStackTiff(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file) {
  const AutoStretch stretch = StretchFromLevels(levels.planes, TiffBlackSigmas, 0.0);
  return AppendTiffRgb16(file, stack.width, stack.height, [&](std::int32_t y, std::uint16_t* samples) {
    for (std::int32_t x = 0; x < stack.width; ++x) {
      const float* pixel = PixelAt(stack, x, y);
      // Red, green, blue: library planes 2, 1, 0.
      for (int k = 0; k < PlaneCount; ++k) {
        const int p = PlaneCount - 1 - k;
        samples[x * PlaneCount + k] =
            static_cast<std::uint16_t>(std::lround(65535.0 * StretchedPlace(pixel[p], stretch.planes[p])));
      }
    }
  });
}

bool AppendStackPreview(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file) {
  const AutoStretch stretch = StretchFromLevels(levels.planes, PreviewBlackSigmas, PreviewSkyLevel);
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
        bytes[x * PlaneCount + k] = PreviewByte(mean, stretch.planes[p]);
      }
    }
  });
}
