#include "light_stars.h"

#include "kernel_clones.h"
#include "pixel_arithmetic.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <new>

#define ROW_KERNEL KERNEL_CLONES

float ClippedSampleLevel(const StoredImage& image) {
  return image.kind == ImageKind::Fits ? static_cast<float>(FitsLargestValue(image.fits)) : 255.0f;
}

namespace {

constexpr std::int32_t StripRows = StripPeakRows + 2 * StripMargin;

// The planes are summed before the dark's sum is taken off: one float of the
// dark per pixel to read instead of three.
template <typename Sample>
inline void SumDarkSubtractedSamples(const Sample* __restrict stored, const float* __restrict darkSums,
                                     std::int32_t width, float clippedLevel, float* __restrict values,
                                     std::uint8_t* __restrict marks) {
  for (std::int32_t x = 0; x < width; ++x) {
    const Sample* raw = stored + static_cast<std::size_t>(x) * PlaneCount;
    const float r0 = static_cast<float>(raw[0]);
    const float r1 = static_cast<float>(raw[1]);
    const float r2 = static_cast<float>(raw[2]);
    const float sum = DarkSubtracted((r0 + r1) + r2, darkSums[x]);
    const bool clipped = (r0 >= clippedLevel) | (r1 >= clippedLevel) | (r2 >= clippedLevel);
    values[x] = sum;
    marks[x] = PixelMark(sum, clipped);
  }
}

// Built for each processor as plain functions: a function built twice cannot be a template.
ROW_KERNEL void SumDarkSubtracted(const std::uint8_t* stored, const float* darkSums, std::int32_t width,
                                  float clippedLevel, float* values, std::uint8_t* marks) {
  SumDarkSubtractedSamples(stored, darkSums, width, clippedLevel, values, marks);
}

ROW_KERNEL void SumDarkSubtracted(const float* stored, const float* darkSums, std::int32_t width,
                                  float clippedLevel, float* values, std::uint8_t* marks) {
  SumDarkSubtractedSamples(stored, darkSums, width, clippedLevel, values, marks);
}

// One stored row as summed values and marks; BMP rows hold bytes, the others floats.
void SumRow(const StoredImage& image, const std::uint8_t* stored, const float* darkSums, float clippedLevel,
            float* values, std::uint8_t* marks) {
  const std::int32_t width = image.layout.width;
  if (image.kind == ImageKind::Bmp) {
    SumDarkSubtracted(stored, darkSums, width, clippedLevel, values, marks);
  } else {
    SumDarkSubtracted(reinterpret_cast<const float*>(stored), darkSums, width, clippedLevel, values, marks);
  }
}

std::size_t StoredFloatsPerThread(const LightSearch& search) {
  return (static_cast<std::size_t>(search.storedRowBytes) * StripRows + sizeof(float) - 1) / sizeof(float);
}

// Room for this frame's rows: more than the geometry said only when a file
// changed since; false when it cannot be counted or had.
bool MakeRoomForFrame(const StoredImage& image, LightSearch* search) {
  const std::int64_t decoding = StoredRowsScratchBytes(image, StripRows);
  std::int64_t total = 0;
  if (decoding < 0 || image.layout.width > search->width ||
      __builtin_mul_overflow(std::max(decoding, search->decodingBytes), std::int64_t{search->threadCount}, &total)) {
    return false;
  }
  if (decoding > search->decodingBytes) {
    search->decoding.assign(static_cast<std::size_t>(total), 0);
    search->decodingBytes = decoding;
  }
  if (image.layout.rowBytes > search->storedRowBytes) {
    search->storedRowBytes = image.layout.rowBytes;
    std::int64_t floats = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(StoredFloatsPerThread(*search)),
                               std::int64_t{search->threadCount}, &floats)) {
      return false;
    }
    search->storedRows.assign(static_cast<std::size_t>(floats), 0.0f);
  }
  return true;
}

struct StripSweep {
  const StoredImage* image = nullptr;
  const DarkSums* dark = nullptr;
  LightSearch* search = nullptr;
  std::atomic<bool> failed{false};
};

void SearchStrip(StripSweep* sweep, std::int32_t worker, std::size_t stripIndex) {
  LightSearch* search = sweep->search;
  const FrameStrip& strip = search->strips[stripIndex];
  const std::size_t thread = static_cast<std::size_t>(worker);
  const std::size_t width = static_cast<std::size_t>(search->width);
  std::uint8_t* stored = reinterpret_cast<std::uint8_t*>(search->storedRows.data() + thread * StoredFloatsPerThread(*search));
  std::uint8_t* decoding = search->decoding.data() + thread * static_cast<std::size_t>(search->decodingBytes);
  float* values = search->values.data() + thread * width * StripRows;
  std::uint8_t* marks = search->marks.data() + thread * width * StripRows;
  search->counts[stripIndex] = 0;
  const StoredImage& image = *sweep->image;
  if (!ReadStoredRows(image, strip.firstRow, strip.rowCount, stored, decoding)) {
    sweep->failed = true;
    return;
  }
  const std::size_t frameWidth = static_cast<std::size_t>(image.layout.width);
  const float clippedLevel = ClippedSampleLevel(image);
  for (std::int32_t r = 0; r < strip.rowCount; ++r) {
    const std::int32_t y = strip.firstRow + r;
    SumRow(image, StoredRowOf(image.layout, strip.firstRow, strip.rowCount, stored, y),
           sweep->dark->levels.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(sweep->dark->width),
           clippedLevel, values + static_cast<std::size_t>(r) * frameWidth, marks + static_cast<std::size_t>(r) * frameWidth);
  }
  search->counts[stripIndex] = FindStarsInStrip(strip, values, marks, image.layout.width, &search->rooms[thread],
                                                search->found.data() + stripIndex * StarsPerStrip);
}

