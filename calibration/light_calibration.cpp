#include "light_calibration.h"

#include "frame_rows.h"
#include "pixel_arithmetic.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// A refused pixel's dark level is NaN in every plane and its values become
// +0; an accepted pixel's level is a number, so a NaN or infinite light
// sample passes on as the plain difference would. The choice is made on the
// bits, which the compiler turns into a vector comparison and mask.
inline float AcceptedDifference(float sample, float level) {
  const float difference = DarkSubtracted(sample, level);
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(level == level);
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(difference) & keep);
}

SWEEP_KERNEL void SubtractDarkLevels(const std::uint8_t* samples, const float* darkLevels, std::int64_t count,
                                     float* values) {
  for (std::int64_t n = 0; n < count; ++n) values[n] = AcceptedDifference(static_cast<float>(samples[n]), darkLevels[n]);
}

// Returns whether every value is finite. The byte samples of a BMP file always
// give finite values: an accepted dark level is a finite number.
SWEEP_KERNEL bool SubtractDarkLevels(const float* samples, const float* darkLevels, std::int64_t count,
                                     float* values) {
  std::uint32_t unfinite = 0;
  for (std::int64_t n = 0; n < count; ++n) {
    values[n] = AcceptedDifference(samples[n], darkLevels[n]);
    unfinite |= Unfinite(values[n]);
  }
  return unfinite == 0;
}

// With a flat: the difference times the gain, which is 1 where the pixel is
// refused, so a refused pixel's +0 stays +0.
SWEEP_KERNEL void CorrectByFlat(const std::uint8_t* samples, const float* darkLevels, const float* gains,
                                std::int64_t count, float* values) {
  for (std::int64_t n = 0; n < count; ++n) {
    values[n] = AcceptedDifference(static_cast<float>(samples[n]), darkLevels[n]) * gains[n];
  }
}

SWEEP_KERNEL bool CorrectByFlat(const float* samples, const float* darkLevels, const float* gains,
                                std::int64_t count, float* values) {
  std::uint32_t unfinite = 0;
  for (std::int64_t n = 0; n < count; ++n) {
    values[n] = AcceptedDifference(samples[n], darkLevels[n]) * gains[n];
    unfinite |= Unfinite(values[n]);
  }
  return unfinite == 0;
}

// The calibrated sample of an accepted pixel (a number as its dark level)
// times its plane's scale, plus its offset; +0 for a refused pixel.
template <typename Sample, bool WithFlat>
inline float LevelledSample(const Sample* samples, const float* darkLevels, const float* gains, std::size_t n,
                            float scale, float offset) {
  float value = AcceptedDifference(static_cast<float>(samples[n]), darkLevels[n]);
  if constexpr (WithFlat) value = value * gains[n];
  value = value * scale + offset;
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(darkLevels[n] == darkLevels[n]);
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) & keep);
}

// Eight pixels at a time against the levels laid out as the samples are
// (three planes, eight times over), so that the loop runs on whole vectors
// without regrouping the planes; the last pixels one by one.
constexpr std::int32_t LevelledRunPixels = 8;
constexpr std::size_t LevelledRunSamples = LevelledRunPixels * PlaneCount;

template <typename Sample, bool WithFlat>
inline bool LevelSamples(const Sample* samples, const float* darkLevels, const float* gains, std::int32_t pixelCount,
                         SampleLevels levels, float* values) {
  float scales[LevelledRunSamples];
  float offsets[LevelledRunSamples];
  for (std::size_t j = 0; j < LevelledRunSamples; ++j) {
    scales[j] = levels.scale[j % PlaneCount];
    offsets[j] = levels.offset[j % PlaneCount];
  }
  std::uint32_t unfinite = 0;
  const std::size_t runEnd = static_cast<std::size_t>(pixelCount / LevelledRunPixels) * LevelledRunSamples;
  for (std::size_t run = 0; run < runEnd; run += LevelledRunSamples) {
    for (std::size_t j = 0; j < LevelledRunSamples; ++j) {
      values[run + j] = LevelledSample<Sample, WithFlat>(samples, darkLevels, gains, run + j, scales[j], offsets[j]);
      unfinite |= Unfinite(values[run + j]);
    }
  }
  for (std::size_t n = runEnd; n < static_cast<std::size_t>(pixelCount) * PlaneCount; ++n) {
    values[n] = LevelledSample<Sample, WithFlat>(samples, darkLevels, gains, n, scales[n % PlaneCount],
                                                 offsets[n % PlaneCount]);
    unfinite |= Unfinite(values[n]);
  }
  return unfinite == 0;
}

