#include "canvas.h"
#include "image_files.h"
#include "image_lists.h"
#include "pixel_arithmetic.h"
#include "progress.h"
#include "stacker.h"

#include <cstdio>
#include <string>

// The four shares of one accepted value, in this order: (x + 1, y + 1), (x, y + 1),
// (x + 1, y), (x, y); a share beyond the last column or row is dropped.
static void SpreadValue(PlaneImage stackImage, PlaneImage weightImage, int p, std::int32_t x, std::int32_t y,
                        bool columnAfter, bool rowAfter, float value, const BilinearWeights* weights) {
  if (columnAfter && rowAfter) {
    AddShare(&stackImage[p][x + 1][y + 1], &weightImage[p][x + 1][y + 1], value, weights->w11);
  }
  if (rowAfter) AddShare(&stackImage[p][x][y + 1], &weightImage[p][x][y + 1], value, weights->w01);
  if (columnAfter) AddShare(&stackImage[p][x + 1][y], &weightImage[p][x + 1][y], value, weights->w10);
  AddShare(&stackImage[p][x][y], &weightImage[p][x][y], value, weights->w00);
}

// Columns ascending, rows ascending within a column, planes 0 to 2 within a pixel.
// The dark level of a pixel is read at its unshifted position.
static void AddLightImage(PlaneImage readBuffer, PlaneImage darkMask, const Footprint* footprint,
                          const ImageShift* shift, const BilinearWeights* weights, std::int32_t threshold,
                          std::int32_t canvasWidth, std::int32_t canvasHeight, PlaneImage stackImage,
                          PlaneImage weightImage) {
  const std::int32_t endColumn = footprint->firstColumn + footprint->columnCount;
  const std::int32_t endRow = footprint->firstRow + footprint->rowCount;
  for (std::int32_t x = footprint->firstColumn; x < endColumn; ++x) {
    const std::int32_t darkX = x - shift->wholeShiftX;
    const bool columnAfter = x < canvasWidth - 1;
    for (std::int32_t y = footprint->firstRow; y < endRow; ++y) {
      const std::int32_t darkY = y - shift->wholeShiftY;
      if (!PixelAccepted(darkMask, darkX, darkY, threshold)) continue;
      const bool rowAfter = y < canvasHeight - 1;
      for (int p = 0; p < PlaneCount; ++p) {
        const float value = DarkSubtracted(readBuffer[p][x][y], darkMask[p][darkX][darkY]);
        SpreadValue(stackImage, weightImage, p, x, y, columnAfter, rowAfter, value, weights);
      }
    }
  }
}

static void StackListedLights(const char* imageListName, const char* shiftListName, std::int32_t threshold,
                              std::int32_t canvasWidth, std::int32_t canvasHeight, std::int32_t minShiftX,
                              std::int32_t minShiftY, PlaneImage darkMask, PlaneImage readBuffer,
                              PlaneImage stackImage, PlaneImage weightImage) {
  std::FILE* imageList = OpenListOrEnd(imageListName);
  std::FILE* shiftList = OpenListOrEnd(shiftListName);
  ShiftListReading reading;
  std::string name;
  std::int64_t lightCount = 0;
  while (ReadNextName(imageList, &name)) {
    ImageShift shift;
    NextLockStepShift(shiftList, shiftListName, &reading, &shift);
    BilinearWeights weights;
    BilinearWeightsFromShift(&shift, &weights);
    ++lightCount;
    ShowLightProgress(lightCount, name.c_str());
    Footprint footprint;
    ReadListedImagePlaced(name.c_str(), minShiftX, minShiftY, &shift, readBuffer, canvasWidth, canvasHeight,
                          &footprint);
    AddLightImage(readBuffer, darkMask, &footprint, &shift, &weights, threshold, canvasWidth, canvasHeight,
                  stackImage, weightImage);
  }
  std::fclose(shiftList);
  std::fclose(imageList);
  ClearProgressLine();
}

static void Normalise(PlaneImage stackImage, PlaneImage weightImage, std::int32_t canvasWidth,
                      std::int32_t canvasHeight) {
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t x = 0; x < canvasWidth; ++x) {
      for (std::int32_t y = 0; y < canvasHeight; ++y) {
        stackImage[p][x][y] = NormalisedSample(stackImage[p][x][y], weightImage[p][x][y]);
      }
    }
  }
}

void StackImages(int argumentCount, const char* const* arguments, std::int32_t canvasWidth,
                 std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY,
                 PlaneImage darkMask, PlaneImage stackImage) {
  const std::int32_t threshold = ThresholdFromArgument(arguments[5]);
  PlaneImage weightImage = nullptr;
  PlaneImage readBuffer = nullptr;
  AllocatePlaneImage(canvasWidth, canvasHeight, &weightImage);
  AllocatePlaneImage(canvasWidth, canvasHeight, &readBuffer);
  FillCanvas(stackImage, canvasWidth, canvasHeight, 0.0f);
  FillCanvas(weightImage, canvasWidth, canvasHeight, 0.0f);

  StackListedLights(arguments[1], arguments[2], threshold, canvasWidth, canvasHeight, minShiftX, minShiftY,
                    darkMask, readBuffer, stackImage, weightImage);
  Normalise(stackImage, weightImage, canvasWidth, canvasHeight);

  FreePlaneImage(readBuffer, canvasWidth);
  if (argumentCount == 9) WriteIma("nbmoy.ima", weightImage, canvasWidth, canvasHeight);
  FreePlaneImage(weightImage, canvasWidth);
}
