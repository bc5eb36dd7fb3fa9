// The converter's dialogue and its 8-bit mapping: report the range of the
// widest plane, ask for the two values that become 0 and 255, and map every
// sample of the three planes linearly onto 0..255 with that one range.
#pragma once

#include "plane_image.h"

#include <cstdint>

inline constexpr const char* RangeReport = "Image: Valeur min= %f, Valeur max= %f\n";
inline constexpr const char* MinimumPrompt = "Conversion: Valeur min :";
inline constexpr const char* MaximumPrompt = "\n            Valeur max :";
inline constexpr const char* MessageInvalidValue = "Valeur invalide\n";

// Below this distance between the two typed values the ramp becomes a threshold.
inline constexpr double SmallestSpan = 1e-6;

// The byte for one sample. NaN anywhere in the computation gives 0; infinities
// clamp like any value beyond the ends.
std::uint8_t ScaleSample(float sample, float typedMinimum, float span);

// Prints the report and the two prompts, reads both answers from standard
// input (ending the run with "Valeur invalide" when one is not a number), and
// fills every element of bytes.
void ScaleToBytes(PlaneImage image, std::int32_t width, std::int32_t height, BytePlaneImage bytes);
