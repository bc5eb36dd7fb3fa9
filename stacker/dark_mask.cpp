#include "frame_sweeps.h"
#include "listed_frames.h"
#include "image_files.h"
#include "image_lists.h"
#include "progress.h"
#include "stacker.h"
#include "workspace.h"

#include <cstdio>
#include <string>

// Sums every listed dark at the floor of its shift, in list order, a batch of
// frames at a time; returns the dark count.
static std::int64_t SumDarks(const char* imageListName, const char* shiftListName, std::int32_t minShiftX,
                             std::int32_t minShiftY, StackerWorkspace* workspace) {
  return StreamListedFrames(imageListName, shiftListName, true, minShiftX, minShiftY, workspace,
                            [workspace](StackFrame* frames, std::int32_t count) {
                              AddDarkFrames(frames, count, &workspace->scratch, &workspace->darkMask);
                            });
}

void BuildDarkMaskOnCanvas(int argumentCount, const char* const* arguments, std::int32_t minShiftX,
                           std::int32_t minShiftY, StackerWorkspace* workspace) {
  const std::int32_t veryHotLevel = ThresholdFromArgument(arguments[6]);
  // The mask holds the sums first, then the means, then its own levels.
  const std::int64_t darkCount = SumDarks(arguments[3], arguments[4], minShiftX, minShiftY, workspace);
  FinishDarkMask(darkCount, veryHotLevel, &workspace->scratch, workspace->pixelFlags.get(), &workspace->darkMask);
  if (argumentCount == 9) WriteCanvasIma("mask.ima", &workspace->darkMask);
}

void BuildDarkMask(int argumentCount, const char* const* arguments, std::int32_t canvasWidth,
                   std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY,
                   PlaneImage darkMask) {
  CanvasGeometry geometry;
  geometry.canvasWidth = canvasWidth;
  geometry.canvasHeight = canvasHeight;
  StackerWorkspace workspace;
  AllocateStackerWorkspace(&geometry, &workspace);
  BuildDarkMaskOnCanvas(argumentCount, arguments, minShiftX, minShiftY, &workspace);
  CopyCanvasToPlaneImage(&workspace.darkMask, darkMask);
}
