/*
 * Reads 24-bit BMP files through the shared stored-image readers and writes them with several
 * threads. WriteBmp checks that the sizes fit the header, puts the header into a replacement file
 * and flushes it, and only then lets WriteBmpRows share out the rows. Each part gathers bands from
 * the column-wise planes and writes them at their own file positions, so the parts need no order
 * among themselves. A failed write is only noted by the thread and acted on once all parts have
 * run.
 */
#include "bmp_file.h"

#include "fatal.h"
#include "image_rows.h"
#include "raw_file.h"

#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

void ReadBmpSize(const char* name, std::int32_t* width, std::int32_t* height) {
  ReadStoredSize(name, ImageKindBmp, width, height);
}

void ReadBmpPlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                   std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                   std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                   std::int32_t targetHeight) {
  ReadPlacedImage(name, ImageKindBmp, minShiftX, minShiftY, wholeShiftX, wholeShiftY, width, height, target,
                  targetWidth, targetHeight);
}

// The caller must have checked that the header and imageSize together fit 32 bits. Fields not
// stored here stay 0, among them the compression, which marks the pixels as uncompressed.
static void FillBmpHeader(std::int32_t width, std::int32_t height, std::uint32_t imageSize,
                          std::uint8_t* header) {
  for (std::int64_t i = 0; i < BmpWrittenHeaderBytes; ++i) header[i] = 0;
  header[0] = 'B';
  header[1] = 'M';
  StoreLittleEndianU32(static_cast<std::uint32_t>(BmpWrittenHeaderBytes) + imageSize, header + 2);
  StoreLittleEndianU32(static_cast<std::uint32_t>(BmpWrittenHeaderBytes), header + 10);
  StoreLittleEndianU32(40, header + 14);
  StoreLittleEndianU32(static_cast<std::uint32_t>(width), header + 18);
  // A positive height declares the rows bottom-up, which is the order GatherBand produces.
  StoreLittleEndianU32(static_cast<std::uint32_t>(height), header + 22);
  StoreLittleEndianU16(1, header + 26);
  StoreLittleEndianU16(24, header + 28);
  StoreLittleEndianU32(imageSize, header + 34);
  StoreLittleEndianU32(4724, header + 38);
  StoreLittleEndianU32(4724, header + 42);
}

// Each thread owns consecutive stored rows, gathers them from the columns a
// band at a time (each column gives a run of consecutive samples) and writes
// the band at its place in the file. The bands of all threads together stay
// a few megabytes.
constexpr std::int64_t BmpBandRowsWanted = 64;
constexpr std::int64_t BmpAllBandsBytes = 4 * 1024 * 1024;
// Below this many pixels a thread costs more than it saves.
constexpr std::int64_t BmpPixelsPerThread = 1 << 18;

// One thread's share of the rows with its own buffer. The file and the image are shared by all
// parts, and neither is owned here.
struct BmpRowPart {
  const ReplacingFile* file = nullptr;
  BytePlaneImage image = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t rowBytes = 0;
  std::int64_t firstRow = 0;  // stored rows, the first being the bottom image row
  std::int64_t endRow = 0;
  std::int64_t bandRows = 1;
  std::vector<std::uint8_t> band;  // made before the thread starts, so no thread allocates
  // Set by the part's own thread and read by WriteBmpRows only after RunPartsOnThreads returns, so
  // it needs no lock.
  bool failed = false;
};

// Fills band with count stored rows beginning at row. Going column by column keeps the reads
// consecutive, while the writes step one file row at a time. The rows asked for must lie within
// the image.
static void GatherBand(const BmpRowPart& part, std::int64_t row, std::int64_t count, std::uint8_t* band) {
  // The next stored row is one higher in the picture, hence the minus k below. With height 10, row
  // 4 and count 3, topY is 5 and image rows 5, 4 and 3 are copied.
  const std::int64_t topY = part.height - 1 - row;
  for (std::int32_t x = 0; x < part.width; ++x) {
    std::uint8_t* out = band + 3 * static_cast<std::int64_t>(x);
    for (int p = 0; p < PlaneCount; ++p) {
      const std::uint8_t* cells = part.image[p][x] + topY;
      for (std::int64_t k = 0; k < count; ++k) out[part.rowBytes * k + p] = *(cells - k);
    }
  }
}

