/*
 * Allocates and frees the three-level [plane][x][y] arrays through one pair of templates shared by
 * float and byte samples, and computes image sizes with overflow checks. An image must be freed
 * with the width it was allocated with, since that width tells FreePlanes whether a sample block
 * exists.
 */
#include "plane_image.h"

#include "fatal.h"

#include <new>

#include <unistd.h>

bool PlaneImageBytes(std::int64_t width, std::int64_t height, std::int64_t sampleBytes,
                     std::int64_t* bytes) {
  if (width < 0 || height < 0 || sampleBytes < 0) return false;
  std::int64_t samples = 0;
  // The product is checked in two steps, so width * height must fit by itself even when
  // sampleBytes is 0. The value in *bytes counts only when the result is true.
  if (__builtin_mul_overflow(width, height, &samples)) return false;
  return !__builtin_mul_overflow(samples, sampleBytes, bytes);
}

std::int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::int64_t bytes = 0;
  if (pages <= 0 || pageSize <= 0 || __builtin_mul_overflow(static_cast<std::int64_t>(pages), pageSize, &bytes)) {
    return 0;
  }
  return bytes;
}

template <typename Sample>
static void AllocatePlanes(std::int32_t width, std::int32_t height, Sample**** image) {
  std::int64_t samplesPerPlane = 0;
  if (width < 0 || height < 0 || !PlaneImageBytes(width, height, 1, &samplesPerPlane)) ReportOutOfMemory();
  Sample*** planes = new (std::nothrow) Sample**[PlaneCount];
  if (planes == nullptr) ReportOutOfMemory();
  for (int p = 0; p < PlaneCount; ++p) {
    planes[p] = new (std::nothrow) Sample*[static_cast<std::size_t>(width)];
    if (planes[p] == nullptr) ReportOutOfMemory();
    // With no column 0 there is nowhere to keep a block's address, so none is allocated;
    // FreePlanes makes the same test.
    if (width == 0) continue;
    // One block per plane, column after column; column x starts at x * height.
    Sample* block = new (std::nothrow) Sample[static_cast<std::size_t>(samplesPerPlane)];
    if (block == nullptr) ReportOutOfMemory();
    for (std::int32_t x = 0; x < width; ++x) {
      // Widened before multiplying: x = 50000 with height 50000 gives 2500000000, too large for 32
      // bits.
      planes[p][x] = block + static_cast<std::int64_t>(x) * height;
    }
  }
  *image = planes;
}

template <typename Sample>
static void FreePlanes(Sample*** image, std::int32_t width) {
  if (image == nullptr) return;
  for (int p = 0; p < PlaneCount; ++p) {
    // Column 0 points at the start of the plane's block, so this one delete releases all its
    // columns. It must precede the delete of the pointer array it reads from.
    if (width > 0) delete[] image[p][0];
    delete[] image[p];
  }
  delete[] image;
}

void AllocatePlaneImage(std::int32_t width, std::int32_t height, PlaneImage* image) {
  AllocatePlanes(width, height, image);
}

void FreePlaneImage(PlaneImage image, std::int32_t width) { FreePlanes(image, width); }

void AllocateBytePlaneImage(std::int32_t width, std::int32_t height, BytePlaneImage* image) {
  AllocatePlanes(width, height, image);
}

void FreeBytePlaneImage(BytePlaneImage image, std::int32_t width) { FreePlanes(image, width); }
