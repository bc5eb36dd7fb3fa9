// The levels of an image measured robustly, and the stack's pictures for
// people: the 16-bit TIFF stretched linearly from the sky to the brightest
// star, and the preview PNG stretched so that faint nebulosity shows.
#pragma once

#include "file_handles.h"
#include "image.h"

#include <cstdint>

// One plane's levels over the finite samples of an area: the median, the
// robust standard deviation (1.4826 times the median absolute deviation) and
// the largest sample. Measured on at most about a million samples spread
// evenly over the area, in a fixed order.
struct PlaneLevels {
  double median = 0.0;
  double sigma = 0.0;
  double brightest = 0.0;
  bool measured = false;  // false when the area holds no finite sample
};

// Plane p's levels over columns [firstColumn, endColumn) of rows [firstRow, endRow).
PlaneLevels MeasurePlane(const FloatImage& image, int plane, std::int32_t firstColumn, std::int32_t firstRow,
                         std::int32_t endColumn, std::int32_t endRow);

// The stack's three planes over the whole canvas.
struct StackLevels {
  PlaneLevels planes[PlaneCount];
};
StackLevels MeasureStack(const FloatImage& stack);

// The sky's black level in each plane's stretch lies this many robust
// deviations below its median: the TIFF keeps the sky's noise whole, the
// preview clips its darkest part.
constexpr double TiffBlackSigmas = 3.0;
constexpr double PreviewBlackSigmas = 2.8;
// The preview's mid-tone stretch puts the sky's median at this share of white.
constexpr double PreviewSkyLevel = 0.25;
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

// The mid-tone transfer of x in [0, 1] with balance m in (0, 1): 0, m and 1
// go to 0, 1/2 and 1.
double MidtoneTransfer(double x, double m);

// The balance that takes x to target.
double MidtoneBalance(double x, double target);
