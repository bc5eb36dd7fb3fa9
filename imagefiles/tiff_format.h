// TIFF, written only: a baseline, uncompressed, little-endian RGB picture of
// 16 bits a sample, as image editors open it. The header, one directory of
// thirteen entries and its values, then the pixels in a single strip, rows
// from the top, each pixel red, green, blue.
#pragma once

#include "file_handles.h"

#include <cstdint>
#include <vector>

// Bytes before the pixels: the header, the directory and its values.
constexpr std::int64_t TiffPixelOffset = 192;

// False when a width x height picture would not fit the format's 32-bit
// offsets and counts (4 GiB).
bool TiffCanHold(std::int32_t width, std::int32_t height);

// The bytes before the pixels of a width x height picture (which TiffCanHold).
std::vector<std::uint8_t> TiffRgb16Header(std::int32_t width, std::int32_t height);

// Appends a width x height picture to a begun replacing file, which the
// caller finishes or abandons. fillRow(y, samples) puts image row y's
// 3 * width samples (red, green, blue per pixel) at samples. False when the
// picture cannot be held or a write fails.
template <typename FillRow>
bool AppendTiffRgb16(ReplacingFile* file, std::int32_t width, std::int32_t height, const FillRow& fillRow) {
  if (!TiffCanHold(width, height)) return false;
  const std::vector<std::uint8_t> header = TiffRgb16Header(width, height);
  if (!AppendToReplacingFile(file, header.data(), header.size())) return false;
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * 3);
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::int32_t y = 0; y < height; ++y) {
    fillRow(y, samples.data());
    for (std::size_t k = 0; k < samples.size(); ++k) StoreLittleEndianU16(samples[k], bytes.data() + 2 * k);
    if (!AppendToReplacingFile(file, bytes.data(), bytes.size())) return false;
  }
  return true;
}
