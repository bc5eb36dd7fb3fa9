#include "image_files.h"
#include "image_lists.h"
#include "stacker.h"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

// The list is read whole and closed before any image is opened, so that no
// list is left open when a faulty image ends the run.
static void ReadImageList(const char* listName, std::vector<std::string>* names) {
  std::FILE* list = OpenListOrEnd(listName);
  std::string name;
  while (ReadNextName(list, &name)) names->push_back(name);
  std::fclose(list);
}

// Probes and sizes every image of one list, widening the widest and tallest so far.
static void SizeListedImages(const char* listName, std::int32_t* widest, std::int32_t* tallest,
                             std::int64_t* longestRow, std::int64_t* imageCount) {
  std::vector<std::string> names;
  ReadImageList(listName, &names);
  for (const std::string& name : names) {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t rowBytes = 0;
    if (ProbeImageKind(name.c_str()) == ImageKindBmp) {
      ReadBmpSize(name.c_str(), &width, &height);
      rowBytes = 3 * static_cast<std::int64_t>(width) + width % 4;
    } else {
      ReadImaSize(name.c_str(), &width, &height);
      rowBytes = ImaPixelBytes * width;
    }
    if (rowBytes > *longestRow) *longestRow = rowBytes;
    if (width > *widest) *widest = width;
    if (height > *tallest) *tallest = height;
  }
  *imageCount = static_cast<std::int64_t>(names.size());
}

struct ShiftExtremes {
  std::int32_t smallestX = 0;
  std::int32_t largestX = 0;
  std::int32_t smallestY = 0;
  std::int32_t largestY = 0;
};

// Every readable pair of one shift list counts, also pairs beyond its image list.
static void WidenShiftExtremes(const char* listName, ShiftExtremes* extremes) {
  std::FILE* list = OpenListOrEnd(listName);
  ShiftListReading reading;
  while (ReadNextShiftPair(list, &reading)) {
    if (!ShiftIsValid(reading.dx, reading.dy)) {
      std::fclose(list);
      ReportFatal(MessageInvalidShift, listName);
    }
    ImageShift shift;
    DeriveImageShift(reading.dx, reading.dy, &shift);
    if (shift.wholeShiftX > extremes->largestX) extremes->largestX = shift.wholeShiftX;
    if (shift.wholeShiftX < extremes->smallestX) extremes->smallestX = shift.wholeShiftX;
    if (shift.wholeShiftY > extremes->largestY) extremes->largestY = shift.wholeShiftY;
    if (shift.wholeShiftY < extremes->smallestY) extremes->smallestY = shift.wholeShiftY;
  }
  std::fclose(list);
}

void ComputeCanvasGeometry(const char* const* arguments, CanvasGeometry* geometry) {
  std::int32_t widest = 0;
  std::int32_t tallest = 0;
  std::int64_t longestRow = 0;
  std::int64_t lightCount = 0;
  std::int64_t darkCount = 0;
  SizeListedImages(arguments[1], &widest, &tallest, &longestRow, &lightCount);
  SizeListedImages(arguments[3], &widest, &tallest, &longestRow, &darkCount);

  ShiftExtremes extremes;
  WidenShiftExtremes(arguments[2], &extremes);
  WidenShiftExtremes(arguments[4], &extremes);

  const std::int64_t width = static_cast<std::int64_t>(extremes.largestX) + widest - extremes.smallestX;
  const std::int64_t height = static_cast<std::int64_t>(extremes.largestY) + tallest - extremes.smallestY;
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (width > limit || height > limit) ReportFatal(MessageInvalidShift, arguments[2]);

  geometry->canvasWidth = static_cast<std::int32_t>(width);
  geometry->canvasHeight = static_cast<std::int32_t>(height);
  geometry->minShiftX = extremes.smallestX;
  geometry->minShiftY = extremes.smallestY;
  geometry->longestStoredRow = longestRow;
  geometry->lightImageCount = lightCount;
  geometry->darkImageCount = darkCount;
}

// One canvas: three planes of 4-byte samples, and per plane one pointer per column.
static bool CanvasBytes(const CanvasGeometry* geometry, std::int64_t* bytes) {
  std::int64_t sampleBytes = 0;
  std::int64_t pointerBytes = 0;
  return PlaneImageBytes(geometry->canvasWidth, geometry->canvasHeight, PlaneCount * sizeof(float),
                         &sampleBytes) &&
         PlaneImageBytes(geometry->canvasWidth, PlaneCount, sizeof(float*), &pointerBytes) &&
         !__builtin_add_overflow(sampleBytes, pointerBytes, bytes);
}

// The limit is four such canvases, 48 bytes per canvas pixel, although a run
// holds about 29: which runs are refused does not depend on how the passes
// lay out their memory.
void CheckCanvasMemory(const CanvasGeometry* geometry) {
  constexpr std::int64_t CanvasesHeld = 4;
  std::int64_t canvasBytes = 0;
  std::int64_t runBytes = 0;
  if (!CanvasBytes(geometry, &canvasBytes) || __builtin_mul_overflow(canvasBytes, CanvasesHeld, &runBytes)) {
    ReportOutOfMemory();
  }
  const std::int64_t physical = PhysicalMemoryBytes();
  if (physical > 0 && runBytes > physical) ReportOutOfMemory();
}
