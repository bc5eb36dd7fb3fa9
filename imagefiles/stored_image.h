// An image file opened for reading its rows: told BMP or IMA by its first
// bytes, its header checked against the file's real length, then read a run
// of rows at a time by positioned reads, so that several threads may read one
// open file at once with no shared file position and no lock.
#pragma once

#include "file_errors.h"
#include "image.h"

#include <cstdint>
#include <string>

enum class ImageKind { Bmp, Ima };

// Where the pixels of a checked header lie in its file.
struct StoredLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pixelOffset = 0;  // the first byte of the first stored row
  std::int64_t rowBytes = 0;     // stored bytes of one row, padding included
  bool topDown = false;          // the first stored row is image row 0
};

struct StoredImage {
  std::string name;
  int file = -1;
  ImageKind kind = ImageKind::Ima;
  StoredLayout layout;
};

// True when offset + rowBytes * rows fits 64 bits and ends within length.
bool PixelDataFits(std::int64_t offset, std::int64_t rowBytes, std::int64_t rows, std::int64_t length);

// The kind that a file's first bytes announce; false for neither.
bool ProbeImageKind(const std::uint8_t* start, std::int64_t count, ImageKind* kind);

// Opens name, probes its kind and checks its header; the file stays open on
// success and is closed on failure.
Failure OpenStoredImage(const char* name, StoredImage* image);
// The same for a file taken to be of the given kind, without probing.
Failure OpenStoredImageAs(const char* name, ImageKind kind, StoredImage* image);
void CloseStoredImage(StoredImage* image);

// Image rows firstRow to firstRow + rowCount - 1, as stored, into rows
// (rowCount * rowBytes bytes). False when the file no longer holds them.
bool ReadStoredRows(const StoredImage& image, std::int32_t firstRow, std::int32_t rowCount, std::uint8_t* rows);

// Every sample of the image into target, allocated at the image's size, as
// floats of the same value; the rows are shared among threads. False when the
// file no longer holds them.
bool ReadWholeImage(const StoredImage& image, FloatImage* target);

// Image row y among the rows that ReadStoredRows gave for firstRow and rowCount.
inline const std::uint8_t* StoredRowOf(const StoredLayout& layout, std::int32_t firstRow, std::int32_t rowCount,
                                       const std::uint8_t* rows, std::int32_t y) {
  const std::int64_t index = layout.topDown ? y - firstRow : firstRow + rowCount - 1 - y;
  return rows + index * layout.rowBytes;
}
