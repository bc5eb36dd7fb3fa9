#include "bmp_file.h"

#include "fatal.h"
#include "image_rows.h"
#include "raw_file.h"

#include <cstdint>
#include <vector>

void ReadBmpSize(const char* name, std::int32_t* width, std::int32_t* height) {
  const int fd = OpenImageForReading(name);
  StoredLayout layout;
  ReadBmpLayout(fd, name, &layout);
  CloseImageFile(fd);
  *width = layout.width;
  *height = layout.height;
}

void ReadBmpPlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                   std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                   std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                   std::int32_t targetHeight) {
  ImageRows rows;
  OpenImageRows(name, ImageKindBmp, &rows);
  const std::int64_t offsetX = static_cast<std::int64_t>(wholeShiftX) - minShiftX;
  const std::int64_t offsetY = static_cast<std::int64_t>(wholeShiftY) - minShiftY;
  RequireFootprintInside(name, rows.layout.width, rows.layout.height, offsetX, offsetY, targetWidth,
                         targetHeight);
  ReadRowsInto(&rows, target, offsetX, offsetY);
  CloseImageRows(&rows);
  *width = rows.layout.width;
  *height = rows.layout.height;
}

static void FillBmpHeader(std::int32_t width, std::int32_t height, std::uint32_t imageSize,
                          std::uint8_t* header) {
  for (std::int64_t i = 0; i < BmpWrittenHeaderBytes; ++i) header[i] = 0;
  header[0] = 'B';
  header[1] = 'M';
  StoreLittleEndianU32(static_cast<std::uint32_t>(BmpWrittenHeaderBytes) + imageSize, header + 2);
  StoreLittleEndianU32(static_cast<std::uint32_t>(BmpWrittenHeaderBytes), header + 10);
  StoreLittleEndianU32(40, header + 14);
  StoreLittleEndianU32(static_cast<std::uint32_t>(width), header + 18);
  StoreLittleEndianU32(static_cast<std::uint32_t>(height), header + 22);
  StoreLittleEndianU16(1, header + 26);
  StoreLittleEndianU16(24, header + 28);
  StoreLittleEndianU32(imageSize, header + 34);
  StoreLittleEndianU32(4724, header + 38);
  StoreLittleEndianU32(4724, header + 42);
}

void WriteBmp(const char* name, BytePlaneImage bytes, std::int32_t width, std::int32_t height) {
  const std::int64_t padding = width > 0 ? width % 4 : 0;
  const std::int64_t rowBytes = width > 0 ? 3 * static_cast<std::int64_t>(width) + padding : 0;
  const std::int64_t rows = height > 0 ? height : 0;
  // The file and image sizes are 32-bit header fields: a larger image cannot be stored.
  std::int64_t imageSize = 0;
  if (__builtin_mul_overflow(rowBytes, rows, &imageSize) ||
      imageSize > static_cast<std::int64_t>(UINT32_MAX) - BmpWrittenHeaderBytes) {
    ReportFatal(MessageCannotWrite, name);
  }
  std::uint8_t header[BmpWrittenHeaderBytes];
  FillBmpHeader(width, height, static_cast<std::uint32_t>(imageSize), header);
  ReplacingFile file;
  BeginReplacingFile(name, &file);
  AppendToReplacingFile(&file, header, sizeof header);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes), 0);
  for (std::int32_t y = height - 1; y >= 0 && rowBytes > 0; --y) {
    std::uint8_t* out = row.data();
    for (std::int32_t x = 0; x < width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) *out++ = bytes[p][x][y];
    }
    AppendToReplacingFile(&file, row.data(), row.size());
  }
  FinishReplacingFile(&file);
}
