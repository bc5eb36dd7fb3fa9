// What every format's header parser gives: where the pixels of a checked
// header lie in the file, and how its rows arrive when they are read.
#pragma once

#include <cstdint>

// How a row's samples arrive: bytes as an 8-bit BMP stores them, or floats
// (IMA rows, and FITS rows once decoded).
enum class SampleType { Byte, Float };

// The colour filter over a raw mosaic's photosites: image pixel (x, y), row 0
// the top, lies under the filter of plane planes[y & 1][x & 1] (0 blue, 1
// green, 2 red).
struct ColourFilter {
  bool mosaic = false;
  std::int8_t planes[2][2] = {};
};

inline int FilterPlane(const ColourFilter& filter, std::int64_t x, std::int64_t y) {
  return filter.planes[y & 1][x & 1];
}

inline bool SameFilter(const ColourFilter& a, const ColourFilter& b) {
  if (a.mosaic != b.mosaic) return false;
  if (!a.mosaic) return true;
  return a.planes[0][0] == b.planes[0][0] && a.planes[0][1] == b.planes[0][1] && a.planes[1][0] == b.planes[1][0] &&
         a.planes[1][1] == b.planes[1][1];
}

struct StoredLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pixelOffset = 0;  // the first byte of the first stored row
  std::int64_t rowBytes = 0;     // bytes of one row as it arrives, padding included
  bool topDown = false;          // rows arrive with image row 0 first
  SampleType sampleType = SampleType::Float;
  // A sample at or above this level may have been clipped by the camera: 255
  // for the 8-bit camera's BMP and IMA frames, the largest value a FITS
  // frame's integers hold (65535 for unsigned 16-bit data), infinity for
  // FITS floats.
  float clippedLevel = 255.0f;
  // Mosaic when the rows arrive as a raw mosaic (OpenStoredMosaic): each
  // pixel's one sample in the plane of its colour, +0 in the other two.
  ColourFilter filter;
};

// True when offset + rowBytes * rows fits 64 bits and ends within length.
inline bool PixelDataFits(std::int64_t offset, std::int64_t rowBytes, std::int64_t rows, std::int64_t length) {
  std::int64_t dataBytes = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(rowBytes, rows, &dataBytes)) return false;
  if (__builtin_add_overflow(offset, dataBytes, &end)) return false;
  return end <= length;
}
