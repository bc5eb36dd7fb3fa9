// The levels of an image measured robustly, and the stack's pictures for
// people: the 16-bit TIFF stretched linearly from the sky to the brightest
// star, and the preview PNG stretched so that faint nebulosity shows.
#pragma once

#include "auto_stretch.h"
#include "file_handles.h"
#include "image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The stack's three planes over the whole canvas.
struct StackLevels {
  PlaneLevels planes[PlaneCount];
};
StackLevels MeasureStack(const FloatImage& stack);

// The TIFF's black level lies this many robust deviations below the sky's
// median in each plane: it keeps the sky's noise whole, where the preview
// (auto_stretch.h) clips its darkest part.
constexpr double TiffBlackSigmas = 3.0;
// The preview is the stack binned by the smallest whole factor that brings it
// within this width.
constexpr std::int32_t PreviewWidest = 1200;

// The stack as a 16-bit RGB TIFF: per plane, black below the sky's median as
// above, white at the brightest sample of all three planes, linear between;
// samples that are not finite (cells no frame covered) black.
bool AppendStackTiff(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file);

// The preview PNG: the stack binned (the mean of the finite samples of each
// block), each plane from its black to the brightest sample, then a mid-tone
// transfer that takes the sky's median to PreviewSkyLevel.
bool AppendStackPreview(const FloatImage& stack, const StackLevels& levels, ReplacingFile* file);
