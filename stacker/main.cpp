#include "fatal.h"
#include "image_files.h"
#include "progress.h"
#include "stacker.h"

// Exit status 1 on every path that returns, a completed run included; fatal
// faults end the run inside the steps with -1 before the output is written.
int main(int argumentCount, char** arguments) {
  InstallOutOfMemoryHandler();
  if (CheckStackerArguments(argumentCount, arguments) == 0) return 1;

  CanvasGeometry geometry;
  ComputeCanvasGeometry(arguments, &geometry);
  CheckCanvasMemory(&geometry);
  const std::int32_t width = geometry.canvasWidth;
  const std::int32_t height = geometry.canvasHeight;

  PlaneImage stackImage = nullptr;
  PlaneImage darkMask = nullptr;
  AllocatePlaneImage(width, height, &stackImage);
  AllocatePlaneImage(width, height, &darkMask);

  StartProgressLine(geometry.darkImageCount, geometry.lightImageCount);
  BuildDarkMask(argumentCount, arguments, width, height, geometry.minShiftX, geometry.minShiftY, darkMask);
  StackImages(argumentCount, arguments, width, height, geometry.minShiftX, geometry.minShiftY, darkMask,
              stackImage);
  WriteIma(arguments[argumentCount - 1], stackImage, width, height);

  FreePlaneImage(darkMask, width);
  FreePlaneImage(stackImage, width);
  return 1;
}
