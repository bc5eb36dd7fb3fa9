// fitsify: writes an IMA float image as a FITS float cube (red, green, blue
// planes, bottom row first). The intended main, written against the
// library's file handles and replacing writer; the IMA reading here stands
// for the library's IMA reader once it has its new form.
#include "file_handles.h"
#include "fits_format.h"
#include "image.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// The width is read at byte 3 and the height at byte 7, four bytes each, so the samples start at
// byte 11.
constexpr std::int64_t ImaHeaderBytes = 11;

void PrintUsage() { std::printf("fitsify [image_Entree.ima] [sortie.fits]\n\n"); }

// The whole image; the input file is closed before anything is written.
Failure ReadImaImage(const char* name, FloatImage* image) {
  int file = -1;
  if (OpenForReading(name, &file) != FileError::None) return FailureOf(FileError::NotFound, name);
  std::uint8_t header[ImaHeaderBytes];
  const std::int64_t length = FileLength(file);
  FileError error = FileError::None;
  std::int64_t rowBytes = 0;
  std::int64_t pixelBytes = 0;
  if (!ReadExactlyAt(file, header, ImaHeaderBytes, 0)) {
    error = FileError::Truncated;
  } else {
    const std::int32_t width = LittleEndianI32(header + 3);
    const std::int32_t height = LittleEndianI32(header + 7);
    // The sizes come from the file, so they are checked before anything is allocated: both at
    // least 1, byte counts that can be computed, and no more samples than the file holds. Extra
    // bytes after the samples are accepted.
    if (width < 1 || height < 1 || !CheckedImageBytes(width, 1, PlaneCount, sizeof(float), &rowBytes) ||
        !CheckedImageBytes(width, height, PlaneCount, sizeof(float), &pixelBytes) ||
        pixelBytes > length - ImaHeaderBytes) {
      error = FileError::Truncated;
    } else if (!AllocateImage(width, height, image)) {
      error = FileError::OutOfMemory;
    }
  }
  // The error test comes first in the condition, so image->height is read only once the header was
  // accepted and the image allocated.
  for (std::int32_t y = 0; error == FileError::None && y < image->height; ++y) {
    // The file holds the bottom row first: in an image of 100 rows, row 0 is read after 99 stored
    // rows and row 99 directly after the header.
    const std::int64_t offset = ImaHeaderBytes + (image->height - 1 - y) * rowBytes;
    if (!ReadExactlyAt(file, reinterpret_cast<std::uint8_t*>(PixelAt(image, 0, y)), rowBytes, offset)) {
      error = FileError::Truncated;
    }
  }
  CloseFile(file);
  return FailureOf(error, name);
}

Failure WriteFitsCube(const FloatImage& image, const char* name) {
  const std::vector<std::uint8_t> header =
      FitsFloatCubeHeader(image.width, image.height, "fitsify 1.0", FitsDate(std::time(nullptr)).c_str());
  // Room for one row of a single plane, reused for each row written.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * sizeof(float));
  const std::int64_t dataBytes = std::int64_t{PlaneCount} * image.height * static_cast<std::int64_t>(row.size());
  // The padding depends on the size of the samples alone and is written after the last plane.
  const std::vector<std::uint8_t> padding(static_cast<std::size_t>(FitsDataPaddingBytes(dataBytes)), 0);
  ReplacingFile file;
  if (!BeginReplacingFile(name, &file)) return FailureOf(FileError::CannotWrite, name);
  bool written = AppendToReplacingFile(&file, header.data(), header.size());
  // FITS plane 0 is taken from library plane 2 and FITS plane 2 from library plane 0, which gives
  // red, green, blue. Every loop condition tests written, so the first failed append ends the
  // writing.
  for (int fitsPlane = 0; written && fitsPlane < PlaneCount; ++fitsPlane) {
    for (std::int32_t y = image.height - 1; written && y >= 0; --y) {
      EncodeFitsPlaneRow(PixelAt(image, 0, y), image.width, PlaneCount - 1 - fitsPlane, row.data());
      written = AppendToReplacingFile(&file, row.data(), row.size());
    }
  }
  written = written && AppendToReplacingFile(&file, padding.data(), padding.size());
  if (!written) {
    // A replacing file that was begun must be either finished or abandoned; an incomplete one is
    // abandoned here.
    AbandonReplacingFile(&file);
    return FailureOf(FileError::CannotWrite, name);
  }
  // Finishing can fail too, so success is reported only after it.
  return FailureOf(FinishReplacingFile(&file) ? FileError::None : FileError::CannotWrite, name);
}

}  // namespace

int main(int argc, char** argv) {
  int input = -1;
  // The input is opened here only to choose between the usage text and a conversion; ReadImaImage
  // opens it again by name.
  if (argc != 3 || OpenForReading(argv[1], &input) != FileError::None) {
    PrintUsage();
    return 1;
  }
  CloseFile(input);
  FloatImage image;
  Failure failure = ReadImaImage(argv[1], &image);
  // Writing starts only once the whole image is in memory and the input closed, so both names may
  // be the same file.
  if (!Failed(failure)) failure = WriteFitsCube(image, argv[2]);
  if (Failed(failure)) {
    PrintFailure(failure);
    return -1;
  }
  // A completed run returns 1, the same status as the usage text above; only a failure with a
  // message returns -1.
  return 1;
}
