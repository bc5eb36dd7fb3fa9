#include "canvas.h"
#include "image_files.h"
#include "image_lists.h"
#include "pixel_arithmetic.h"
#include "progress.h"
#include "stacker.h"

#include <algorithm>
#include <cstdio>
#include <string>

static void AddFootprint(PlaneImage darkSum, PlaneImage readBuffer, const Footprint* footprint) {
  const std::int32_t endColumn = footprint->firstColumn + footprint->columnCount;
  const std::int32_t endRow = footprint->firstRow + footprint->rowCount;
  for (std::int32_t x = footprint->firstColumn; x < endColumn; ++x) {
    for (std::int32_t y = footprint->firstRow; y < endRow; ++y) {
      for (int p = 0; p < PlaneCount; ++p) darkSum[p][x][y] += readBuffer[p][x][y];
    }
  }
}

// Sums every listed dark at the floor of its shift, in list order, and counts them.
static void SumDarks(const char* imageListName, const char* shiftListName, std::int32_t canvasWidth,
                     std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY, PlaneImage darkSum,
                     PlaneImage readBuffer, std::int64_t* darkCount) {
  std::FILE* imageList = OpenListOrEnd(imageListName);
  std::FILE* shiftList = OpenListOrEnd(shiftListName);
  ShiftListReading reading;
  std::string name;
  *darkCount = 0;
  while (ReadNextName(imageList, &name)) {
    ImageShift shift;
    NextLockStepShift(shiftList, shiftListName, &reading, &shift);
    ++*darkCount;
    ShowDarkProgress(*darkCount, name.c_str());
    Footprint footprint;
    ReadListedImagePlaced(name.c_str(), minShiftX, minShiftY, &shift, readBuffer, canvasWidth, canvasHeight,
                          &footprint);
    AddFootprint(darkSum, readBuffer, &footprint);
  }
  std::fclose(shiftList);
  std::fclose(imageList);
  ClearProgressLine();
}

// The 7-column by 3-row block centred on (x, y), clipped to the canvas.
static void MarkDefectNeighbourhood(PlaneImage darkMask, std::int32_t canvasWidth, std::int32_t canvasHeight,
                                    std::int32_t x, std::int32_t y) {
  const std::int32_t firstColumn = static_cast<std::int32_t>(std::max<std::int64_t>(x - 3LL, 0));
  const std::int32_t lastColumn = static_cast<std::int32_t>(std::min<std::int64_t>(x + 3LL, canvasWidth - 1LL));
  const std::int32_t firstRow = static_cast<std::int32_t>(std::max<std::int64_t>(y - 1LL, 0));
  const std::int32_t lastRow = static_cast<std::int32_t>(std::min<std::int64_t>(y + 1LL, canvasHeight - 1LL));
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t kx = firstColumn; kx <= lastColumn; ++kx) {
      for (std::int32_t ky = firstRow; ky <= lastRow; ++ky) darkMask[p][kx][ky] = DefectMarker;
    }
  }
}

// Turns the sums into means in place and marks the neighbourhood of every very
// hot pixel. With no dark taken in, every mean is 0 and the sums are already that.
static void TakeMeansAndMarkVeryHot(PlaneImage darkSum, std::int64_t darkCount, std::int32_t veryHotLevel,
                                    std::int32_t canvasWidth, std::int32_t canvasHeight, PlaneImage darkMask) {
  for (std::int32_t x = 0; x < canvasWidth; ++x) {
    for (std::int32_t y = 0; y < canvasHeight; ++y) {
      bool veryHot = false;
      for (int p = 0; p < PlaneCount; ++p) {
        if (darkCount > 0) darkSum[p][x][y] = DarkMean(darkSum[p][x][y], darkCount);
        if (MeanIsVeryHot(darkSum[p][x][y], veryHotLevel)) veryHot = true;
      }
      if (veryHot) MarkDefectNeighbourhood(darkMask, canvasWidth, canvasHeight, x, y);
    }
  }
}

// Every cell ends as the larger of its mean and the floor or marker already there.
static void MergeMeans(PlaneImage darkMean, std::int32_t canvasWidth, std::int32_t canvasHeight,
                       PlaneImage darkMask) {
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t x = 0; x < canvasWidth; ++x) {
      for (std::int32_t y = 0; y < canvasHeight; ++y) {
        if (darkMean[p][x][y] > darkMask[p][x][y]) darkMask[p][x][y] = darkMean[p][x][y];
      }
    }
  }
}

void BuildDarkMask(int argumentCount, const char* const* arguments, std::int32_t canvasWidth,
                   std::int32_t canvasHeight, std::int32_t minShiftX, std::int32_t minShiftY,
                   PlaneImage darkMask) {
  const std::int32_t veryHotLevel = ThresholdFromArgument(arguments[6]);
  PlaneImage darkSum = nullptr;
  PlaneImage readBuffer = nullptr;
  AllocatePlaneImage(canvasWidth, canvasHeight, &darkSum);
  AllocatePlaneImage(canvasWidth, canvasHeight, &readBuffer);
  FillCanvas(darkMask, canvasWidth, canvasHeight, MaskFloor);
  FillCanvas(darkSum, canvasWidth, canvasHeight, 0.0f);

  std::int64_t darkCount = 0;
  SumDarks(arguments[3], arguments[4], canvasWidth, canvasHeight, minShiftX, minShiftY, darkSum, readBuffer,
           &darkCount);
  TakeMeansAndMarkVeryHot(darkSum, darkCount, veryHotLevel, canvasWidth, canvasHeight, darkMask);
  MergeMeans(darkSum, canvasWidth, canvasHeight, darkMask);

  FreePlaneImage(readBuffer, canvasWidth);
  FreePlaneImage(darkSum, canvasWidth);
  if (argumentCount == 9) WriteIma("mask.ima", darkMask, canvasWidth, canvasHeight);
}
