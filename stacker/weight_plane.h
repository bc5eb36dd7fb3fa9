// The weights a stack's cells received. They are equal in all three planes,
// so they are kept once, sample (x, y) at y * width + x.
#pragma once

#include "file_handles.h"

#include <cstdint>
#include <memory>

struct WeightPlane {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<float[]> samples;
};

// The samples are not cleared. False when the size does not fit or the memory cannot be had.
bool AllocateWeightPlane(std::int32_t width, std::int32_t height, WeightPlane* plane);

// Appends the IMA image whose three planes are all the weight plane to a
// begun replacing file, which the caller finishes or abandons.
bool AppendWeightIma(const WeightPlane& plane, ReplacingFile* file);
