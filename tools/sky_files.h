// The two image formats as the sample tools write and read them, kept apart
// from the tools' own library so that the sample data and the measurements
// do not lean on the code they exercise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using ByteBuffer = std::vector<std::uint8_t>;

// An image in memory: three planes of floats, sample (p, x, y) at index
// (p * width + x) * height + y; x the column, y the row, y = 0 the top row.
struct SkyImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> samples;
};

void MakeSkyImage(std::int32_t width, std::int32_t height, SkyImage* image);

inline std::size_t SkyIndex(const SkyImage& image, int plane, std::int32_t x, std::int32_t y) {
  return (static_cast<std::size_t>(plane) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) *
             static_cast<std::size_t>(image.height) +
         static_cast<std::size_t>(y);
}

inline float SkySample(const SkyImage& image, int plane, std::int32_t x, std::int32_t y) {
  return image.samples[SkyIndex(image, plane, x, y)];
}

// Headers exactly as the formats define them: IMA "IMA" + width + height;
// BMP the plain 54-byte form with bottom-up rows.
void AppendImaHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height);
void AppendBmpHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height);
std::int64_t BmpRowPadding(std::int32_t width);
void AppendLittleEndianFloat(ByteBuffer* bytes, float value);

// FITS as capture programs write it: unsigned 16-bit samples (BITPIX 16,
// BZERO 32768), big-endian, each plane from its bottom row up. Either a cube
// of three planes stored red, green, blue, or one plane of a raw mosaic under
// a colour filter whose pattern ("RGGB", "BGGR", "GRBG" or "GBRG", the
// colours of the first two samples of the first two stored rows) the header
// names as BAYERPAT, with XBAYROFF and YBAYROFF 0. An empty pattern for a cube.
// More cards, each a keyword and its value as written, come before END.
using FitsCards = std::vector<std::pair<std::string, std::string>>;
void AppendFitsHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height, int planes,
                      const std::string& pattern, const FitsCards& moreCards = {});
// A whole sample from 0 to 65535.
void AppendFitsSample(ByteBuffer* bytes, float value);
// The zeros that complete the data to whole blocks.
void AppendFitsPadding(ByteBuffer* bytes);
// The image plane (0 blue, 1 green, 2 red) under the filter of stored sample
// x of stored row s, for a pattern in upper case.
int MosaicPlane(const std::string& pattern, std::int32_t x, std::int32_t s);

// Writes through a temporary file in the same folder renamed over the name.
bool WriteWholeFile(const std::string& path, const ByteBuffer& bytes);
bool ReadWholeFile(const std::string& path, ByteBuffer* bytes);

// False for a missing file, a header with a negative size, or a file shorter
// than its header declares (a longer file's tail is ignored).
bool ReadImaFile(const std::string& path, SkyImage* image);

// The pattern ("RGGB", ...) of a raw mosaic format ("bayer-rggb" as FITS,
// "dng-rggb" as DNG, both naming the FITS file's stored rows, so that the two
// formats of one pattern hold the same photosites); empty for the others.
std::string MosaicPatternOf(const std::string& format);

// A raw mosaic as a camera's DNG: one uncompressed 16-bit CFA image of
// width + marginLeft by height + marginTop photosites, the visible area
// (ActiveArea) starting at column marginLeft and row marginTop, the masked
// photosites at the black level.
struct DngFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t marginLeft = 0;
  std::int32_t marginTop = 0;
  std::uint8_t cfa[2][2] = {};   // DNG colours (0 red, 1 green, 2 blue) of the visible area's first 2 x 2
  std::uint32_t blackLevel = 0;
  std::uint32_t whiteLevel = 65535;
  double exposureSeconds = 1;
  std::uint16_t iso = 800;
  std::string dateTimeOriginal;  // "YYYY:MM:DD hh:mm:ss"
};

// The DNG's header and tags, up to its photosites, which follow it as
// little-endian 16-bit values, row after row from the top, masked ones
// included (AppendDngPhotosite).
void AppendDngHeader(ByteBuffer* bytes, const DngFrame& frame);
void AppendDngPhotosite(ByteBuffer* bytes, std::uint16_t value);
