// Canvas helpers shared by the two passes.
#pragma once

#include "plane_image.h"
#include "stacker.h"

#include <cstdint>

// The canvas rectangle an image covers at its placement.
struct Footprint {
  std::int32_t firstColumn = 0;
  std::int32_t firstRow = 0;
  std::int32_t columnCount = 0;
  std::int32_t rowCount = 0;
};

void FillCanvas(PlaneImage image, std::int32_t canvasWidth, std::int32_t canvasHeight, float value);

// Probes the listed image and reads it into target at its placement. Ends the
// run ("fichier tronqué ou en-tête invalide") when the image no longer fits the
// canvas, at its placement or at its unshifted position, as happens when a file
// changed after the canvas was sized.
void ReadListedImagePlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                           const ImageShift* shift, PlaneImage target, std::int32_t canvasWidth,
                           std::int32_t canvasHeight, Footprint* footprint);
