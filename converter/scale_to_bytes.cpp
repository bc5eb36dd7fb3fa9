#include "scale_to_bytes.h"
#include "kernel_clones.h"
#include "tool_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The loops over samples are built for processors with AVX2 and for any
// other; both do the same operations, so the bytes do not depend on the processor.
#define SAMPLE_LOOP KERNEL_CLONES

void StartPlaneScans(const float* firstPixel, PlaneScan scans[PlaneCount]) {
  for (int p = 0; p < PlaneCount; ++p) {
    scans[p] = PlaneScan{};
    scans[p].range.minimum = scans[p].range.maximum = firstPixel[p];
  }
}

// Strict comparisons over a row's samples, eight pixels at a time: lane k of
// the accumulators holds plane k % 3. Each lane meets a share of the samples,
// so the ends' values are those of one scan (only a zero's sign may differ).
constexpr int ScanLanes = 8 * PlaneCount;

SAMPLE_LOOP static void ScanRowSamples(const float* row, std::int32_t width, PlaneScan scans[PlaneCount],
                                       bool zeroSeen[PlaneCount]) {
  float minimum[ScanLanes];
  float maximum[ScanLanes];
  std::int32_t zeros[ScanLanes] = {};
  for (int k = 0; k < ScanLanes; ++k) {
    minimum[k] = scans[k % PlaneCount].range.minimum;
    maximum[k] = scans[k % PlaneCount].range.maximum;
  }
  const std::int64_t count = static_cast<std::int64_t>(width) * PlaneCount;
  std::int64_t n = 0;
  for (; n + ScanLanes <= count; n += ScanLanes) {
    for (int k = 0; k < ScanLanes; ++k) {
      minimum[k] = row[n + k] < minimum[k] ? row[n + k] : minimum[k];
      maximum[k] = row[n + k] > maximum[k] ? row[n + k] : maximum[k];
      zeros[k] |= row[n + k] == 0.0f;
    }
  }
  for (int k = 0; n + k < count; ++k) {
    minimum[k] = row[n + k] < minimum[k] ? row[n + k] : minimum[k];
    maximum[k] = row[n + k] > maximum[k] ? row[n + k] : maximum[k];
    zeros[k] |= row[n + k] == 0.0f;
  }
  for (int p = 0; p < PlaneCount; ++p) zeroSeen[p] = false;
  for (int k = 0; k < ScanLanes; ++k) {
    PlaneRange& range = scans[k % PlaneCount].range;
    if (minimum[k] < range.minimum) range.minimum = minimum[k];
    if (maximum[k] > range.maximum) range.maximum = maximum[k];
    if (zeros[k] != 0) zeroSeen[k % PlaneCount] = true;
  }
}

// The first x before end of a zero in plane p of a row; end when there is none.
static std::int32_t FirstZeroOfRow(const float* row, std::int32_t end, int p) {
  for (std::int32_t x = 0; x < end; ++x) {
    if (row[static_cast<std::size_t>(x) * PlaneCount + static_cast<std::size_t>(p)] == 0.0f) return x;
  }
  return end;
}

void ScanImageRow(const float* row, std::int32_t width, std::int32_t y, PlaneScan scans[PlaneCount]) {
  bool zeroSeen[PlaneCount];
  ScanRowSamples(row, width, scans, zeroSeen);
  for (int p = 0; p < PlaneCount; ++p) {
    if (!zeroSeen[p]) continue;
    // Rows come in ascending order within a scan: only a zero further left is earlier.
    const std::int32_t end = std::min(width, scans[p].zeroX);
    const std::int32_t zeroX = FirstZeroOfRow(row, end, p);
    if (zeroX < end) {
      scans[p].zeroX = zeroX;
      scans[p].zeroY = y;
      scans[p].zero = row[static_cast<std::size_t>(zeroX) * PlaneCount + static_cast<std::size_t>(p)];
    }
  }
}

