#include "scale_to_bytes.h"

#include "fatal.h"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

struct PlaneRange {
  float minimum = 0.0f;
  float maximum = 0.0f;
};

static bool HasPixels(std::int32_t width, std::int32_t height) { return width > 0 && height > 0; }

// The columns are shared among as many threads as the machine runs at once;
// small images stay on the calling thread.
constexpr std::int64_t SamplesPerThreadAtLeast = 1 << 18;

static int ThreadsFor(std::int32_t width, std::int32_t height) {
  const unsigned hardware = std::thread::hardware_concurrency();
  std::int64_t threads = hardware > 0 ? hardware : 1;
  const std::int64_t byWork = static_cast<std::int64_t>(width) * height / SamplesPerThreadAtLeast;
  if (threads > byWork) threads = byWork;
  if (threads > width) threads = width;
  if (threads < 1) threads = 1;
  return static_cast<int>(threads);
}

// Calls work(part, firstColumn, endColumn) for parts 0 .. parts - 1 that split
// the columns into consecutive ranges, each part on its own thread when one
// can be started, on the calling thread otherwise.
template <typename Work>
static void ForColumnRanges(std::int32_t width, int parts, const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(parts));
  for (int part = 0; part < parts; ++part) {
    const std::int32_t first = static_cast<std::int32_t>(static_cast<std::int64_t>(width) * part / parts);
    const std::int32_t end = static_cast<std::int32_t>(static_cast<std::int64_t>(width) * (part + 1) / parts);
    bool started = false;
    if (part + 1 < parts) {
      try {
        threads.emplace_back(work, part, first, end);
        started = true;
      } catch (const std::system_error&) {
        started = false;
      }
    }
    if (!started) work(part, first, end);
  }
  for (std::thread& thread : threads) thread.join();
}

// Strict comparisons from the given start value over columns first .. end - 1.
static void ScanColumns(PlaneImage image, int p, std::int32_t first, std::int32_t end, std::int32_t height,
                        PlaneRange* range) {
  for (std::int32_t x = first; x < end; ++x) {
    const float* column = image[p][x];
    for (std::int32_t y = 0; y < height; ++y) {
      if (column[y] < range->minimum) range->minimum = column[y];
      if (column[y] > range->maximum) range->maximum = column[y];
    }
  }
}

// Strict comparisons: a NaN sample never becomes an end of the range, and a
// NaN first sample stays both ends. An image without pixels reports 0 and 0.
// Every part scans from the first sample and the parts are merged in column
// order with the same comparisons, which gives exactly the result of one scan.
static void FindPlaneRanges(PlaneImage image, std::int32_t width, std::int32_t height,
                            PlaneRange ranges[PlaneCount]) {
  for (int p = 0; p < PlaneCount; ++p) ranges[p] = PlaneRange{};
  if (!HasPixels(width, height)) return;
  const int parts = ThreadsFor(width, height);
  std::vector<PlaneRange> partial(static_cast<std::size_t>(parts) * PlaneCount);
  ForColumnRanges(width, parts, [&](int part, std::int32_t first, std::int32_t end) {
    for (int p = 0; p < PlaneCount; ++p) {
      PlaneRange* range = &partial[static_cast<std::size_t>(part) * PlaneCount + p];
      range->minimum = image[p][0][0];
      range->maximum = image[p][0][0];
      ScanColumns(image, p, first, end, height, range);
    }
  });
  for (int p = 0; p < PlaneCount; ++p) {
    ranges[p].minimum = image[p][0][0];
    ranges[p].maximum = image[p][0][0];
    for (int part = 0; part < parts; ++part) {
      const PlaneRange& range = partial[static_cast<std::size_t>(part) * PlaneCount + p];
      if (range.minimum < ranges[p].minimum) ranges[p].minimum = range.minimum;
      if (range.maximum > ranges[p].maximum) ranges[p].maximum = range.maximum;
    }
  }
}

// The plane with the largest maximum minus minimum; ties keep the lower plane.
static int WidestPlane(const PlaneRange ranges[PlaneCount]) {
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
static float AskValue(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  float value = 0.0f;
  if (std::scanf("%f:", &value) != 1) ReportFatal("%s", MessageInvalidValue);
  return value;
}

// A NaN answer gives a NaN span, which ScaleSample turns into 0 everywhere; a
// distance beyond the float range becomes an infinite span.
static float SpanBetween(float typedMinimum, float typedMaximum) {
  const double distance = std::fabs(static_cast<double>(typedMaximum) - static_cast<double>(typedMinimum));
  if (distance < SmallestSpan) return static_cast<float>(SmallestSpan);
  return static_cast<float>(distance);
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

static void ScalePlanes(PlaneImage image, std::int32_t width, std::int32_t height, float typedMinimum,
                        float span, BytePlaneImage bytes) {
  ForColumnRanges(width, ThreadsFor(width, height), [&](int, std::int32_t first, std::int32_t end) {
    for (int p = 0; p < PlaneCount; ++p) {
      for (std::int32_t x = first; x < end; ++x) {
        const float* column = image[p][x];
        std::uint8_t* byteColumn = bytes[p][x];
        for (std::int32_t y = 0; y < height; ++y) byteColumn[y] = ScaleSample(column[y], typedMinimum, span);
      }
    }
  });
}

void ScaleToBytes(PlaneImage image, std::int32_t width, std::int32_t height, BytePlaneImage bytes) {
  PlaneRange ranges[PlaneCount];
  FindPlaneRanges(image, width, height, ranges);
  const PlaneRange& reported = ranges[WidestPlane(ranges)];
  std::printf(RangeReport, static_cast<double>(reported.minimum), static_cast<double>(reported.maximum));

  const float typedMinimum = AskValue(MinimumPrompt);
  const float typedMaximum = AskValue(MaximumPrompt);
  std::fputs("\n", stdout);

  ScalePlanes(image, width, height, typedMinimum, SpanBetween(typedMinimum, typedMaximum), bytes);
}
