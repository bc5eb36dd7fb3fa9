// Colour images in memory. Both file formats store a picture row after row,
// pixel after pixel, the three samples of a pixel together; an Image holds it
// the same way, rows from the top (y = 0) down, so rows move between files
// and memory without any rearranging. Sample p of pixel (x, y) is at
// (y * width + x) * 3 + p; plane 0, 1, 2 are the first, second and third
// sample of a pixel in a file (blue, green, red in BMP terms).
#pragma once

#include <cstdint>
#include <memory>

constexpr int PlaneCount = 3;

template <typename Sample>
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<Sample[]> samples;
};

using FloatImage = Image<float>;
using ByteImage = Image<std::uint8_t>;

inline std::size_t PixelIndex(std::int32_t width, std::int32_t x, std::int32_t y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

template <typename Sample>
Sample* PixelAt(Image<Sample>* image, std::int32_t x, std::int32_t y) {
  return image->samples.get() + PixelIndex(image->width, x, y) * PlaneCount;
}

template <typename Sample>
const Sample* PixelAt(const Image<Sample>* image, std::int32_t x, std::int32_t y) {
  return image->samples.get() + PixelIndex(image->width, x, y) * PlaneCount;
}

template <typename Sample>
const Sample* PixelAt(const Image<Sample>& image, std::int32_t x, std::int32_t y) {
  return PixelAt(&image, x, y);
}

// width * height * perPixel * sampleBytes, false when a size is negative or the
// product does not fit 64 bits.
bool CheckedImageBytes(std::int64_t width, std::int64_t height, std::int64_t perPixel, std::int64_t sampleBytes,
                       std::int64_t* bytes);

// Room for width x height pixels of perPixel samples (3 for an image, 1 for a
// plane of weights); the samples are not cleared. False, with nothing held,
// when the size does not fit 64 bits or the memory cannot be had.
template <typename Sample>
bool AllocateSamples(std::int32_t width, std::int32_t height, int perPixel, std::unique_ptr<Sample[]>* samples);

template <typename Sample>
bool AllocateImage(std::int32_t width, std::int32_t height, Image<Sample>* image) {
  if (!AllocateSamples(width, height, PlaneCount, &image->samples)) return false;
  image->width = width;
  image->height = height;
  return true;
}

// Installed memory of the machine, in bytes (0 when it cannot be learned).
std::int64_t PhysicalMemoryBytes();

// The bytes a run will hold, counted term by term before anything is
// allocated. Once a term is negative or the sum passes 64 bits the tally
// stays overflowed, which no memory holds.
struct ByteTally {
  std::int64_t bytes = 0;
  bool overflowed = false;
};
// Adds count * size bytes.
void AddBytes(ByteTally* tally, std::int64_t count, std::int64_t size);
// True when the tally has not overflowed and fits the machine's installed
// memory (any tally fits when that memory cannot be learned).
bool FitsPhysicalMemory(const ByteTally& tally);
