#include "canvas_image.h"
#include "fatal.h"
#include "image_files.h"
#include "progress.h"
#include "stacker.h"
#include "workspace.h"

// Exit status 1 on every path that returns, a completed run included; fatal
// faults end the run inside the steps with -1 before the output is written.
int main(int argumentCount, char** arguments) {
  InstallOutOfMemoryHandler();
  if (CheckStackerArguments(argumentCount, arguments) == 0) return 1;

  CanvasGeometry geometry;
  ComputeCanvasGeometry(arguments, &geometry);
  CheckCanvasMemory(&geometry);
  StackerWorkspace workspace;
  AllocateStackerWorkspace(&geometry, &workspace);

  StartProgressLine(geometry.darkImageCount, geometry.lightImageCount);
  BuildDarkMaskOnCanvas(argumentCount, arguments, geometry.minShiftX, geometry.minShiftY, &workspace);
  StackImagesOnCanvas(argumentCount, arguments, geometry.minShiftX, geometry.minShiftY, &workspace);
  WriteCanvasIma(arguments[argumentCount - 1], &workspace.stackImage);
  return 1;
}
