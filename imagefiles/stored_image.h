// An image file opened for reading its rows: told BMP, IMA or FITS by its
// first bytes, or else a camera raw file by LibRaw (read as its decoded
// mosaic, raw_decodes.h), its header checked against the file's real length, then read
// a run of rows at a time by positioned reads, so that several threads may
// read one open file at once with no shared file position and no lock. BMP
// and IMA rows arrive as they are stored, bytes or floats; FITS rows arrive
// decoded into floats, three per pixel as in an IMA row, top row first.
#pragma once

#include "file_errors.h"
#include "fits_format.h"
#include "image.h"
#include "stored_layout.h"

#include <cstdint>
#include <string>

enum class ImageKind { Bmp, Ima, Fits };


struct StoredImage {
  std::string name;
  int file = -1;
  ImageKind kind = ImageKind::Ima;
  StoredLayout layout;
  FitsLayout fits;  // a FITS file's own layout
  CaptureInfo capture;  // what the file says of the capture (fits.capture for FITS)
  // A camera raw file's decoded mosaic, which its rows are read from (kind
  // Fits); empty for any other file.
  std::string decodedRawName;
};

// The kind that a file's first bytes announce; false for neither.
bool ProbeImageKind(const std::uint8_t* start, std::int64_t count, ImageKind* kind);

// Opens name, probes its kind and checks its header; the file stays open on
// success and is closed on failure.
Failure OpenStoredImage(const char* name, StoredImage* image);
// Opens as OpenStoredImage does, but the rows of a raw Bayer frame then
// arrive as its mosaic (layout.filter), for calibration on the sensor's own
// samples; any other frame arrives as OpenStoredImage gives it.
Failure OpenStoredMosaic(const char* name, StoredImage* image);
// The converters' input, opened as OpenStoredImage does: FITS when it begins
// as FITS, otherwise IMA, its magic not compared.
Failure OpenImaOrFits(const char* name, StoredImage* image);
void CloseStoredImage(StoredImage* image);

// Bytes of scratch that reading rowCount rows at a time needs (FITS frames
// decode through it; 0 for the others); -1 when that does not fit 64 bits.
std::int64_t StoredRowsScratchBytes(const StoredImage& image, std::int32_t rowCount);

// Image rows firstRow to firstRow + rowCount - 1, as they arrive, into rows
// (rowCount * rowBytes bytes, aligned for floats), with scratch of
// StoredRowsScratchBytes. False when the file no longer holds them.
bool ReadStoredRows(const StoredImage& image, std::int32_t firstRow, std::int32_t rowCount, std::uint8_t* rows,
                    std::uint8_t* scratch);

// Bytes of scratch that ReadStoredSpan needs for count pixels (FITS frames
// decode through it; 0 for the others).
std::int64_t StoredSpanScratchBytes(const StoredImage& image, std::int32_t count);

// Pixels firstColumn to firstColumn + count - 1 of image row y, as
// ReadStoredRows gives them in that row, into span (count pixels, aligned for
// floats), with scratch of StoredSpanScratchBytes: a few pixels of a row read
// by themselves, a raw mosaic's as its mosaic. False for a Bayer frame whose
// rows arrive demosaiced (OpenStoredImage's), for pixels out of range, or
// when the file no longer holds them.
bool ReadStoredSpan(const StoredImage& image, std::int32_t y, std::int32_t firstColumn, std::int32_t count,
                    std::uint8_t* span, std::uint8_t* scratch);

// Calls readBand(firstRow, rowCount) for consecutive bands of up to bandRows
// rows covering rows firstRow to endRow - 1, until one returns false (then
// false). Counted in 64 bits: the last band of a frame of 2^31 - 1 rows ends
// at its height, where a 32-bit counter stepped past it would overflow.
template <typename ReadBand>
bool ForEachRowBand(std::int32_t firstRow, std::int32_t endRow, std::int32_t bandRows, const ReadBand& readBand) {
  for (std::int64_t band = firstRow; band < endRow; band += bandRows) {
    const std::int64_t count = endRow - band < bandRows ? endRow - band : bandRows;
    if (!readBand(static_cast<std::int32_t>(band), static_cast<std::int32_t>(count))) return false;
  }
  return true;
}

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
