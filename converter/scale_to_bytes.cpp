#include "scale_to_bytes.h"

#include "fatal.h"

#include <cmath>
#include <cstdio>

struct PlaneRange {
  float minimum = 0.0f;
  float maximum = 0.0f;
};

static bool HasPixels(std::int32_t width, std::int32_t height) { return width > 0 && height > 0; }

// Strict comparisons: a NaN sample never becomes an end of the range, and a
// NaN first sample stays both ends. An image without pixels reports 0 and 0.
static void FindPlaneRanges(PlaneImage image, std::int32_t width, std::int32_t height,
                            PlaneRange ranges[PlaneCount]) {
  for (int p = 0; p < PlaneCount; ++p) {
    ranges[p] = PlaneRange{};
    if (!HasPixels(width, height)) continue;
    ranges[p].minimum = image[p][0][0];
    ranges[p].maximum = image[p][0][0];
    for (std::int32_t x = 0; x < width; ++x) {
      const float* column = image[p][x];
      for (std::int32_t y = 0; y < height; ++y) {
        if (column[y] < ranges[p].minimum) ranges[p].minimum = column[y];
        if (column[y] > ranges[p].maximum) ranges[p].maximum = column[y];
      }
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
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t x = 0; x < width; ++x) {
      const float* column = image[p][x];
      std::uint8_t* byteColumn = bytes[p][x];
      for (std::int32_t y = 0; y < height; ++y) byteColumn[y] = ScaleSample(column[y], typedMinimum, span);
    }
  }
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
