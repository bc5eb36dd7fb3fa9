// A light's samples as both tools take them: the master dark subtracted and,
// with flats, the result multiplied by the master flat's gain, sample by
// sample at the pixel's place on the sensor; the refused pixels' samples +0.
#pragma once

#include "image.h"
#include "stored_layout.h"

#include <cstdint>

// What a light is calibrated with, as ReadyForLights leaves it: the master
// dark's levels, NaN at every refused pixel; the flat's gains (nullptr
// without flats); one byte per canvas pixel, 1 where the pixel is accepted.
struct LightCalibration {
  const FloatImage* darkLevels = nullptr;
  const FloatImage* flatGains = nullptr;
  const std::uint8_t* accepted = nullptr;
};

// Pixels first to first + pixelCount - 1 of one stored row of a light whose
// pixel (0, row) lies on canvas cell (sensorColumn, sensorRow + row): their
// three calibrated samples into values. Returns whether every value is
// finite (always, for byte samples).
bool CalibrateRow(const LightCalibration& calibration, const StoredLayout& layout, const std::uint8_t* storedRow,
                  std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first, std::int32_t pixelCount,
                  float* values);

// Whether the sensor's pixel on canvas cell (x, y) is accepted.
inline const std::uint8_t* AcceptedAt(const LightCalibration& calibration, std::int32_t x, std::int32_t y) {
  return calibration.accepted + PixelIndex(calibration.darkLevels->width, x, y);
}
