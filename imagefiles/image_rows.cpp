#include "image_rows.h"

#include "fatal.h"
#include "raw_file.h"

#include <bit>
#include <climits>

static_assert(std::endian::native == std::endian::little,
              "samples are copied as they are stored: little-endian hosts only");

namespace {

constexpr std::int64_t ImaHeaderSize = 11;
constexpr std::int64_t ImaBytesPerPixel = 12;
constexpr std::int64_t BmpFileHeaderSize = 14;

bool IsAcceptedBmpInfoHeaderSize(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// True when offset + rowBytes * height fits 64 bits and ends within length.
bool PixelDataFits(std::int64_t offset, std::int64_t rowBytes, std::int64_t height, std::int64_t length) {
  std::int64_t dataBytes = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(rowBytes, height, &dataBytes)) return false;
  if (__builtin_add_overflow(offset, dataBytes, &end)) return false;
  return end <= length;
}

}  // namespace

void ReadImaLayout(int fd, const char* name, StoredLayout* layout) {
  std::uint8_t header[ImaHeaderSize];
  if (!SeekTo(fd, 0) || !ReadExactly(fd, header, ImaHeaderSize)) ReportFatal(MessageTruncated, name);
  const std::int32_t width = LittleEndianI32(header + 3);
  const std::int32_t height = LittleEndianI32(header + 7);
  if (width < 1 || height < 1) ReportFatal(MessageTruncated, name);
  const std::int64_t rowBytes = ImaBytesPerPixel * width;
  if (!PixelDataFits(ImaHeaderSize, rowBytes, height, OpenFileLength(fd))) ReportFatal(MessageTruncated, name);
  layout->width = width;
  layout->height = height;
  layout->pixelOffset = ImaHeaderSize;
  layout->rowBytes = rowBytes;
  layout->topDown = false;
}

void ReadBmpLayout(int fd, const char* name, StoredLayout* layout) {
  const std::int64_t length = OpenFileLength(fd);
  std::uint8_t header[BmpFileHeaderSize + 124];
  if (!SeekTo(fd, 0) || !ReadExactly(fd, header, BmpFileHeaderSize + 4)) ReportFatal(MessageTruncated, name);
  const std::uint32_t infoSize = LittleEndianU32(header + 14);
  if (!IsAcceptedBmpInfoHeaderSize(infoSize)) ReportFatal(MessageUnsupportedBmp, name);
  if (!ReadExactly(fd, header + BmpFileHeaderSize + 4, infoSize - 4)) ReportFatal(MessageTruncated, name);
  const std::uint16_t bitsPerPixel = LittleEndianU16(header + 28);
  const std::uint32_t compression = LittleEndianU32(header + 30);
  if (bitsPerPixel != 24 || compression != 0) ReportFatal(MessageUnsupportedBmp, name);
  const std::int32_t width = LittleEndianI32(header + 18);
  const std::int32_t storedHeight = LittleEndianI32(header + 22);
  if (width < 1 || storedHeight == 0 || storedHeight == INT_MIN) ReportFatal(MessageTruncated, name);
  const std::int32_t height = storedHeight < 0 ? -storedHeight : storedHeight;
  const std::int64_t pixelOffset = LittleEndianU32(header + 10);
  const std::int64_t rowBytes = 3 * static_cast<std::int64_t>(width) + width % 4;
  if (pixelOffset < BmpFileHeaderSize + infoSize || !PixelDataFits(pixelOffset, rowBytes, height, length)) {
    ReportFatal(MessageTruncated, name);
  }
  layout->width = width;
  layout->height = height;
  layout->pixelOffset = pixelOffset;
  layout->rowBytes = rowBytes;
  layout->topDown = storedHeight < 0;
}

void OpenImageRows(const char* name, ImageKind kind, ImageRows* rows) {
  rows->name = name;
  rows->kind = kind;
  rows->fd = OpenImageForReading(name);
  if (kind == ImageKindBmp) {
    ReadBmpLayout(rows->fd, name, &rows->layout);
  } else {
    ReadImaLayout(rows->fd, name, &rows->layout);
  }
  rows->rowsRead = 0;
  // The header has been checked against the file's real length, so one row
  // never asks for more memory than the file itself holds.
  rows->row.resize(static_cast<std::size_t>(rows->layout.rowBytes));
  if (!SeekTo(rows->fd, rows->layout.pixelOffset)) ReportFatal(MessageTruncated, name);
}

void ReadNextImageRow(ImageRows* rows, std::int32_t* y) {
  const StoredLayout& layout = rows->layout;
  if (rows->rowsRead >= layout.height || !ReadExactly(rows->fd, rows->row.data(), layout.rowBytes)) {
    ReportFatal(MessageTruncated, rows->name);
  }
  *y = layout.topDown ? rows->rowsRead : layout.height - 1 - rows->rowsRead;
  ++rows->rowsRead;
}

void CloseImageRows(ImageRows* rows) {
  if (rows->fd >= 0) CloseImageFile(rows->fd);
  rows->fd = -1;
}

void RequireFootprintInside(const char* name, std::int32_t width, std::int32_t height,
                            std::int64_t offsetX, std::int64_t offsetY, std::int32_t targetWidth,
                            std::int32_t targetHeight) {
  const bool inside = offsetX >= 0 && offsetY >= 0 && offsetX + width <= targetWidth &&
                      offsetY + height <= targetHeight;
  if (!inside) ReportFatal(MessageTruncated, name);
}

void ReadRowsInto(ImageRows* rows, PlaneImage target, std::int64_t offsetX, std::int64_t offsetY) {
  const std::int32_t width = rows->layout.width;
  for (std::int32_t r = 0; r < rows->layout.height; ++r) {
    std::int32_t y = 0;
    ReadNextImageRow(rows, &y);
    const std::int64_t targetY = y + offsetY;
    for (int p = 0; p < PlaneCount; ++p) {
      float** columns = target[p] + offsetX;
      if (rows->kind == ImageKindBmp) {
        for (std::int32_t x = 0; x < width; ++x) columns[x][targetY] = BmpRowSample(*rows, x, p);
      } else {
        for (std::int32_t x = 0; x < width; ++x) columns[x][targetY] = ImaRowSample(*rows, x, p);
      }
    }
  }
}
