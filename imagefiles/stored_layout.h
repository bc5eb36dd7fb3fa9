// What every format's header parser gives: where the pixels of a checked
// header lie in the file, and how its rows arrive when they are read.
#pragma once

#include <cstdint>

struct StoredLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pixelOffset = 0;  // the first byte of the first stored row
  std::int64_t rowBytes = 0;     // bytes of one row as it arrives, padding included
  bool topDown = false;          // rows arrive with image row 0 first
};

// True when offset + rowBytes * rows fits 64 bits and ends within length.
inline bool PixelDataFits(std::int64_t offset, std::int64_t rowBytes, std::int64_t rows, std::int64_t length) {
  std::int64_t dataBytes = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(rowBytes, rows, &dataBytes)) return false;
  if (__builtin_add_overflow(offset, dataBytes, &end)) return false;
  return end <= length;
}
