// A light's samples as both tools take them: the master dark subtracted and,
// with flats, the result multiplied by the master flat's gain, sample by
// sample at the pixel's place on the sensor; the refused pixels' samples +0.
#pragma once

#include "image.h"
#include "stored_layout.h"

#include <cstddef>
#include <cstdint>

// What a light is calibrated with, as ReadyForLights leaves it: the master
// dark's levels, NaN at every refused pixel; the flat's gains (nullptr
// without flats); one byte per canvas pixel, 1 where the pixel is accepted.
// The masters' cell of canvas cell (x, y) is (x + columnShift, y +
// rowShift): 0 when they were built on the canvas the lights are placed on;
// masters built on another canvas, where the sensor lies elsewhere, are read
// at the shift between the two.
struct LightCalibration {
  const FloatImage* darkLevels = nullptr;
  const FloatImage* flatGains = nullptr;
  const std::uint8_t* accepted = nullptr;
  std::int32_t columnShift = 0;
  std::int32_t rowShift = 0;
};

// The three samples of a master (the dark levels or the flat's gains) at canvas cell (x, y).
inline const float* MasterAt(const LightCalibration& calibration, const FloatImage* master, std::int32_t x,
                             std::int32_t y) {
  return PixelAt(master, x + calibration.columnShift, y + calibration.rowShift);
}

// Pixels first to first + pixelCount - 1 of one stored row of a light whose
// pixel (0, row) lies on canvas cell (sensorColumn, sensorRow + row): their
// three calibrated samples into values. Returns whether every value is
// finite (always, for byte samples).
bool CalibrateRow(const LightCalibration& calibration, const StoredLayout& layout, const std::uint8_t* storedRow,
                  std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first, std::int32_t pixelCount,
                  float* values);

// What is done to a frame's calibrated samples before they are stacked, per
// plane: value x scale + offset, on the accepted pixels only.
struct SampleLevels {
  float scale[PlaneCount] = {1.0f, 1.0f, 1.0f};
  float offset[PlaneCount] = {0.0f, 0.0f, 0.0f};
};

// As CalibrateRow, with the frame's levels put on the accepted pixels'
// samples in the same loop (each operation as if done after it); the
// refused pixels' samples stay +0.
bool CalibrateLevelledRow(const LightCalibration& calibration, const StoredLayout& layout,
                          const std::uint8_t* storedRow, std::int32_t sensorColumn, std::int32_t sensorRow,
                          std::int32_t first, std::int32_t pixelCount, const SampleLevels& levels, float* values);

// A raw mosaic's stored rows around image row y: rows y - 1, y and y + 1,
// nullptr for a row outside the image.
struct MosaicRows {
  const std::uint8_t* above = nullptr;
  const std::uint8_t* here = nullptr;
  const std::uint8_t* below = nullptr;
};

// Floats of scratch that CalibrateMosaicRow needs for pixelCount pixels.
std::size_t MosaicScratchFloats(std::int32_t pixelCount);

// As CalibrateRow, for pixels first to first + pixelCount - 1 of image row y
// of a frame whose rows arrive as a raw mosaic (layout.filter): the photosites
// of the three rows around it are calibrated one by one, then each pixel's
// colours are taken from the accepted photosites alone, its own colour from
// itself, each other colour (and its own, when it is refused) as the mean of
// the accepted photosites of that colour among its eight neighbours, summed
// in double in row order and rounded once. A refused photosite thus gives its
// neighbours nothing; a pixel that some colour cannot reach is refused: its
// values +0 and accepted[pixel] 0 (1 for the others). Returns whether every
// value is finite.
bool CalibrateMosaicRow(const LightCalibration& calibration, const StoredLayout& layout, const MosaicRows& rows,
                        std::int32_t y, std::int32_t sensorColumn, std::int32_t sensorRow, std::int32_t first,
                        std::int32_t pixelCount, float* scratch, float* values, std::uint8_t* accepted);

// Whether the sensor's pixel on canvas cell (x, y) is accepted.
inline const std::uint8_t* AcceptedAt(const LightCalibration& calibration, std::int32_t x, std::int32_t y) {
  return calibration.accepted +
         PixelIndex(calibration.darkLevels->width, x + calibration.columnShift, y + calibration.rowShift);
}
