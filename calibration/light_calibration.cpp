#include "light_calibration.h"

#include "frame_rows.h"
#include "pixel_arithmetic.h"

#include <bit>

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

constexpr std::uint32_t Exponent = 0x7F800000u;

inline std::uint32_t Unfinite(float value) {
  return static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(value) & Exponent) == Exponent);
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

}  // namespace

bool CalibrateRow(const LightCalibration& calibration, const StoredLayout& layout, const std::uint8_t* storedRow,
                  std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first, std::int32_t pixelCount,
                  float* values) {
  const float* darkLevels = PixelAt(calibration.darkLevels, sensorColumn + first, sensorRow);
  const std::int64_t count = static_cast<std::int64_t>(pixelCount) * PlaneCount;
  const std::size_t firstSample = static_cast<std::size_t>(first) * PlaneCount;
  if (calibration.flatGains == nullptr) {
    if (layout.sampleType == SampleType::Byte) {
      SubtractDarkLevels(storedRow + firstSample, darkLevels, count, values);
      return true;
    }
    return SubtractDarkLevels(reinterpret_cast<const float*>(storedRow) + firstSample, darkLevels, count, values);
  }
  const float* gains = PixelAt(calibration.flatGains, sensorColumn + first, sensorRow);
  if (layout.sampleType == SampleType::Byte) {
    CorrectByFlat(storedRow + firstSample, darkLevels, gains, count, values);
    return true;
  }
  return CorrectByFlat(reinterpret_cast<const float*>(storedRow) + firstSample, darkLevels, gains, count, values);
}
