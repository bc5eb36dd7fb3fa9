// 24-bit uncompressed BMP. Read: information headers of 40, 52, 56, 108 and
// 124 bytes, the pixel array at the header's offset, a negative height as
// top-down rows; y = 0 is always the top row as displayed. Written: the plain
// 54-byte form, bottom-up, rows padded with zeros to 4 bytes.
#pragma once

#include "file_handles.h"
#include "stored_layout.h"
#include "threads.h"

#include <cstdint>
#include <vector>

constexpr std::int64_t BmpFileHeaderBytes = 14;
constexpr std::int64_t BmpWrittenHeaderBytes = 54;
// The longest header a reader looks at: the file header and the largest information header.
constexpr std::int64_t BmpLongestHeaderBytes = BmpFileHeaderBytes + 124;

// Stored bytes of one row: three per pixel, padded to a multiple of 4. Since
// 3 * width + width = 4 * width, the padding is width % 4.
inline std::int64_t BmpRowStride(std::int32_t width) { return 3 * static_cast<std::int64_t>(width) + width % 4; }

// The layout of a BMP file from its first count bytes and its real length.
// The checks run in the order: file header and header size present; header
// size accepted; whole information header present; 24 bits and no
// compression; width and height; pixel offset and length. The first that
// fails decides the error: UnsupportedBmp for a variant, Truncated otherwise.
FileError ParseBmpHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                         StoredLayout* layout);

// The 54-byte header of a width x height file; false when its sizes do not
// fit the header's 32-bit fields.
bool FillBmpHeader(std::int32_t width, std::int32_t height, std::uint8_t header[BmpWrittenHeaderBytes]);

// False when a width x height file would not fit the header's 32-bit sizes
// (about 4 GiB): checked before the work that would feed such a file.
bool BmpCanHold(std::int32_t width, std::int32_t height);

// How the rows of a written BMP are shared among threads: bands of stored
// rows, few enough bytes that the bands of all threads stay a few megabytes.
struct BmpBands {
  std::int32_t threadCount = 1;
  std::int64_t bandRows = 1;
  std::int64_t bandCount = 0;
};
BmpBands PlanBmpBands(std::int32_t width, std::int32_t height);

// Writes a width x height BMP to a begun replacing file and puts it in
// place. fillRow(worker, y, row) puts the 3 * width bytes of image row y at
// row, on the thread numbered worker (0 to PlanBmpBands's threadCount - 1),
// must not allocate, and returns false when it cannot. False, with the file
// abandoned and the old file kept, on any failure.
template <typename FillRow>
bool WriteBmpTo(ReplacingFile* file, std::int32_t width, std::int32_t height, const FillRow& fillRow) {
  std::uint8_t header[BmpWrittenHeaderBytes];
  if (!FillBmpHeader(width, height, header) || !AppendToReplacingFile(file, header, sizeof header) ||
      !FlushReplacingFile(file)) {
    AbandonReplacingFile(file);
    return false;
  }
  const BmpBands bands = PlanBmpBands(width, height);
  const std::int64_t stride = BmpRowStride(width);
  // Padding bytes are set once and stay 0.
  std::vector<std::uint8_t> buffers(static_cast<std::size_t>(bands.threadCount * bands.bandRows * stride), 0);
  std::atomic<bool> failed{false};
  ForEachPart(bands.bandCount, bands.threadCount, [&](std::int32_t worker, std::int64_t band) {
    std::uint8_t* rows = buffers.data() + worker * bands.bandRows * stride;
    const std::int64_t first = band * bands.bandRows;
    const std::int64_t count = height - first < bands.bandRows ? height - first : bands.bandRows;
    for (std::int64_t k = 0; k < count; ++k) {
      if (!fillRow(worker, static_cast<std::int32_t>(height - 1 - (first + k)), rows + k * stride)) {
        failed = true;
        return;
      }
    }
    if (!WriteReplacingFileAt(*file, rows, static_cast<std::size_t>(count * stride),
                              BmpWrittenHeaderBytes + first * stride)) {
      failed = true;
    }
  });
  if (failed) {
    AbandonReplacingFile(file);
    return false;
  }
  return FinishReplacingFile(file);
}

// The same through a replacing file of its own for name.
template <typename FillRow>
bool WriteBmp(const char* name, std::int32_t width, std::int32_t height, const FillRow& fillRow) {
  if (!BmpCanHold(width, height)) return false;
  ReplacingFile file;
  return BeginReplacingFile(name, &file) && WriteBmpTo(&file, width, height, fillRow);
}