static void WriteBmpRowPart(BmpRowPart* part) {
  std::uint8_t* band = part->band.data();
  for (std::int64_t row = part->firstRow; row < part->endRow; row += part->bandRows) {
    // The last band of a part may be shorter than the buffer.
    const std::int64_t count = part->endRow - row < part->bandRows ? part->endRow - row : part->bandRows;
    GatherBand(*part, row, count, band);
    // The position follows from the stored row alone, so no thread depends on how far another has
    // got.
    if (!WriteReplacingFileAt(*part->file, band, static_cast<std::size_t>(part->rowBytes * count),
                              BmpWrittenHeaderBytes + part->rowBytes * row)) {
      part->failed = true;
      return;
    }
  }
}

// The padding of every row stays 0.
static void WriteBmpRows(ReplacingFile* file, BytePlaneImage bytes, std::int32_t width, std::int32_t height,
                         std::int64_t rowBytes) {
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is not known.
  std::int64_t threadCount = hardware > 0 ? hardware : 1;
  const std::int64_t byWork = static_cast<std::int64_t>(width) * height / BmpPixelsPerThread;
  // A 1000 x 1000 image allows 1000000 / 262144 = 3 threads. A small image gives 0 here, which the
  // last limit raises to 1.
  if (threadCount > byWork) threadCount = byWork;
  if (threadCount > height) threadCount = height;
  if (threadCount < 1) threadCount = 1;
  // Divides by rowBytes, so the caller must not come here with empty rows. Width 4000 on 8 threads
  // gives 524288 / 12000 = 43 rows a band.
  std::int64_t bandRows = BmpAllBandsBytes / threadCount / rowBytes;
  if (bandRows > BmpBandRowsWanted) bandRows = BmpBandRowsWanted;
  // No part has more rows than this, so a larger buffer would go unused.
  if (bandRows > height / threadCount + 1) bandRows = height / threadCount + 1;
  if (bandRows < 1) bandRows = 1;
  std::vector<BmpRowPart> parts(static_cast<std::size_t>(threadCount));
  for (std::int64_t t = 0; t < threadCount; ++t) {
    BmpRowPart& part = parts[static_cast<std::size_t>(t)];
    part.file = file;
    part.image = bytes;
    part.width = width;
    part.height = height;
    part.rowBytes = rowBytes;
    // One part's end is the next one's start by the same formula, so no row is missed or written
    // twice. Height 10 on 3 threads gives rows 0 to 2, 3 to 5 and 6 to 9.
    part.firstRow = height * t / threadCount;
    part.endRow = height * (t + 1) / threadCount;
    part.bandRows = bandRows;
    // The zeros matter: GatherBand stores only samples, so the padding bytes keep this value
    // through every reuse of the band.
    part.band.assign(static_cast<std::size_t>(rowBytes * bandRows), 0);
  }
  RunPartsOnThreads(&parts, WriteBmpRowPart);
  for (const BmpRowPart& part : parts) {
    if (part.failed) AbandonReplacingFile(file);
  }
}

void WriteBmp(const char* name, BytePlaneImage bytes, std::int32_t width, std::int32_t height) {
  // 3 * width + width % 4 is always a multiple of 4; width 5 gives 16 bytes. A width or height of
  // zero or less gives an image size of 0 and a file of the header alone.
  const std::int64_t padding = width > 0 ? width % 4 : 0;
  const std::int64_t rowBytes = width > 0 ? 3 * static_cast<std::int64_t>(width) + padding : 0;
  const std::int64_t rows = height > 0 ? height : 0;
  // The file and image sizes are 32-bit header fields: a larger image cannot be stored.
  std::int64_t imageSize = 0;
  // Checked before the replacement file is begun, so an image that is too large leaves nothing
  // behind.
  if (__builtin_mul_overflow(rowBytes, rows, &imageSize) ||
      imageSize > static_cast<std::int64_t>(UINT32_MAX) - BmpWrittenHeaderBytes) {
    ReportFatal(MessageCannotWrite, name);
  }
  std::uint8_t header[BmpWrittenHeaderBytes];
  FillBmpHeader(width, height, static_cast<std::uint32_t>(imageSize), header);
  ReplacingFile file;
  BeginReplacingFile(name, &file);
  AppendToReplacingFile(&file, header, sizeof header);
  // The header must be out of the append buffer before the threads write at fixed positions behind
  // it.
  FlushReplacingFile(&file);
  if (rowBytes > 0) WriteBmpRows(&file, bytes, width, height, rowBytes);
  FinishReplacingFile(&file);
}
