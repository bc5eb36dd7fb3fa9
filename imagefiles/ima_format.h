// IMA, the tools' own lossless float format: "IMA", width and height as
// little-endian int32, then the rows from y = height - 1 down to y = 0, per
// pixel from x = 0 three little-endian float32 (plane 0, 1, 2); no padding and
// no other field. The magic is not compared here: the probe tells the kinds apart.
#pragma once

#include "file_handles.h"
#include "image.h"
#include "stored_layout.h"

#include <cstdint>

constexpr std::int64_t ImaHeaderBytes = 11;
constexpr std::int64_t ImaPixelBytes = 12;

// The layout of an IMA file from its first count bytes and its real length:
// a width or height below 1, a cut header or pixels beyond the file's end
// are refused as truncated; a longer file's tail is ignored.
FileError ParseImaHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                         StoredLayout* layout);

// Appends the header of a width x height image to a begun replacing file;
// the caller then appends its rows, bottom row first.
bool AppendImaHeader(std::int32_t width, std::int32_t height, ReplacingFile* file);

// Appends the whole image, header and rows, to a begun replacing file, which
// the caller finishes (with the other outputs of its run) or abandons.
bool AppendImaImage(const FloatImage& image, ReplacingFile* file);

// The whole image, through the replacing writer: the old file survives any failure.
bool WriteIma(const char* name, const FloatImage& image);
