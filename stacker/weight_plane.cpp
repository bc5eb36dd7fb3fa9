/*
 * Holds one weight per canvas pixel and spreads it over the planes only while writing, one row at
 * a time.
 */
#include "weight_plane.h"

#include "image.h"
#include "ima_format.h"

#include <vector>

bool AllocateWeightPlane(std::int32_t width, std::int32_t height, WeightPlane* plane) {
  if (!AllocateSamples(width, height, 1, &plane->samples)) return false;
  // Set only after the allocation succeeds, so a failure leaves the old size.
  plane->width = width;
  plane->height = height;
  return true;
}

bool AppendWeightIma(const WeightPlane& plane, ReplacingFile* file) {
  if (!AppendImaHeader(plane.width, plane.height, file)) return false;
  std::vector<float> row(static_cast<std::size_t>(plane.width) * PlaneCount);
  // Rows go out bottom first; a zero width writes the header alone.
  for (std::int32_t y = plane.height - 1; y >= 0 && plane.width > 0; --y) {
    const float* weights = plane.samples.get() + PixelIndex(plane.width, 0, y);
    for (std::int32_t x = 0; x < plane.width; ++x) {
      // Weights 2 and 5 become 2 2 2 5 5 5.
      for (int p = 0; p < PlaneCount; ++p) row[static_cast<std::size_t>(x) * PlaneCount + p] = weights[x];
    }
    if (!AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(row.data()), row.size() * sizeof(float))) {
      return false;
    }
  }
  return true;
}
