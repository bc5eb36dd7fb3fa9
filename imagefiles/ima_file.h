// IMA: "IMA", width and height as little-endian int32, then per row from
// y = height - 1 down to 0, per pixel from x = 0, three little-endian float32
// (plane 0, 1, 2). The magic is not compared by these readers.
#pragma once

#include "plane_image.h"

#include <cstdint>

constexpr std::int64_t ImaHeaderBytes = 11;
constexpr std::int64_t ImaPixelBytes = 12;

// Width and height from the header. Ends the run on a file that cannot be
// opened, on a width or height below 1, or on a file shorter than declared.
void ReadImaSize(const char* name, std::int32_t* width, std::int32_t* height);

// Every pixel (x, y) into target[p][x + wholeShiftX - minShiftX][y + wholeShiftY - minShiftY].
// The target is targetWidth x targetHeight; a footprint that does not fit it ends
// the run with the truncated-file message. Elements outside the footprint are untouched.
void ReadImaPlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                   std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                   std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                   std::int32_t targetHeight);

// Every pixel into image[p][x][y]; the header must give exactly width x height.
void ReadIma(const char* name, PlaneImage image, std::int32_t width, std::int32_t height);

// Writes through a temporary file renamed over name; the old file survives any failure.
void WriteIma(const char* name, PlaneImage image, std::int32_t width, std::int32_t height);
