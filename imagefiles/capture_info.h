// What a frame's file says of how it was taken: the exposure, the sensor's
// state and the names a capture program writes beside the pixels. Every
// format that carries such facts fills the same record (FITS from its
// header's cards, camera raw files from their own tags); a fact the file
// does not give keeps its "unknown" value, and nothing is refused for it.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

constexpr double UnknownCaptureValue = NAN;

struct CaptureInfo {
  double exposureSeconds = UnknownCaptureValue;    // EXPTIME, or else EXPOSURE; a raw file's shutter time
  double sensorCelsius = UnknownCaptureValue;      // CCD-TEMP; a camera's sensor temperature where it says
  double setCelsius = UnknownCaptureValue;         // SET-TEMP: the cooler's target
  double gain = UnknownCaptureValue;               // GAIN
  double iso = UnknownCaptureValue;                // ISOSPEED; a camera's ISO
  std::int32_t xBinning = 0;                       // XBINNING; 0 unknown
  std::int32_t yBinning = 0;                       // YBINNING; 0 unknown
  double offset = UnknownCaptureValue;             // the sensor's offset in ADU: PEDESTAL or OFFSET; a raw file's black level
  std::string filter;                              // FILTER; empty unknown (so for every name below)
  std::string dateObs;                             // DATE-OBS: when the exposure began, as written
  std::string object;                              // OBJECT
  std::string instrument;                          // INSTRUME; a camera's maker and model
  std::string telescope;                           // TELESCOP
  // A raw file's black level under each photosite of the filter's 2 x 2
  // cell, [y & 1][x & 1] in the frame's own coordinates as ColourFilter's
  // planes; offset holds their mean.
  double blackLevels[2][2] = {{UnknownCaptureValue, UnknownCaptureValue}, {UnknownCaptureValue, UnknownCaptureValue}};
};

inline bool Known(double value) { return !std::isnan(value); }
