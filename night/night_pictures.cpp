#include "night_pictures.h"

#include "png_format.h"
#include "threads.h"
#include "tiff_format.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The stack's pictures are measured and made a band of rows at a time on the
// threads, into room allocated before they start.
constexpr std::int32_t PictureBandRows = 128;

std::int64_t BandCount(std::int32_t height) { return (height + PictureBandRows - 1) / PictureBandRows; }

std::int32_t PictureThreads(const FloatImage& stack) {
  return ThreadsForWork(static_cast<std::int64_t>(stack.width) * stack.height, BandCount(stack.height));
}

// The brightest sample of each plane over the stack's rows [firstRow, endRow).
void BrightestOfRows(const FloatImage& stack, std::int32_t firstRow, std::int32_t endRow,
                     double brightest[PlaneCount]) {
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    const float* row = PixelAt(stack, 0, y);
    for (std::int32_t x = 0; x < stack.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        const float sample = row[static_cast<std::int64_t>(x) * PlaneCount + p];
        if (std::isfinite(sample)) brightest[p] = std::max(brightest[p], static_cast<double>(sample));
      }
    }
  }
}

// The rows of a picture for its writer, in order, made a band at a time on
// the threads: makeRow(y, row) puts picture row y's rowSamples samples at row.
template <typename Sample, typename MakeRow>
auto RowsMadeInBands(std::int32_t height, std::size_t rowSamples, std::int32_t threads, std::vector<Sample>* band,
                     const MakeRow& makeRow) {
  band->resize(rowSamples * PictureBandRows);
  return [=, &makeRow](std::int32_t y, Sample* samples) {
    const std::int32_t place = y % PictureBandRows;
    if (place == 0) {
      const std::int32_t rows = std::min(PictureBandRows, height - y);
      ForEachPart(rows, threads, [&](std::int32_t, std::int64_t r) {
        makeRow(y + static_cast<std::int32_t>(r), band->data() + static_cast<std::size_t>(r) * rowSamples);
      });
    }
    std::copy_n(band->data() + static_cast<std::size_t>(place) * rowSamples, rowSamples, samples);
  };
}

}  // namespace

// The sampled pixels as one pass down the stack takes them; the brightest
// samples over every pixel (one star's peak is easily missed by a sampling)
// a band of rows at a time, and the planes' medians, on the threads.
StackLevels MeasureStack(const FloatImage& stack) {
  StretchSamples sampled;
  sampled.step = StretchStep(stack.width, stack.height);
  const std::int64_t pixels = static_cast<std::int64_t>(stack.width) * stack.height;
  for (std::vector<float>& plane : sampled.planes) plane.reserve(static_cast<std::size_t>(pixels / sampled.step + 1));
  for (std::int32_t y = 0; y < stack.height; ++y) SampleRowForStretch(PixelAt(stack, 0, y), stack.width, y, &sampled);
  const std::int64_t bands = BandCount(stack.height);
  std::vector<double> brightest(static_cast<std::size_t>(bands) * PlaneCount, -HUGE_VAL);
  ForEachPart(bands, PictureThreads(stack), [&](std::int32_t, std::int64_t band) {
    const std::int32_t first = static_cast<std::int32_t>(band * PictureBandRows);
    BrightestOfRows(stack, first, std::min(stack.height, first + PictureBandRows),
                    &brightest[static_cast<std::size_t>(band) * PlaneCount]);
  });
  double planeBrightest[PlaneCount] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (std::size_t k = 0; k < brightest.size(); ++k) {
    planeBrightest[k % PlaneCount] = std::max(planeBrightest[k % PlaneCount], brightest[k]);
  }
  StackLevels levels;
  ForEachPart(PlaneCount, PictureThreads(stack), [&](std::int32_t, std::int64_t p) {
    levels.planes[p] = LevelsFromSamples(&sampled.planes[p], planeBrightest[p]);
  });
  return levels;
}

bool AppendStackTiff(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file) {
  const AutoStretch stretch = StretchFromLevels(levels.planes, TiffBlackSigmas, 0.0);
  const auto makeRow = [&](std::int32_t y, std::uint16_t* samples) {
    for (std::int32_t x = 0; x < stack.width; ++x) {
      const float* pixel = PixelAt(stack, x, y);
      // Red, green, blue: library planes 2, 1, 0.
      for (int k = 0; k < PlaneCount; ++k) {
        const int p = PlaneCount - 1 - k;
        samples[x * PlaneCount + k] =
            static_cast<std::uint16_t>(RoundedPlace(65535.0 * StretchedPlace(pixel[p], stretch.planes[p])));
      }
    }
  };
  std::vector<std::uint16_t> band;
  return AppendTiffRgb16(file, stack.width, stack.height,
                         RowsMadeInBands(stack.height, static_cast<std::size_t>(stack.width) * PlaneCount,
                                         PictureThreads(stack), &band, makeRow));
}

bool AppendStackPreview(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file) {
  const AutoStretch stretch = StretchFromLevels(levels.planes, PreviewBlackSigmas, PreviewSkyLevel);
  const std::int32_t factor = (stack.width + PreviewWidest - 1) / PreviewWidest;
  const std::int32_t width = (stack.width + factor - 1) / factor;
  const std::int32_t height = (stack.height + factor - 1) / factor;
  const auto makeRow = [&](std::int32_t y, std::uint8_t* bytes) {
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
  };
  std::vector<std::uint8_t> band;
  return AppendPngRgb8(file, width, height,
                       RowsMadeInBands(height, static_cast<std::size_t>(width) * PlaneCount, PictureThreads(stack),
                                       &band, makeRow));
}
