/*
 * Does the size arithmetic and allocation behind images, and tallies a run's planned memory
 * against the machine's. Sizes are multiplied with overflow checks, so an impossible size is
 * refused before any allocation.
 */
#include "image.h"

#include "file_handles.h"

#include <new>

#include <unistd.h>

// Each product is checked before it feeds the next: 4000 x 3000 pixels of 3 floats give
// 144,000,000 bytes. Use the result only when this returns true, since an overflowing last step
// still stores a wrapped value.
bool CheckedImageBytes(std::int64_t width, std::int64_t height, std::int64_t perPixel, std::int64_t sampleBytes,
                       std::int64_t* bytes) {
  if (width < 0 || height < 0 || perPixel < 0 || sampleBytes < 0) return false;
  std::int64_t pixels = 0;
  std::int64_t samples = 0;
  return !__builtin_mul_overflow(width, height, &pixels) && !__builtin_mul_overflow(pixels, perPixel, &samples) &&
         !__builtin_mul_overflow(samples, sampleBytes, bytes);
}

template <typename Sample>
bool AllocateSamples(std::int32_t width, std::int32_t height, int perPixel, std::unique_ptr<Sample[]>* samples) {
  // Frees the old samples first, so old and new are not held together; after a failure the pointer
  // is empty.
  samples->reset();
  std::int64_t bytes = 0;
  if (!CheckedImageBytes(width, height, perPixel, sizeof(Sample), &bytes)) return false;
  samples->reset(new (std::nothrow) Sample[static_cast<std::size_t>(bytes) / sizeof(Sample)]);
  if (*samples == nullptr) return false;
  // Canvases are read a few pixels at a time in rows far apart (a star's
  // window, a frame's rows at a shift): large pages spare the address lookups.
  AdviseLargePages(samples->get(), samples->get() + bytes / static_cast<std::int64_t>(sizeof(Sample)));
  return true;
}

// The template's body is visible only in this source file, so another sample type needs its own
// line here.
template bool AllocateSamples(std::int32_t, std::int32_t, int, std::unique_ptr<float[]>*);
template bool AllocateSamples(std::int32_t, std::int32_t, int, std::unique_ptr<std::uint8_t[]>*);

std::int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::int64_t bytes = 0;
  if (pages <= 0 || pageSize <= 0 || __builtin_mul_overflow(static_cast<std::int64_t>(pages), pageSize, &bytes)) {
    return 0;
  }
  return bytes;
}

// The overflow flag is never cleared here, so later terms cannot hide an earlier overflow,
// whatever the byte count then holds.
void AddBytes(ByteTally* tally, std::int64_t count, std::int64_t size) {
  std::int64_t term = 0;
  if (count < 0 || size < 0 || __builtin_mul_overflow(count, size, &term) ||
      __builtin_add_overflow(tally->bytes, term, &tally->bytes)) {
    tally->overflowed = true;
  }
}

bool FitsPhysicalMemory(const ByteTally& tally) {
  const std::int64_t physical = PhysicalMemoryBytes();
  return !tally.overflowed && (physical <= 0 || tally.bytes <= physical);
}
