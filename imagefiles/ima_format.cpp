/*
 * Turns an IMA header into a StoredLayout and writes a FloatImage out as IMA. Rows in memory
 * already have the stored sample order, so each is appended in one piece; only the row order is
 * reversed. The append functions report failure upwards and leave the replacing file to whoever
 * began it.
 */
#include "ima_format.h"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "IMA samples move between files and memory unchanged: little-endian hosts only");

FileError ParseImaHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                         StoredLayout* layout) {
  // Must precede the two reads below, which reach up to byte 10.
  if (count < ImaHeaderBytes) return FileError::Truncated;
  const std::int32_t width = LittleEndianI32(bytes + 3);
  const std::int32_t height = LittleEndianI32(bytes + 7);
  if (width < 1 || height < 1) return FileError::Truncated;
  const std::int64_t rowBytes = ImaPixelBytes * width;
  // A 2 x 3 image has rows of 24 bytes and needs 11 + 72 = 83 bytes. The layout is filled only
  // after this last check, so a refusal leaves it untouched.
  if (!PixelDataFits(ImaHeaderBytes, rowBytes, height, fileLength)) return FileError::Truncated;
  layout->width = width;
  layout->height = height;
  layout->pixelOffset = ImaHeaderBytes;
  layout->rowBytes = rowBytes;
  layout->topDown = false;
  layout->sampleType = SampleType::Float;
  layout->clippedLevel = 255.0f;
  return FileError::None;
}

bool AppendImaHeader(std::int32_t width, std::int32_t height, ReplacingFile* file) {
  std::uint8_t header[ImaHeaderBytes] = {'I', 'M', 'A'};
  StoreLittleEndianU32(static_cast<std::uint32_t>(width), header + 3);
  StoreLittleEndianU32(static_cast<std::uint32_t>(height), header + 7);
  return AppendToReplacingFile(file, header, sizeof header);
}

bool AppendImaImage(const FloatImage& image, ReplacingFile* file) {
  if (!AppendImaHeader(image.width, image.height, file)) return false;
  const std::size_t rowBytes = static_cast<std::size_t>(ImaPixelBytes) * static_cast<std::size_t>(image.width);
  for (std::int32_t y = image.height - 1; y >= 0 && image.width > 0; --y) {
    if (!AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(PixelAt(image, 0, y)), rowBytes)) {
      return false;
    }
  }
  return true;
}

bool WriteIma(const char* name, const FloatImage& image) {
  ReplacingFile file;
  if (!BeginReplacingFile(name, &file)) return false;
  // Every path after a successful begin ends in exactly one finish or abandon.
  if (AppendImaImage(image, &file)) return FinishReplacingFile(&file);
  AbandonReplacingFile(&file);
  return false;
}