SWEEP_KERNEL bool LevelBytes(const std::uint8_t* samples, const float* darkLevels, std::int32_t pixelCount,
                             SampleLevels levels, float* values) {
  return LevelSamples<std::uint8_t, false>(samples, darkLevels, nullptr, pixelCount, levels, values);
}

SWEEP_KERNEL bool LevelFloats(const float* samples, const float* darkLevels, std::int32_t pixelCount,
                              SampleLevels levels, float* values) {
  return LevelSamples<float, false>(samples, darkLevels, nullptr, pixelCount, levels, values);
}

SWEEP_KERNEL bool LevelFlatBytes(const std::uint8_t* samples, const float* darkLevels, const float* gains,
                                 std::int32_t pixelCount, SampleLevels levels, float* values) {
  return LevelSamples<std::uint8_t, true>(samples, darkLevels, gains, pixelCount, levels, values);
}

SWEEP_KERNEL bool LevelFlatFloats(const float* samples, const float* darkLevels, const float* gains,
                                  std::int32_t pixelCount, SampleLevels levels, float* values) {
  return LevelSamples<float, true>(samples, darkLevels, gains, pixelCount, levels, values);
}

}  // namespace

bool CalibrateLevelledRow(const LightCalibration& calibration, const StoredLayout& layout,
                          const std::uint8_t* storedRow, std::int32_t sensorColumn, std::int32_t sensorRow,
                          std::int32_t first, std::int32_t pixelCount, const SampleLevels& levels, float* values) {
  const float* darkLevels = MasterAt(calibration, calibration.darkLevels, sensorColumn + first, sensorRow);
  const std::size_t firstSample = static_cast<std::size_t>(first) * PlaneCount;
  const bool bytes = layout.sampleType == SampleType::Byte;
  const std::uint8_t* byteSamples = storedRow + firstSample;
  const float* floatSamples = reinterpret_cast<const float*>(storedRow) + firstSample;
  if (calibration.flatGains == nullptr) {
    return bytes ? LevelBytes(byteSamples, darkLevels, pixelCount, levels, values)
                 : LevelFloats(floatSamples, darkLevels, pixelCount, levels, values);
  }
  const float* gains = MasterAt(calibration, calibration.flatGains, sensorColumn + first, sensorRow);
  return bytes ? LevelFlatBytes(byteSamples, darkLevels, gains, pixelCount, levels, values)
               : LevelFlatFloats(floatSamples, darkLevels, gains, pixelCount, levels, values);
}

bool CalibrateRow(const LightCalibration& calibration, const StoredLayout& layout, const std::uint8_t* storedRow,
                  std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first, std::int32_t pixelCount,
                  float* values) {
  const float* darkLevels = MasterAt(calibration, calibration.darkLevels, sensorColumn + first, sensorRow);
  const std::int64_t count = static_cast<std::int64_t>(pixelCount) * PlaneCount;
  const std::size_t firstSample = static_cast<std::size_t>(first) * PlaneCount;
  if (calibration.flatGains == nullptr) {
    if (layout.sampleType == SampleType::Byte) {
      SubtractDarkLevels(storedRow + firstSample, darkLevels, count, values);
      return true;
    }
    return SubtractDarkLevels(reinterpret_cast<const float*>(storedRow) + firstSample, darkLevels, count, values);
  }
  const float* gains = MasterAt(calibration, calibration.flatGains, sensorColumn + first, sensorRow);
  if (layout.sampleType == SampleType::Byte) {
    CorrectByFlat(storedRow + firstSample, darkLevels, gains, count, values);
    return true;
  }
  return CorrectByFlat(reinterpret_cast<const float*>(storedRow) + firstSample, darkLevels, gains, count, values);
}

std::size_t MosaicScratchFloats(std::int32_t pixelCount) {
  return 3 * (static_cast<std::size_t>(pixelCount) + 2) * (PlaneCount + 1);
}

