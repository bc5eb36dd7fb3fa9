#include "scale_to_bytes.h"

#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

// Below this many samples a thread costs more than it saves.
constexpr std::int64_t SamplesPerThreadAtLeast = 1 << 18;

static std::int32_t RangeThreads(const FloatImage& image) {
  const std::int64_t byWork = static_cast<std::int64_t>(image.width) * image.height / SamplesPerThreadAtLeast;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(byWork, 1, std::min(ThreadCount(), image.height)));
}

// Strict comparisons over rows first .. end - 1, from the range's start value.
static void ScanRows(const FloatImage& image, int p, std::int32_t first, std::int32_t end, PlaneRange* range) {
  for (std::int32_t y = first; y < end; ++y) {
    const float* row = PixelAt(image, 0, y) + p;
    for (std::int32_t x = 0; x < image.width; ++x) {
      const float value = row[static_cast<std::size_t>(x) * PlaneCount];
      if (value < range->minimum) range->minimum = value;
      if (value > range->maximum) range->maximum = value;
    }
  }
}

// The first zero of plane p in column order: the one with the smallest x,
// and of those the smallest y. Called only when the plane holds a zero.
static float FirstZeroInColumnOrder(const FloatImage& image, int p) {
  std::int32_t bestX = image.width;
  float zero = 0.0f;
  for (std::int32_t y = 0; y < image.height && bestX > 0; ++y) {
    const float* row = PixelAt(image, 0, y) + p;
    for (std::int32_t x = 0; x < bestX; ++x) {
      if (row[static_cast<std::size_t>(x) * PlaneCount] == 0.0f) {
        bestX = x;
        zero = row[static_cast<std::size_t>(x) * PlaneCount];
        break;
      }
    }
  }
  return zero;
}

// The rows are shared among threads in consecutive bands; every band scans
// from the first sample and the bands are merged in order with the same
// comparisons, which gives the values of one scan. Only which zero, +0 or -0,
// one scan meets first depends on the order: it is looked up when an end is 0.
void FindPlaneRanges(const FloatImage& image, PlaneRange ranges[PlaneCount]) {
  for (int p = 0; p < PlaneCount; ++p) ranges[p] = PlaneRange{};
  if (image.width <= 0 || image.height <= 0) return;
  const std::int32_t parts = RangeThreads(image);
  std::vector<PlaneRange> partial(static_cast<std::size_t>(parts) * PlaneCount);
  ForEachPart(parts, parts, [&](std::int32_t, std::int64_t part) {
    const std::int32_t first = static_cast<std::int32_t>(image.height * part / parts);
    const std::int32_t end = static_cast<std::int32_t>(image.height * (part + 1) / parts);
    for (int p = 0; p < PlaneCount; ++p) {
      PlaneRange* range = &partial[static_cast<std::size_t>(part) * PlaneCount + p];
      range->minimum = range->maximum = image.samples[p];
      ScanRows(image, p, first, end, range);
    }
  });
  for (int p = 0; p < PlaneCount; ++p) {
    ranges[p].minimum = ranges[p].maximum = image.samples[p];
    for (std::int32_t part = 0; part < parts; ++part) {
      const PlaneRange& range = partial[static_cast<std::size_t>(part) * PlaneCount + p];
      if (range.minimum < ranges[p].minimum) ranges[p].minimum = range.minimum;
      if (range.maximum > ranges[p].maximum) ranges[p].maximum = range.maximum;
    }
    if (ranges[p].minimum == 0.0f) ranges[p].minimum = FirstZeroInColumnOrder(image, p);
    if (ranges[p].maximum == 0.0f) ranges[p].maximum = FirstZeroInColumnOrder(image, p);
  }
}

int WidestPlane(const PlaneRange ranges[PlaneCount]) {
  int widest = 0;
  float widestDifference = ranges[0].maximum - ranges[0].minimum;
  for (int p = 1; p < PlaneCount; ++p) {
    const float difference = ranges[p].maximum - ranges[p].minimum;
    if (difference > widestDifference) {
      widest = p;
      widestDifference = difference;
    }
  }
  return widest;
}

// Shows the prompt, then reads one number; a colon right after it is taken too.
static bool AskValue(const char* prompt, float* value) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  return std::scanf("%f:", value) == 1;
}

// A NaN answer gives a NaN span, which ScaleSample turns into 0 everywhere; a
// distance beyond the float range becomes an infinite span.
static float SpanBetween(float typedMinimum, float typedMaximum) {
  const double distance = std::fabs(static_cast<double>(typedMaximum) - static_cast<double>(typedMinimum));
  if (distance < SmallestSpan) return static_cast<float>(SmallestSpan);
  return static_cast<float>(distance);
}

bool AskTypedRange(const FloatImage& image, TypedRange* typed) {
  PlaneRange ranges[PlaneCount];
  FindPlaneRanges(image, ranges);
  const PlaneRange& reported = ranges[WidestPlane(ranges)];
  std::printf(RangeReport, static_cast<double>(reported.minimum), static_cast<double>(reported.maximum));
  float typedMinimum = 0.0f;
  float typedMaximum = 0.0f;
  if (!AskValue(MinimumPrompt, &typedMinimum) || !AskValue(MaximumPrompt, &typedMaximum)) return false;
  std::fputs("\n", stdout);
  typed->minimum = typedMinimum;
  typed->span = SpanBetween(typedMinimum, typedMaximum);
  return true;
}

std::uint8_t ScaleSample(float sample, float typedMinimum, float span) {
  const double offset = static_cast<double>(sample) - static_cast<double>(typedMinimum);
  double t = offset / static_cast<double>(span) * 255.0 + 0.5;
  // Written as "not at least 0" so that a NaN, from a sample or an answer, becomes 0 too.
  if (!(t >= 0.0)) t = 0.0;
  float rounded = static_cast<float>(t);
  if (rounded > 255.0f) rounded = 255.0f;
  return static_cast<std::uint8_t>(rounded);
}

void ScaleRow(const float* samples, std::int32_t width, const TypedRange& typed, std::uint8_t* bytes) {
  const std::int64_t count = static_cast<std::int64_t>(width) * PlaneCount;
  for (std::int64_t n = 0; n < count; ++n) bytes[n] = ScaleSample(samples[n], typed.minimum, typed.span);
}
