// Camera raw files (CR2, CR3, NEF, ARW, RAF, ORF, RW2, PEF, DNG, ...) read
// through LibRaw: told by LibRaw's own identification, whatever the name,
// and decoded into the sensor's mosaic as stored: the raw values of the
// visible area, no black subtracted, no white balance, nothing interpolated
// or scaled, under the 2 x 2 colour filter LibRaw reports for that area.
#pragma once

#include "capture_info.h"
#include "file_errors.h"
#include "stored_layout.h"

#include <cstdint>
#include <vector>

// A compressed raw spends at least one bit on a photosite: a file declaring
// more than 8 photosites per byte of its real length is refused before
// anything is decoded, so that decoding one holds at most 16 times the file's
// length (LibRaw's raw image, 2 bytes a photosite) and as much again for the
// visible area's copy.
constexpr std::int64_t RawPhotositesPerFileByte = 8;

struct RawMosaic {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint16_t> photosites;  // row after row from the top, width a row
  ColourFilter filter;                    // in the visible area's own coordinates
  float whiteLevel = 65535.0f;            // the level at which a photosite clips
  CaptureInfo capture;                    // black levels in capture.offset and capture.blackLevels
};

// Decodes the camera raw file name, of fileLength bytes. FileError::None with
// mosaic filled; NotBmpOrIma when LibRaw does not know the file for a raw,
// RawNotBayer for a sensor that is no 2 x 2 Bayer mosaic (X-Trans, Foveon,
// monochrome, linear DNG), RawUnreadable for a raw that cannot be decoded
// (truncated, corrupt, sizes beyond the file's), OutOfMemory (also before
// anything is unpacked, when LibRaw's raw image and the visible area's copy,
// 2 bytes a photosite each, would not fit the machine's memory).
FileError DecodeRawFile(const char* name, std::int64_t fileLength, RawMosaic* mosaic);
// The same from bytes in memory (the fuzz target's way in).
FileError DecodeRawBytes(const std::uint8_t* bytes, std::int64_t count, RawMosaic* mosaic);

// The FITS name of the filter's pattern over the first two rows, top row
// first ("RGGB", "BGGR", "GRBG" or "GBRG").
const char* RawPatternName(const ColourFilter& filter);
