/*
 * Reads BMP and IMA pixels into plane, column, row arrays of floats. Opening a file checks its
 * header against the real length and yields a StoredLayout, on which all later offsets rest. From
 * there rows are taken either one at a time in stored order, or all at once by threads that read
 * bands at their own offsets and spread them into the columns. One opened file serves one of the
 * two ways: the shared rowsRead count refuses the bulk read once a row has been taken, and refuses
 * single rows after it.
 */
#include "image_rows.h"

#include "fatal.h"
#include "raw_file.h"

#include <bit>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "samples are copied as they are stored: little-endian hosts only");

namespace {

constexpr std::int64_t ImaHeaderSize = 11;
constexpr std::int64_t ImaBytesPerPixel = 12;
constexpr std::int64_t BmpFileHeaderSize = 14;

// Also bounds the header read: the largest accepted size, 124, is what ReadBmpLayout's buffer has
// room for after the 14-byte file header.
bool IsAcceptedBmpInfoHeaderSize(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// True when offset + rowBytes * height fits 64 bits and ends within length.
bool PixelDataFits(std::int64_t offset, std::int64_t rowBytes, std::int64_t height, std::int64_t length) {
  std::int64_t dataBytes = 0;
  std::int64_t end = 0;
  // Both steps are checked, because a wrapped sum could come out small and pass the comparison.
  if (__builtin_mul_overflow(rowBytes, height, &dataBytes)) return false;
  if (__builtin_add_overflow(offset, dataBytes, &end)) return false;
  return end <= length;
}

}  // namespace

void ReadImaLayout(int fd, const char* name, StoredLayout* layout) {
  std::uint8_t header[ImaHeaderSize];
  // The seek makes the result independent of where the descriptor stood; the read then leaves it
  // just after the header.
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
  // Reads 18 bytes, just enough to learn the info header's size; the rest is read only once that
  // size is accepted.
  if (!SeekTo(fd, 0) || !ReadExactly(fd, header, BmpFileHeaderSize + 4)) ReportFatal(MessageTruncated, name);
  const std::uint32_t infoSize = LittleEndianU32(header + 14);
  if (!IsAcceptedBmpInfoHeaderSize(infoSize)) ReportFatal(MessageUnsupportedBmp, name);
  if (!ReadExactly(fd, header + BmpFileHeaderSize + 4, infoSize - 4)) ReportFatal(MessageTruncated, name);
  const std::uint16_t bitsPerPixel = LittleEndianU16(header + 28);
  const std::uint32_t compression = LittleEndianU32(header + 30);
  if (bitsPerPixel != 24 || compression != 0) ReportFatal(MessageUnsupportedBmp, name);
  const std::int32_t width = LittleEndianI32(header + 18);
  const std::int32_t storedHeight = LittleEndianI32(header + 22);
  // A negative height marks rows stored top first. INT_MIN is refused because its negation does
  // not fit 32 bits.
  if (width < 1 || storedHeight == 0 || storedHeight == INT_MIN) ReportFatal(MessageTruncated, name);
  const std::int32_t height = storedHeight < 0 ? -storedHeight : storedHeight;
  const std::int64_t pixelOffset = LittleEndianU32(header + 10);
  // Rows are padded to a multiple of 4 bytes, and width % 4 is exactly the padding needed: width 5
  // gives 15 + 1 = 16, width 6 gives 18 + 2 = 20.
  const std::int64_t rowBytes = 3 * static_cast<std::int64_t>(width) + width % 4;
  // Pixels may start later than the end of the headers but not inside them.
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
  // ReadNextImageRow reads on from the current file position, so it must start at the first stored
  // row. A BMP may have a gap before it.
  if (!SeekTo(rows->fd, rows->layout.pixelOffset)) ReportFatal(MessageTruncated, name);
}

void ReadNextImageRow(ImageRows* rows, std::int32_t* y) {
  const StoredLayout& layout = rows->layout;
  // The row count is tested first, so bytes that follow the last row are never taken for another
  // one.
  if (rows->rowsRead >= layout.height || !ReadExactly(rows->fd, rows->row.data(), layout.rowBytes)) {
    ReportFatal(MessageTruncated, rows->name);
  }
  *y = layout.topDown ? rows->rowsRead : layout.height - 1 - rows->rowsRead;
  ++rows->rowsRead;
}

void CloseImageRows(ImageRows* rows) {
  if (rows->fd >= 0) CloseImageFile(rows->fd);
  // Marks the file closed, so a second call does nothing.
  rows->fd = -1;
}

// The spreading code does no bounds checks, so this must run before it. A width of 100 at offset
// 20 just fits a target 120 wide; offset 21 does not. The 64-bit offsets keep the sums from
// overflowing.
void RequireFootprintInside(const char* name, std::int32_t width, std::int32_t height,
                            std::int64_t offsetX, std::int64_t offsetY, std::int32_t targetWidth,
                            std::int32_t targetHeight) {
  const bool inside = offsetX >= 0 && offsetY >= 0 && offsetX + width <= targetWidth &&
                      offsetY + height <= targetHeight;
  if (!inside) ReportFatal(MessageTruncated, name);
}

namespace {

// Rows gathered per band before they are spread into the columns: enough that
// each column receives a run of consecutive samples, few enough that the bands
// of all threads together stay a few megabytes.
constexpr std::int64_t BandRowsWanted = 64;
constexpr std::int64_t AllBandsBytes = 4 * 1024 * 1024;
// Below this many samples a thread costs more than it saves.
constexpr std::int64_t SamplesPerThread = 1 << 18;

// Takes the smallest of the processor count, the work and the row count, but at least 1. An image
// of 1000 x 1000 pixels allows 1000000 / 262144 = 3 threads; a tiny one gives 0 by work and is
// raised to 1.
int ReaderThreads(const StoredLayout& layout) {
  const unsigned hardware = std::thread::hardware_concurrency();
  std::int64_t threads = hardware > 0 ? hardware : 1;
  const std::int64_t byWork = static_cast<std::int64_t>(layout.width) * layout.height / SamplesPerThread;
  if (threads > byWork) threads = byWork;
  if (threads > layout.height) threads = layout.height;
  if (threads < 1) threads = 1;
  return static_cast<int>(threads);
}

// Splits the memory budget over the threads: with 8 threads and rows of 48000 bytes, 524288 /
// 48000 gives 10 rows. A row larger than a thread's share still gets a band of one, so the budget
// can be exceeded then.
std::int32_t RowsPerBand(const StoredLayout& layout, int threads) {
  std::int64_t rows = AllBandsBytes / threads / layout.rowBytes;
  if (rows > BandRowsWanted) rows = BandRowsWanted;
  // Rounded up past the division, so that the largest part still fits in one band when memory
  // allows: 10 rows over 3 threads give a limit of 4.
  const std::int64_t rowsPerThread = layout.height / threads + 1;
  if (rows > rowsPerThread) rows = rowsPerThread;
  if (rows < 1) rows = 1;
  return static_cast<std::int32_t>(rows);
}

// Sample of plane p at column x of a stored row held at row.
float StoredSample(ImageKind kind, const std::uint8_t* row, std::int32_t x, int p) {
  if (kind == ImageKindBmp) return static_cast<float>(row[3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(p)]);
  float value;
  std::memcpy(&value, row + 12 * static_cast<std::size_t>(x) + 4 * static_cast<std::size_t>(p), sizeof value);
  return value;
}

// Consecutive stored rows held at bytes; they cover the image rows
// lowestY .. lowestY + count - 1, the first stored row at the top of that run
// when ascending, at its bottom otherwise.
struct StoredBand {
  const std::uint8_t* bytes = nullptr;
  std::int64_t rowBytes = 0;
  std::int32_t count = 0;
  std::int64_t lowestY = 0;
  bool ascending = false;
};

// The rows run innermost, so each column is filled in one consecutive stretch. Kind is a template
// argument, which lets the format test in StoredSample be settled at compile time instead of per
// sample.
template <ImageKind Kind>
void SpreadBand(const StoredBand& band, std::int32_t width, PlaneImage target, std::int64_t offsetX) {
  for (std::int32_t x = 0; x < width; ++x) {
    for (int p = 0; p < PlaneCount; ++p) {
      float* cells = target[p][offsetX + x] + band.lowestY;
      for (std::int32_t k = 0; k < band.count; ++k) {
        // In a bottom-up band of 10 rows the first stored row goes to cell 9 and the last to cell
        // 0.
        const std::int32_t cell = band.ascending ? k : band.count - 1 - k;
        cells[cell] = StoredSample(Kind, band.bytes + band.rowBytes * k, x, p);
      }
    }
  }
}

// One part of the stored rows, firstRow .. endRow - 1, read band by band and
// spread into the columns; *failed is set when the rows could not be read.
struct RowPart {
  const ImageRows* rows = nullptr;
  PlaneImage target = nullptr;
  std::int64_t offsetX = 0;
  std::int64_t offsetY = 0;
  std::int32_t firstRow = 0;
  std::int32_t endRow = 0;
  std::int32_t bandRows = 1;
  std::vector<std::uint8_t> buffer;  // made before the thread starts, so no thread allocates
  bool failed = false;
};

// Runs on a worker thread and touches only its own part and its own rows of the target. A failure
// is recorded for ReadRowsInto to report, and leaves the bands spread so far in place.
void ReadRowPart(RowPart* part) {
  const StoredLayout& layout = part->rows->layout;
  std::uint8_t* buffer = part->buffer.data();
  for (std::int32_t row = part->firstRow; row < part->endRow; row += part->bandRows) {
    const std::int32_t count = part->endRow - row < part->bandRows ? part->endRow - row : part->bandRows;
    // The offset is given with each read, so threads can share one descriptor without moving a
    // common file position.
    if (!ReadExactlyAt(part->rows->fd, buffer, layout.rowBytes * count,
                       layout.pixelOffset + layout.rowBytes * row)) {
      part->failed = true;
      return;
    }
    StoredBand band;
    band.bytes = buffer;
    band.rowBytes = layout.rowBytes;
    band.count = count;
    // For a bottom-up image of height 100, stored rows 0 to 9 are image rows 90 to 99, so lowestY
    // is 100 - 0 - 10 = 90 before the offset.
    band.lowestY = (layout.topDown ? row : layout.height - row - count) + part->offsetY;
    band.ascending = layout.topDown;
    if (part->rows->kind == ImageKindBmp) {
      SpreadBand<ImageKindBmp>(band, layout.width, part->target, part->offsetX);
    } else {
      SpreadBand<ImageKindIma>(band, layout.width, part->target, part->offsetX);
    }
  }
}

}  // namespace

// The stored rows are shared among threads in consecutive parts; each thread
// reads its own bands at their offsets, so reading, first touches of the
// target and spreading all run side by side.
void ReadRowsInto(ImageRows* rows, PlaneImage target, std::int64_t offsetX, std::int64_t offsetY) {
  const StoredLayout& layout = rows->layout;
  if (rows->rowsRead != 0) ReportFatal(MessageTruncated, rows->name);
  const int threadCount = ReaderThreads(layout);
  for (int p = 0; p < PlaneCount; ++p) {
    // One range per plane, from the first column used to the end of the footprint in the last. It
    // comes before the threads write to those pages.
    AdviseLargePages(target[p][offsetX], target[p][offsetX + layout.width - 1] + offsetY + layout.height);
  }
  std::vector<RowPart> parts(static_cast<std::size_t>(threadCount));
  const std::int32_t bandRows = RowsPerBand(layout, threadCount);
  for (int t = 0; t < threadCount; ++t) {
    RowPart& part = parts[static_cast<std::size_t>(t)];
    part.rows = rows;
    part.target = target;
    part.offsetX = offsetX;
    part.offsetY = offsetY;
    // The end of one part is the start of the next, so no row is missed or written twice: 10 rows
    // over 3 threads split at 0, 3, 6 and 10. The product is taken in 64 bits because height times
    // t can pass 32.
    part.firstRow = static_cast<std::int32_t>(static_cast<std::int64_t>(layout.height) * t / threadCount);
    part.endRow = static_cast<std::int32_t>(static_cast<std::int64_t>(layout.height) * (t + 1) / threadCount);
    part.bandRows = bandRows;
    part.buffer.resize(static_cast<std::size_t>(layout.rowBytes * bandRows));
  }
  RunPartsOnThreads(&parts, ReadRowPart);
  for (const RowPart& part : parts) {
    if (part.failed) ReportFatal(MessageTruncated, rows->name);
  }
  rows->rowsRead = layout.height;
}

// Runs the full header checks, so a size is given only for a file long enough to hold its pixels.
void ReadStoredSize(const char* name, ImageKind kind, std::int32_t* width, std::int32_t* height) {
  const int fd = OpenImageForReading(name);
  StoredLayout layout;
  if (kind == ImageKindBmp) {
    ReadBmpLayout(fd, name, &layout);
  } else {
    ReadImaLayout(fd, name, &layout);
  }
  CloseImageFile(fd);
  *width = layout.width;
  *height = layout.height;
}

void ReadPlacedImage(const char* name, ImageKind kind, std::int32_t minShiftX, std::int32_t minShiftY,
                     std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                     std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                     std::int32_t targetHeight) {
  ImageRows rows;
  OpenImageRows(name, kind, &rows);
  // Widened before subtracting, since the difference of two 32-bit shifts may not fit 32 bits.
  // Shift -3 with a minimum of -10 gives offset 7; a shift below the minimum gives a negative
  // offset, which the footprint check refuses.
  const std::int64_t offsetX = static_cast<std::int64_t>(wholeShiftX) - minShiftX;
  const std::int64_t offsetY = static_cast<std::int64_t>(wholeShiftY) - minShiftY;
  RequireFootprintInside(name, rows.layout.width, rows.layout.height, offsetX, offsetY, targetWidth,
                         targetHeight);
  *width = rows.layout.width;
  *height = rows.layout.height;
  ReadRowsInto(&rows, target, offsetX, offsetY);
  CloseImageRows(&rows);
}