namespace {

// The calibrated photosites of the three rows around a mosaic row, one pixel
// beyond the row's pixels on each side: values and acceptance (1 or 0; 0
// outside the image and at refused photosites).
struct CalibratedNeighbourhood {
  std::size_t span = 0;
  float* values = nullptr;  // [row][pixel][plane]
  float* taken = nullptr;   // [row][pixel]
  const float* ValueAt(std::int32_t row, std::size_t pixel) const { return values + (row * span + pixel) * PlaneCount; }
  float TakenAt(std::int32_t row, std::size_t pixel) const { return taken[row * span + pixel]; }
};

void CalibrateNeighbourhood(const LightCalibration& calibration, const StoredLayout& layout, const MosaicRows& rows,
                            std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first,
                            std::int32_t pixelCount, const CalibratedNeighbourhood& around) {
  const std::uint8_t* stored[3] = {rows.above, rows.here, rows.below};
  const std::int32_t firstRead = std::max(first - 1, 0);
  const std::int32_t endRead = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{first} + pixelCount + 1, layout.width));
  for (std::int32_t r = 0; r < 3; ++r) {
    float* taken = around.taken + r * around.span;
    std::fill(taken, taken + around.span, 0.0f);
    if (stored[r] == nullptr || firstRead >= endRead) continue;
    const std::size_t offset = static_cast<std::size_t>(firstRead - (first - 1));
    const std::int32_t row = sensorRow - 1 + r;
    CalibrateRow(calibration, layout, stored[r], sensorColumn, row, firstRead, endRead - firstRead,
                 around.values + (r * around.span + offset) * PlaneCount);
    const std::uint8_t* accepted = AcceptedAt(calibration, sensorColumn + firstRead, row);
    for (std::int32_t x = firstRead; x < endRead; ++x) taken[offset + static_cast<std::size_t>(x - firstRead)] = accepted[x - firstRead];
  }
}

// The mean of plane p over the accepted photosites of that colour among the
// eight neighbours of pixel (x, y), gathered pixel k of the neighbourhood;
// false when there is none.
bool NeighbourMean(const CalibratedNeighbourhood& around, const ColourFilter& filter, std::int64_t x, std::int64_t y,
                   std::size_t k, int p, float* mean) {
  double sum = 0.0;
  int count = 0;
  for (std::int32_t dy = -1; dy <= 1; ++dy) {
    for (std::int32_t dx = -1; dx <= 1; ++dx) {
      const std::size_t pixel = k + static_cast<std::size_t>(dx + 1) - 1;
      if ((dx == 0 && dy == 0) || around.TakenAt(dy + 1, pixel) == 0.0f || FilterPlane(filter, x + dx, y + dy) != p) {
        continue;
      }
      sum += around.ValueAt(dy + 1, pixel)[p];
      ++count;
    }
  }
  if (count == 0) return false;
  *mean = static_cast<float>(sum / count);
  return true;
}

}  // namespace

bool CalibrateMosaicRow(const LightCalibration& calibration, const StoredLayout& layout, const MosaicRows& rows,
                        std::int32_t y, std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first,
                        std::int32_t pixelCount, float* scratch, float* values, std::uint8_t* accepted) {
  CalibratedNeighbourhood around;
  around.span = static_cast<std::size_t>(pixelCount) + 2;
  around.values = scratch;
  around.taken = scratch + 3 * around.span * PlaneCount;
  CalibrateNeighbourhood(calibration, layout, rows, sensorColumn, sensorRow, first, pixelCount, around);
  const ColourFilter& filter = layout.filter;
  bool finite = true;
  for (std::int32_t i = 0; i < pixelCount; ++i) {
    const std::int64_t x = std::int64_t{first} + i;
    const std::size_t k = static_cast<std::size_t>(i) + 1;
    const int own = FilterPlane(filter, x, y);
    float colours[PlaneCount] = {0.0f, 0.0f, 0.0f};
    bool reached = true;
    for (int p = 0; p < PlaneCount && reached; ++p) {
      if (p == own && around.TakenAt(1, k) != 0.0f) {
        colours[p] = around.ValueAt(1, k)[p];
      } else {
        reached = NeighbourMean(around, filter, x, y, k, p, &colours[p]);
      }
    }
    float* pixel = values + static_cast<std::size_t>(i) * PlaneCount;
    for (int p = 0; p < PlaneCount; ++p) {
      pixel[p] = reached ? colours[p] : 0.0f;
      finite = finite && std::isfinite(pixel[p]);
    }
    accepted[i] = reached ? 1 : 0;
  }
  return finite;
}
