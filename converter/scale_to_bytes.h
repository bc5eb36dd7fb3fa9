// The converter's dialogue and its 8-bit mapping: report the range of the
// widest plane, ask for the two values that become 0 and 255, and map every
// sample of the three planes linearly onto 0..255 with that one range.
#pragma once

#include "image.h"

#include <cstdint>

inline constexpr const char* RangeReport = "Image: Valeur min= %f, Valeur max= %f\n";
inline constexpr const char* MinimumPrompt = "Conversion: Valeur min :";
inline constexpr const char* MaximumPrompt = "\n            Valeur max :";
inline constexpr const char* MessageInvalidValue = "Valeur invalide\n";

// Below this distance between the two typed values the ramp becomes a threshold.
inline constexpr double SmallestSpan = 1e-6;

struct PlaneRange {
  float minimum = 0.0f;
  float maximum = 0.0f;
};

// The range of each plane, as one scan in column order (x, then y) with
// strict comparisons from the first sample finds it: a NaN sample never
// becomes an end, a NaN first sample stays both ends, and of equal zeros the
// first in that order is kept. An image without pixels has 0 and 0.
void FindPlaneRanges(const FloatImage& image, PlaneRange ranges[PlaneCount]);

// The plane with the largest maximum minus minimum; ties keep the lower plane.
int WidestPlane(const PlaneRange ranges[PlaneCount]);

// The two typed values as the mapping uses them.
struct TypedRange {
  float minimum = 0.0f;
  float span = 0.0f;
};

// Prints the report of the widest plane and the two prompts, and reads both
// answers from standard input; false when one is not a number.
bool AskTypedRange(const FloatImage& image, TypedRange* typed);

// The byte for one sample. NaN anywhere in the computation gives 0; infinities
// clamp like any value beyond the ends.
std::uint8_t ScaleSample(float sample, float typedMinimum, float span);

// The bytes of one image row of width pixels, three samples each.
void ScaleRow(const float* samples, std::int32_t width, const TypedRange& typed, std::uint8_t* bytes);