void MergePlaneScans(const PlaneScan* parts, std::int32_t partCount, PlaneRange ranges[PlaneCount]) {
  for (int p = 0; p < PlaneCount; ++p) {
    PlaneScan merged = parts[p];
    for (std::int32_t part = 1; part < partCount; ++part) {
      const PlaneScan& scan = parts[static_cast<std::size_t>(part) * PlaneCount + static_cast<std::size_t>(p)];
      if (scan.range.minimum < merged.range.minimum) merged.range.minimum = scan.range.minimum;
      if (scan.range.maximum > merged.range.maximum) merged.range.maximum = scan.range.maximum;
      if (scan.zeroX < merged.zeroX || (scan.zeroX == merged.zeroX && scan.zeroY < merged.zeroY)) {
        merged.zeroX = scan.zeroX;
        merged.zeroY = scan.zeroY;
        merged.zero = scan.zero;
      }
    }
    // A zero end is the first zero a scan in column order meets: +0 or -0.
    if (merged.range.minimum == 0.0f) merged.range.minimum = merged.zero;
    if (merged.range.maximum == 0.0f) merged.range.maximum = merged.zero;
    ranges[p] = merged.range;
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

bool AskTypedRange(const PlaneRange ranges[PlaneCount], TypedRange* typed) {
  const PlaneRange& reported = ranges[WidestPlane(ranges)];
  std::printf(RangeReport, static_cast<double>(reported.minimum), static_cast<double>(reported.maximum));
  float typedMinimum = 0.0f;
  float typedMaximum = 0.0f;
  if (!AskValue(MinimumPrompt, &typedMinimum) || !AskValue(MaximumPrompt, &typedMaximum)) return false;
  std::fputs("\n", stdout);
  typed->minimum = typedMinimum;
  typed->span = SpanBetween(typedMinimum, typedMaximum);
  typed->maximum = typedMaximum;
  return true;
}

// NaN answers and NaN ends compare false everywhere here and give no warning.
std::vector<std::string> AnswerWarnings(const PlaneRange& reported, const TypedRange& typed) {
  std::vector<std::string> warnings;
  const double black = typed.minimum;
  const double white = typed.maximum;
  const std::string answers = ShownValue(black) + " et " + ShownValue(white);
  if (black > white) {
    warnings.push_back("la valeur du noir (" + ShownValue(black) + ") est au-dessus de celle du blanc (" +
                       ShownValue(white) + ") : l'image n'est pas inversée, ce qui est sous " + ShownValue(black) +
                       " devient noir ; répondez d'abord la valeur du noir, puis celle du blanc");
  }
  char end[64];
  if (black < reported.minimum && white < reported.minimum) {
    std::snprintf(end, sizeof end, "%f", static_cast<double>(reported.minimum));
    warnings.push_back("les deux valeurs (" + answers + ") sont sous le minimum de l'image (" + end +
                       ") : l'image sera d'une seule couleur, blanche");
  } else if (black > reported.maximum && white > reported.maximum) {
    std::snprintf(end, sizeof end, "%f", static_cast<double>(reported.maximum));
    warnings.push_back("les deux valeurs (" + answers + ") sont au-dessus du maximum de l'image (" + end +
                       ") : l'image sera d'une seule couleur, noire");
  }
  return warnings;
}

std::uint8_t ScaleSample(float sample, float typedMinimum, float span) {
  const double offset = static_cast<double>(sample) - static_cast<double>(typedMinimum);
  const double t = offset / static_cast<double>(span) * 255.0 + 0.5;
  // "Above 0, else 0" so that a NaN, from a sample or an answer, becomes 0 too.
  const float rounded = static_cast<float>(t > 0.0 ? t : 0.0);
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(rounded < 255.0f ? rounded : 255.0f));
}

// The loop is built twice within this file: clang gives a function built
// twice no symbol that other files could call.
SAMPLE_LOOP static void ScaleSamples(const float* samples, std::int64_t count, float typedMinimum, float span,
                                     std::uint8_t* bytes) {
  for (std::int64_t n = 0; n < count; ++n) bytes[n] = ScaleSample(samples[n], typedMinimum, span);
}

void ScaleRow(const float* samples, std::int32_t width, const TypedRange& typed, std::uint8_t* bytes) {
  ScaleSamples(samples, static_cast<std::int64_t>(width) * PlaneCount, typed.minimum, typed.span, bytes);
}