std::int32_t StarsHeld(const LightSearch& search, std::size_t stripCount) {
  std::int32_t held = 0;
  for (std::size_t s = 0; s < stripCount; ++s) held += search.counts[s];
  return held;
}

}  // namespace

Failure SumDarkPlanes(const FloatImage& darkLevels, std::int32_t threadCount, DarkSums* sums) {
  if (!AllocateSamples(darkLevels.width, darkLevels.height, 1, &sums->levels)) return FailureOf(FileError::OutOfMemory, "");
  sums->width = darkLevels.width;
  sums->height = darkLevels.height;
  const std::size_t width = static_cast<std::size_t>(darkLevels.width);
  ForEachPart(darkLevels.height, threadCount, [&](std::int32_t, std::int64_t row) {
    const float* planes = PixelAt(darkLevels, 0, static_cast<std::int32_t>(row));
    float* out = sums->levels.get() + static_cast<std::size_t>(row) * width;
    for (std::size_t x = 0; x < width; ++x) out[x] = (planes[3 * x] + planes[3 * x + 1]) + planes[3 * x + 2];
  });
  return Failure{};
}

Failure AllocateLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height,
                            std::int64_t storedRowBytes, LightSearch* search) {
  search->threadCount = std::max(threadCount, 1);
  search->width = std::max(width, 0);
  search->storedRowBytes = 0;
  search->decodingBytes = 0;
  const std::int64_t threads = search->threadCount;
  std::int64_t stripPixels = 0;
  std::int64_t stripCount = 0;
  std::int64_t foundCount = 0;
  if (__builtin_mul_overflow(std::int64_t{StripRows} * threads, std::int64_t{search->width}, &stripPixels) ||
      __builtin_add_overflow(std::int64_t{height} / StripPeakRows, 2, &stripCount) ||
      __builtin_mul_overflow(stripCount, std::int64_t{StarsPerStrip}, &foundCount)) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  try {
    search->rooms.resize(static_cast<std::size_t>(threads));
    for (StripRoom& room : search->rooms) {
      if (!AllocateStripRoom(search->width, &room)) return FailureOf(FileError::OutOfMemory, "");
    }
    search->values.assign(static_cast<std::size_t>(stripPixels), 0.0f);
    search->marks.assign(static_cast<std::size_t>(stripPixels), 0);
    search->found.resize(static_cast<std::size_t>(foundCount));
    search->counts.assign(static_cast<std::size_t>(stripCount), 0);
    search->strips.reserve(static_cast<std::size_t>(stripCount));
    StoredImage sized;
    sized.layout.rowBytes = storedRowBytes;
    if (!MakeRoomForFrame(sized, search)) return FailureOf(FileError::OutOfMemory, "");
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure{};
}

Failure FindLightStars(const StoredImage& image, const DarkSums& dark, bool everyStrip, LightSearch* search,
                       StarList* stars) {
  if (image.layout.width > dark.width || image.layout.height > dark.height ||
      image.layout.height / StripPeakRows + 2 > static_cast<std::int64_t>(search->counts.size())) {
    return FailureOf(FileError::Truncated, image.name.c_str());
  }
  if (!MakeRoomForFrame(image, search)) return FailureOf(FileError::OutOfMemory, "");
  PlanStrips(image.layout.width, image.layout.height, &search->strips);
  StripSweep sweep;
  sweep.image = &image;
  sweep.dark = &dark;
  sweep.search = search;
  const std::size_t stripCount = search->strips.size();
  std::size_t searched = 0;
  while (searched < stripCount && (everyStrip || StarsHeld(*search, searched) < StarsWantedPerFrame)) {
    const std::size_t round = everyStrip ? stripCount : std::min<std::size_t>(StripsPerRound, stripCount - searched);
    ForEachPart(static_cast<std::int64_t>(round), search->threadCount, [&](std::int32_t worker, std::int64_t part) {
      SearchStrip(&sweep, worker, searched + static_cast<std::size_t>(part));
    });
    searched += round;
    if (sweep.failed) return FailureOf(FileError::Truncated, image.name.c_str());
  }
  CollectStars(search->found.data(), search->counts.data(), static_cast<std::int32_t>(searched), stars);
  return Failure{};
}
