/*
 * Holds the BMP rules that need no file access: judging a header, building one and planning how
 * rows are split for writing. ParseBmpHeader works on the first bytes of a file plus its total
 * length and describes the pixel array in a StoredLayout. FillBmpHeader and PlanBmpBands serve the
 * writing side and both rely on the same BmpRowStride as the parser, so that the sizes agree.
 */
#include "bmp_format.h"

#include <climits>

static bool IsAcceptedInfoHeaderSize(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// count is the number of bytes at hand, fileLength that of the whole file. The layout is written
// only when the result is None.
FileError ParseBmpHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                         StoredLayout* layout) {
  if (count < BmpFileHeaderBytes + 4) return FileError::Truncated;
  const std::uint32_t infoSize = LittleEndianU32(bytes + 14);
  // Tested before the full header's length, so a short file of an unlisted variant is reported as
  // unsupported and not as truncated.
  if (!IsAcceptedInfoHeaderSize(infoSize)) return FileError::UnsupportedBmp;
  // From here on infoSize is at least 40, so the fixed fields up to byte 33 are within the bytes
  // at hand.
  if (count < BmpFileHeaderBytes + infoSize) return FileError::Truncated;
  const std::uint16_t bitsPerPixel = LittleEndianU16(bytes + 28);
  const std::uint32_t compression = LittleEndianU32(bytes + 30);
  if (bitsPerPixel != 24 || compression != 0) return FileError::UnsupportedBmp;
  const std::int32_t width = LittleEndianI32(bytes + 18);
  const std::int32_t storedHeight = LittleEndianI32(bytes + 22);
  // Negating INT_MIN would overflow, so it has to be refused before the next line.
  if (width < 1 || storedHeight == 0 || storedHeight == INT_MIN) return FileError::Truncated;
  const std::int32_t height = storedHeight < 0 ? -storedHeight : storedHeight;
  const std::int64_t pixelOffset = LittleEndianU32(bytes + 10);
  const std::int64_t rowBytes = BmpRowStride(width);
  // A gap between the headers and the pixels is accepted, an overlap is not. With a 40-byte
  // information header the smallest offset is 54.
  if (pixelOffset < BmpFileHeaderBytes + infoSize || !PixelDataFits(pixelOffset, rowBytes, height, fileLength)) {
    return FileError::Truncated;
  }
  layout->width = width;
  layout->height = height;
  layout->pixelOffset = pixelOffset;
  layout->rowBytes = rowBytes;
  layout->topDown = storedHeight < 0;
  layout->sampleType = SampleType::Byte;
  layout->clippedLevel = 255.0f;
  return FileError::None;
}

// Returns false, with the header untouched, when the file's size would not fit its 32-bit field.
// Sizes of zero or less count as an empty image but are stored as given.
bool FillBmpHeader(std::int32_t width, std::int32_t height, std::uint8_t header[BmpWrittenHeaderBytes]) {
  const std::int64_t rowBytes = width > 0 ? BmpRowStride(width) : 0;
  const std::int64_t rows = height > 0 ? height : 0;
  std::int64_t imageSize = 0;
  if (__builtin_mul_overflow(rowBytes, rows, &imageSize) ||
      imageSize > static_cast<std::int64_t>(UINT32_MAX) - BmpWrittenHeaderBytes) {
    return false;
  }
  for (std::int64_t i = 0; i < BmpWrittenHeaderBytes; ++i) header[i] = 0;
  header[0] = 'B';
  header[1] = 'M';
  StoreLittleEndianU32(static_cast<std::uint32_t>(BmpWrittenHeaderBytes + imageSize), header + 2);
  StoreLittleEndianU32(static_cast<std::uint32_t>(BmpWrittenHeaderBytes), header + 10);
  StoreLittleEndianU32(40, header + 14);
  StoreLittleEndianU32(static_cast<std::uint32_t>(width), header + 18);
  StoreLittleEndianU32(static_cast<std::uint32_t>(height), header + 22);
  StoreLittleEndianU16(1, header + 26);
  StoreLittleEndianU16(24, header + 28);
  StoreLittleEndianU32(static_cast<std::uint32_t>(imageSize), header + 34);
  StoreLittleEndianU32(4724, header + 38);
  StoreLittleEndianU32(4724, header + 42);
  return true;
}

// Bands of up to 64 rows, all bands together a few megabytes, no more
// threads than rows.
BmpBands PlanBmpBands(std::int32_t width, std::int32_t height) {
  constexpr std::int64_t BandRowsWanted = 64;
  constexpr std::int64_t AllBandsBytes = 4 * 1024 * 1024;
  BmpBands bands;
  // Also keeps the divisions below from seeing an empty row; the caller gets the plan's initial
  // values.
  if (width <= 0 || height <= 0) return bands;
  const std::int64_t threads = ThreadsForWork(static_cast<std::int64_t>(width) * height, height);
  // The byte budget is shared by all threads: 8 threads and rows of 12000 bytes give 524288 /
  // 12000 = 43 rows.
  std::int64_t rows = AllBandsBytes / threads / BmpRowStride(width);
  if (rows > BandRowsWanted) rows = BandRowsWanted;
  // A thread's even share, rounded up, so that a low image is not left to a few large bands.
  if (rows > height / threads + 1) rows = height / threads + 1;
  // A row wider than a thread's share of the budget gives 0 above, yet a band must hold at least
  // one row.
  if (rows < 1) rows = 1;
  bands.threadCount = static_cast<std::int32_t>(threads);
  bands.bandRows = rows;
  // Rounds up so that a short last band is counted: 1000 rows in bands of 43 make 1042 / 43 = 24
  // bands, the last with 11 rows.
  bands.bandCount = (height + rows - 1) / rows;
  return bands;
}
