// The stacker's records, constants and steps. A run is: CheckStackerArguments,
// ComputeCanvasGeometry, CheckCanvasMemory, the allocation of a workspace (the
// dark mask, the stack, the weights), the dark pass, the stacking pass, and the
// writing of the stack. Every step receives the argument strings unchanged
// (arguments[0] is the tool's own name); an argument count of 9 means the
// diagnostic switch "-d" is on.
#pragma once

#include "plane_image.h"

#include <cstdint>

inline constexpr const char* MessageInvalidShift = "%s : décalage invalide\n";

// The DarkMask's level over a very hot pixel's neighbourhood, and its lowest level.
constexpr float DefectMarker = 32756.0f;
constexpr float MaskFloor = -32756.0f;

// One entry of a shift list: the pair as read, its floors and the remainders.
struct ImageShift {
  float dx = 0.0f;
  float dy = 0.0f;
  std::int32_t wholeShiftX = 0;
  std::int32_t wholeShiftY = 0;
  float fractionX = 0.0f;
  float fractionY = 0.0f;
};

// The one canvas on which every light and dark image of the run is placed:
// image pixel (i, j) lands on column i + wholeShiftX - minShiftX, row j + wholeShiftY - minShiftY.
// The two counts are the numbers of names in the light and dark image lists;
// the longest stored row of any listed image sizes the rows the passes read.
struct CanvasGeometry {
  std::int32_t canvasWidth = 0;
  std::int32_t canvasHeight = 0;
  std::int32_t minShiftX = 0;
  std::int32_t minShiftY = 0;
  std::int64_t longestStoredRow = 0;
  std::int64_t lightImageCount = 0;
  std::int64_t darkImageCount = 0;
};

// Returns 1 when the command line is accepted; otherwise prints the
// "fichier introuvable" lines and the usage text and returns 0.
int CheckStackerArguments(int argumentCount, const char* const* arguments);

// A threshold argument: optional leading white space, optional sign, the
// digits that follow; no digit gives 0. Saturates at the 32-bit limits.
std::int32_t ThresholdFromArgument(const char* text);

// Reads the four lists, checks every listed image (probe, header, length)
// and every shift, and sizes the canvas; ends the run on any fault, before
// anything is allocated or written.
void ComputeCanvasGeometry(const char* const* arguments, CanvasGeometry* geometry);

// Ends the run with "Mémoire insuffisante" when the canvases the stacking pass
// holds at once do not fit 64-bit arithmetic or the machine's physical memory.
void CheckCanvasMemory(const CanvasGeometry* geometry);

struct StackerWorkspace;

// Averages the darks on the canvas, marks the 7 x 3 neighbourhood of every very
// hot pixel with DefectMarker, and leaves every cell of the workspace's dark
// mask set. With the diagnostic switch, writes it as "mask.ima".
void BuildDarkMaskOnCanvas(int argumentCount, const char* const* arguments, std::int32_t minShiftX,
                           std::int32_t minShiftY, StackerWorkspace* workspace);

// Adds every accepted, dark-subtracted light pixel onto the workspace's stack
// with bilinear weights and leaves the weighted mean there. The dark mask is
// used up (its refused pixels become NaN). With the diagnostic switch, writes
// the weights as "nbmoy.ima".
void StackImagesOnCanvas(int argumentCount, const char* const* arguments, std::int32_t minShiftX,
                         std::int32_t minShiftY, StackerWorkspace* workspace);

// The same two passes on PlaneImages allocated by the caller at the canvas's
// size, for code that runs the steps in-process: the same bytes, through a
// copy on each side. darkMask is left unchanged by StackImages.
void BuildDarkMask(int argumentCount, const char* const* arguments, std::int32_t canvasWidth,
                   std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY,
                   PlaneImage darkMask);
void StackImages(int argumentCount, const char* const* arguments, std::int32_t canvasWidth,
                 std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY,
                 PlaneImage darkMask, PlaneImage stackImage);
