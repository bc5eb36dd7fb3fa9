// 24-bit uncompressed BMP. Readers accept information headers of 40, 52, 56,
// 108 and 124 bytes, take the pixel array at the header's offset, and read a
// negative height as top-down rows. y = 0 is always the top row as displayed.
// The writer writes the plain 54-byte form, bottom-up, rows padded to 4 bytes.
#pragma once

#include "plane_image.h"

#include <cstdint>

constexpr std::int64_t BmpFileHeaderBytes = 14;
constexpr std::int64_t BmpWrittenHeaderBytes = 54;

// Width and height (the absolute height for top-down files). Ends the run on a
// file that cannot be opened, an unsupported variant, or impossible or truncated data.
void ReadBmpSize(const char* name, std::int32_t* width, std::int32_t* height);

// Every sample, as a float of the same value, into
// target[p][x + wholeShiftX - minShiftX][y + wholeShiftY - minShiftY].
void ReadBmpPlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                   std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                   std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                   std::int32_t targetHeight);

// Writes through a temporary file renamed over name; the old file survives any failure.
void WriteBmp(const char* name, BytePlaneImage bytes, std::int32_t width, std::int32_t height);
