// A second, deliberately plain reading of the two formats' rules, written apart
// from the image library, against which the fuzz targets check what the
// library accepted, refused and read.
#pragma once

#include "file_errors.h"
#include "stored_image.h"

#include <cstddef>
#include <cstdint>

struct ReferenceLayout {
  FileError verdict = FileError::Truncated;  // None, Truncated or UnsupportedBmp
  std::int32_t width = 0;
  std::int32_t height = 0;  // always positive when accepted
  std::int64_t pixelOffset = 0;
  std::int64_t rowBytes = 0;
  bool topDown = false;
};

// The layout of a whole file of the given kind, BMP or IMA (FITS files are
// the FITS target's).
void ReferenceLayoutOf(ImageKind kind, const std::uint8_t* file, std::size_t size, ReferenceLayout* layout);

// Bits of the float the readers must give for plane p of pixel (x, y): an
// IMA sample's own bits, a BMP byte's value as a float.
std::uint32_t ReferenceSampleBits(ImageKind kind, const std::uint8_t* file, const ReferenceLayout& layout, int p,
                                  std::int32_t x, std::int32_t y);

// What the probe must answer: BMP, IMA, or FITS by its first card; false for none.
bool ReferenceKind(const std::uint8_t* file, std::size_t size, ImageKind* kind);

std::uint32_t FloatBits(float value);
