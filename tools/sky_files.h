// The two image formats as the sample tools write and read them, kept apart
// from the tools' own library so that the sample data and the measurements
// do not lean on the code they exercise.
#pragma once

#include <cstdint>
#include <string>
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

// Writes through a temporary file in the same folder renamed over the name.
bool WriteWholeFile(const std::string& path, const ByteBuffer& bytes);
bool ReadWholeFile(const std::string& path, ByteBuffer* bytes);

// False for a missing file, a header with a negative size, or a file shorter
// than its header declares (a longer file's tail is ignored).
bool ReadImaFile(const std::string& path, SkyImage* image);
