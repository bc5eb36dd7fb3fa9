/*
 * Fills canvases with a constant and reads one listed image into its place on a canvas, giving
 * back the rectangle it covers.
 */
#include "canvas.h"

#include "image_files.h"

#include <algorithm>

void FillCanvas(PlaneImage image, std::int32_t canvasWidth, std::int32_t canvasHeight, float value) {
  for (int p = 0; p < PlaneCount; ++p) {
    // Each column is a separate run of canvasHeight samples reached through its own pointer, so
    // the fill goes column by column.
    for (std::int32_t x = 0; x < canvasWidth; ++x) std::fill(image[p][x], image[p][x] + canvasHeight, value);
  }
}

// The sum is made in 64 bits so that it cannot wrap. On a canvas of 8, a span of 5 from 3 ends at
// 8 and fits; from 4 it ends at 9 and does not.
static bool SpanOnCanvas(std::int64_t first, std::int64_t count, std::int64_t canvasSize) {
  return first >= 0 && count >= 0 && first + count <= canvasSize;
}

void ReadListedImagePlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                           const ImageShift* shift, PlaneImage target, std::int32_t canvasWidth,
                           std::int32_t canvasHeight, Footprint* footprint) {
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (ProbeImageKind(name) == ImageKindBmp) {
    ReadBmpPlaced(name, minShiftX, minShiftY, shift->wholeShiftX, shift->wholeShiftY, &width, &height, target,
                  canvasWidth, canvasHeight);
  } else {
    ReadImaPlaced(name, minShiftX, minShiftY, shift->wholeShiftX, shift->wholeShiftY, &width, &height, target,
                  canvasWidth, canvasHeight);
  }
  // Subtracting the smallest shift moves it to column 0. With minShiftX -3 and a shift of 2, a
  // 10-wide image starts at column 5, its unshifted position at 3, and a 15-wide canvas just holds
  // it.
  const std::int64_t firstColumn = static_cast<std::int64_t>(shift->wholeShiftX) - minShiftX;
  const std::int64_t firstRow = static_cast<std::int64_t>(shift->wholeShiftY) - minShiftY;
  const std::int64_t unshiftedColumn = -static_cast<std::int64_t>(minShiftX);
  const std::int64_t unshiftedRow = -static_cast<std::int64_t>(minShiftY);
  if (!SpanOnCanvas(firstColumn, width, canvasWidth) || !SpanOnCanvas(firstRow, height, canvasHeight) ||
      !SpanOnCanvas(unshiftedColumn, width, canvasWidth) || !SpanOnCanvas(unshiftedRow, height, canvasHeight)) {
    ReportFatal(MessageTruncated, name);
  }
  footprint->firstColumn = static_cast<std::int32_t>(firstColumn);
  footprint->firstRow = static_cast<std::int32_t>(firstRow);
  footprint->columnCount = width;
  footprint->rowCount = height;
}
