#include "frame_sweeps.h"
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
  CanvasImage* stackImage = &workspace->stackImage;
  StackFrame* batch = workspace->batch.data();
  const std::int32_t batchSize = static_cast<std::int32_t>(workspace->batch.size());
  std::int32_t batched = 0;
  std::FILE* imageList = OpenListOrEnd(imageListName);
  std::FILE* shiftList = OpenListOrEnd(shiftListName);
  ShiftListReading reading;
  std::string name;
  std::int64_t lightCount = 0;
  while (ReadNextName(imageList, &name)) {
    ImageShift shift;
    NextLockStepShift(shiftList, shiftListName, &reading, &shift);
    ++lightCount;
    ShowLightProgress(lightCount, name.c_str());
    OpenStackFrame(name.c_str(), minShiftX, minShiftY, &shift, stackImage->width, stackImage->height,
                   &batch[batched]);
    if (++batched == batchSize) {
      AddLightFrames(batch, batched, &workspace->darkMask, workspace->pixelFlags.get(), &workspace->scratch,
                     stackImage, &workspace->weights);
      CloseStackFrames(batch, batched);
      batched = 0;
    }
  }
  AddLightFrames(batch, batched, &workspace->darkMask, workspace->pixelFlags.get(), &workspace->scratch,
                 stackImage, &workspace->weights);
  CloseStackFrames(batch, batched);
  std::fclose(shiftList);
  std::fclose(imageList);
  ClearProgressLine();
}

void StackImagesOnCanvas(int argumentCount, const char* const* arguments, std::int32_t minShiftX,
                         std::int32_t minShiftY, StackerWorkspace* workspace) {
  const std::int32_t threshold = ThresholdFromArgument(arguments[5]);
  SeparateRefusedPixels(threshold, &workspace->scratch, &workspace->darkMask, workspace->pixelFlags.get());
  StackListedLights(arguments[1], arguments[2], minShiftX, minShiftY, workspace);
  NormaliseStack(&workspace->weights, &workspace->scratch, &workspace->stackImage);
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
