// The converter's dialogue and its 8-bit mapping: report the range of the
// widest plane, ask for the two values that become 0 and 255, and map every
// sample of the three planes linearly onto 0..255 with that one range.
#pragma once

#include "image.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

inline constexpr const char* RangeReport = "Image: Valeur min= %f, Valeur max= %f\n";
inline constexpr const char* MinimumPrompt = "Conversion: Valeur min :";
inline constexpr const char* MaximumPrompt = "\n            Valeur max :";

// Below this distance between the two typed values the ramp becomes a threshold.
inline constexpr double SmallestSpan = 1e-6;

struct PlaneRange {
  float minimum = 0.0f;
  float maximum = 0.0f;
};

// The range of one plane as a scan in column order (x, then y) with strict
// comparisons from the image's first sample finds it: a NaN sample never
// becomes an end, a NaN first sample stays both ends, and of equal zeros the
// first in that order is kept. The rows may be shared among scans of parts,
// each taking its rows from the top down, and the parts merged afterwards:
// the ends' values do not depend on the order, and the first zero in column
// order is kept for the sign of an end that is zero.
struct PlaneScan {
  PlaneRange range;
  std::int32_t zeroX = std::numeric_limits<std::int32_t>::max();
  std::int32_t zeroY = 0;
  float zero = 0.0f;
};

// Scans for the three planes, starting from the image's first pixel.
void StartPlaneScans(const float* firstPixel, PlaneScan scans[PlaneCount]);
// Takes in image row y of width pixels.
void ScanImageRow(const float* row, std::int32_t width, std::int32_t y, PlaneScan scans[PlaneCount]);
// The ranges from the scans of parts 0 .. partCount - 1, three per part.
void MergePlaneScans(const PlaneScan* parts, std::int32_t partCount, PlaneRange ranges[PlaneCount]);

// The plane with the largest maximum minus minimum; ties keep the lower plane.
int WidestPlane(const PlaneRange ranges[PlaneCount]);

// The two typed values as the mapping uses them, and the second as typed.
struct TypedRange {
  float minimum = 0.0f;
  float span = 0.0f;
  float maximum = 0.0f;
};

// Prints the report of the widest plane and the two prompts, and reads both
// answers from standard input; false when one is not a number.
bool AskTypedRange(const PlaneRange ranges[PlaneCount], TypedRange* typed);

// What the answers may not mean, against the reported range: a value for
// black above the value for white (the ramp still rises from the first), and
// both values beyond the same end of the range (a picture of one colour).
// One text per warning, none for answers that map the range as typed.
std::vector<std::string> AnswerWarnings(const PlaneRange& reported, const TypedRange& typed);

// The byte for one sample. NaN anywhere in the computation gives 0; infinities
// clamp like any value beyond the ends.
std::uint8_t ScaleSample(float sample, float typedMinimum, float span);

// The bytes of one image row of width pixels, three samples each.
void ScaleRow(const float* samples, std::int32_t width, const TypedRange& typed, std::uint8_t* bytes);
