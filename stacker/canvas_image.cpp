/*
 * Allocates canvases and weight planes as single blocks of floats, copies canvases to and from the
 * plane-by-column layout of PlaneImage, and writes both kinds as IMA files. A canvas keeps the
 * samples of one pixel side by side and the pixels of a row in sequence, so a row can go to the
 * file straight from memory. Both writers begin a replacing file with the header, append rows,
 * then finish it.
 */
#include "canvas_image.h"

#include "fatal.h"
#include "ima_file.h"
#include "raw_file.h"

#include <bit>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "canvas samples are written as they are held: little-endian hosts only");

// PlaneImageBytes is given samples per pixel here, so it yields a sample count; the size in bytes
// needs its own overflow check. 4000 × 3000 pixels with 3 planes give 36,000,000 samples,
// 144,000,000 bytes.
static std::size_t CheckedSampleCount(std::int32_t width, std::int32_t height, std::int64_t perPixel) {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  if (!PlaneImageBytes(width, height, perPixel, &count) ||
      __builtin_mul_overflow(count, static_cast<std::int64_t>(sizeof(float)), &bytes)) {
    ReportOutOfMemory();
  }
  return static_cast<std::size_t>(count);
}

void AllocateCanvasImage(std::int32_t width, std::int32_t height, CanvasImage* image) {
  const std::size_t count = CheckedSampleCount(width, height, PlaneCount);
  image->width = width;
  image->height = height;
  // The new samples are uninitialised, so the caller must fill them before reading.
  image->samples.reset(new float[count]);
}

void AllocateWeightPlane(std::int32_t width, std::int32_t height, WeightPlane* plane) {
  const std::size_t count = CheckedSampleCount(width, height, 1);
  plane->width = width;
  plane->height = height;
  plane->samples.reset(new float[count]);
}

// The image must have at least the canvas's columns and rows; neither copy checks it.
void CopyCanvasToPlaneImage(const CanvasImage* canvas, PlaneImage image) {
  for (std::int32_t y = 0; y < canvas->height; ++y) {
    for (std::int32_t x = 0; x < canvas->width; ++x) {
      const float* cell = canvas->samples.get() + PixelIndex(canvas->width, x, y) * PlaneCount;
      for (int p = 0; p < PlaneCount; ++p) image[p][x][y] = cell[p];
    }
  }
}

void CopyPlaneImageToCanvas(PlaneImage image, CanvasImage* canvas) {
  for (std::int32_t y = 0; y < canvas->height; ++y) {
    for (std::int32_t x = 0; x < canvas->width; ++x) {
      float* cell = canvas->samples.get() + PixelIndex(canvas->width, x, y) * PlaneCount;
      for (int p = 0; p < PlaneCount; ++p) cell[p] = image[p][x][y];
    }
  }
}

static void BeginIma(const char* name, std::int32_t width, std::int32_t height, ReplacingFile* file) {
  BeginReplacingFile(name, file);
  // The bytes not named here start at zero. Width goes at offset 3 and height at 7, low byte
  // first: 640 is stored as 80 02 00 00 in hexadecimal.
  std::uint8_t header[ImaHeaderBytes] = {'I', 'M', 'A'};
  StoreLittleEndianU32(static_cast<std::uint32_t>(width), header + 3);
  StoreLittleEndianU32(static_cast<std::uint32_t>(height), header + 7);
  AppendToReplacingFile(file, header, sizeof header);
}

void WriteCanvasIma(const char* name, const CanvasImage* image) {
  ReplacingFile file;
  BeginIma(name, image->width, image->height, &file);
  const std::size_t rowBytes = static_cast<std::size_t>(ImaPixelBytes) * static_cast<std::size_t>(image->width);
  // Rows are written from the highest y down to 0. An empty canvas appends none, leaving just the
  // header; y must stay signed for the loop to end.
  for (std::int32_t y = image->height - 1; y >= 0 && image->width > 0; --y) {
    const float* row = image->samples.get() + PixelIndex(image->width, 0, y) * PlaneCount;
    AppendToReplacingFile(&file, reinterpret_cast<const std::uint8_t*>(row), rowBytes);
  }
  FinishReplacingFile(&file);
}

void WriteWeightIma(const char* name, const WeightPlane* plane) {
  ReplacingFile file;
  BeginIma(name, plane->width, plane->height, &file);
  std::vector<float> row(static_cast<std::size_t>(plane->width) * PlaneCount);
  for (std::int32_t y = plane->height - 1; y >= 0 && plane->width > 0; --y) {
    const float* weights = plane->samples.get() + PixelIndex(plane->width, 0, y);
    for (std::int32_t x = 0; x < plane->width; ++x) {
      // Repeats each weight in every plane, so weights 2 and 5 become 2 2 2 5 5 5.
      for (int p = 0; p < PlaneCount; ++p) row[static_cast<std::size_t>(x) * PlaneCount + p] = weights[x];
    }
    AppendToReplacingFile(&file, reinterpret_cast<const std::uint8_t*>(row.data()), row.size() * sizeof(float));
  }
  FinishReplacingFile(&file);
}
