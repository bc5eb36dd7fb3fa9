/*
 * Turns the listed lights into one normalised stack, working in a workspace of its own between the
 * caller's two plane images. The dark mask is copied in first, and the pixel flags are set from it
 * before any light is read, because every batch is added against both. Normalising waits until all
 * batches are in, and the caller's stack image is written last.
 */
#include "frame_sweeps.h"
#include "listed_frames.h"
#include "image_files.h"
#include "image_lists.h"
#include "progress.h"
#include "stacker.h"
#include "workspace.h"

#include <cstdio>
#include <string>

// Adds every listed light in list order, a batch of frames at a time.
static void StackListedLights(const char* imageListName, const char* shiftListName, std::int32_t minShiftX,
                              std::int32_t minShiftY, StackerWorkspace* workspace) {
  StreamListedFrames(imageListName, shiftListName, false, minShiftX, minShiftY, workspace,
                     [workspace](StackFrame* frames, std::int32_t count) {
                       // Every batch adds to the same stack and weights, so the sums carry over
                       // from one call to the next.
                       AddLightFrames(frames, count, &workspace->darkMask, workspace->pixelFlags.get(),
                                      &workspace->scratch, &workspace->stackImage, &workspace->weights);
                     });
}

void StackImagesOnCanvas(int argumentCount, const char* const* arguments, std::int32_t minShiftX,
                         std::int32_t minShiftY, StackerWorkspace* workspace) {
  const std::int32_t threshold = ThresholdFromArgument(arguments[5]);
  SeparateRefusedPixels(threshold, &workspace->scratch, &workspace->darkMask, workspace->pixelFlags.get());
  StackListedLights(arguments[1], arguments[2], minShiftX, minShiftY, workspace);
  NormaliseStack(&workspace->weights, &workspace->scratch, &workspace->stackImage);
  // The count includes the program's name: 9 means the optional "-d" was given, 8 that it was not.
  if (argumentCount == 9) WriteWeightIma("nbmoy.ima", &workspace->weights);
}

void StackImages(int argumentCount, const char* const* arguments, std::int32_t canvasWidth,
                 std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY,
                 PlaneImage darkMask, PlaneImage stackImage) {
  CanvasGeometry geometry;
  geometry.canvasWidth = canvasWidth;
  geometry.canvasHeight = canvasHeight;
  StackerWorkspace workspace;
  AllocateStackerWorkspace(&geometry, &workspace);
  CopyPlaneImageToCanvas(darkMask, &workspace.darkMask);
  StackImagesOnCanvas(argumentCount, arguments, minShiftX, minShiftY, &workspace);
  CopyCanvasToPlaneImage(&workspace.stackImage, stackImage);
}
