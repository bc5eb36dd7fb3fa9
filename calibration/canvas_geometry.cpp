#include "image.h"
#include "image_lists.h"
#include "calibration.h"
#include "stored_image.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <limits>
#include <string>
#include <vector>

// The list is read whole and closed before any image is opened, so that no
// list is left open when a faulty image ends the run.
static Failure ReadImageList(const char* listName, std::vector<std::string>* names) {
  std::FILE* list = nullptr;
  const Failure failure = OpenList(listName, &list);
  if (Failed(failure)) return failure;
  std::string name;
  while (ReadNextName(list, &name)) names->push_back(name);
  std::fclose(list);
  return Failure{};
}

static bool FileOpensForReading(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// A relative name that is missing from the working folder but lies beside its
// list (a list kept in the frames' own folder): noted for the run's warning.
static void NoteNameBesideList(const char* listName, const std::string& name, ListFindings* findings) {
  const char* slash = std::strrchr(listName, '/');
  if (slash == nullptr || name.empty() || name[0] == '/') return;
  const std::string besideList = std::string(listName, slash + 1) + name;
  if (!FileOpensForReading(besideList)) return;
  findings->missingName = name;
  findings->missingList = listName;
}

// The first image sets the size the others are compared with.
static void NoteImageSize(const std::string& name, const StoredLayout& layout, ListFindings* findings) {
  if (findings->firstImage.empty()) {
    findings->firstImage = name;
    findings->firstWidth = layout.width;
    findings->firstHeight = layout.height;
  } else if (findings->otherImage.empty() &&
             (layout.width != findings->firstWidth || layout.height != findings->firstHeight)) {
    findings->otherImage = name;
    findings->otherWidth = layout.width;
    findings->otherHeight = layout.height;
  }
}

// Opens each image of one list once, widening the widest and tallest so far.
static Failure SizeListedImages(const char* listName, std::int32_t* widest, std::int32_t* tallest,
                                std::int64_t* longestRow, std::int64_t* imageCount, ListFindings* findings) {
  std::vector<std::string> names;
  const Failure listed = ReadImageList(listName, &names);
  if (Failed(listed)) return listed;
  for (const std::string& name : names) {
    StoredImage image;
    const Failure opened = OpenStoredImage(name.c_str(), &image);
    if (opened.error == FileError::NotFound) NoteNameBesideList(listName, name, findings);
    if (Failed(opened)) return opened;
    CloseStoredImage(&image);
    NoteImageSize(name, image.layout, findings);
    if (image.layout.rowBytes > *longestRow) *longestRow = image.layout.rowBytes;
    if (image.layout.width > *widest) *widest = image.layout.width;
    if (image.layout.height > *tallest) *tallest = image.layout.height;
  }
  *imageCount = static_cast<std::int64_t>(names.size());
  return Failure{};
}

// Opens each frame of an optional list of flats, flat darks or bias frames,
// which must hold at least one frame, each of the lights' size.
static Failure SizeSensorFrames(const char* listName, std::int32_t width, std::int32_t height,
                                std::int64_t* longestRow, std::int64_t* frameCount) {
  if (listName == nullptr) return Failure{};
  std::vector<std::string> names;
  const Failure listed = ReadImageList(listName, &names);
  if (Failed(listed)) return listed;
  if (names.empty()) return FailureOf(FileError::EmptyList, listName);
  for (const std::string& name : names) {
    StoredImage image;
    const Failure opened = OpenStoredImage(name.c_str(), &image);
    if (Failed(opened)) return opened;
    CloseStoredImage(&image);
    if (image.layout.width != width || image.layout.height != height) {
      return FailureOf(FileError::OtherFrameSize, name.c_str());
    }
    if (image.layout.rowBytes > *longestRow) *longestRow = image.layout.rowBytes;
  }
  *frameCount = static_cast<std::int64_t>(names.size());
  return Failure{};
}

// The master flat; one canvas for the bias frames' mean, then the flat darks';
// and the light that a chosen dark scale is measured on.
static std::int32_t CalibrationCanvases(const CalibrationSettings& settings) {
  const bool flats = settings.flatList != nullptr;
  return (flats ? 1 : 0) + (flats || settings.biasList != nullptr ? 1 : 0) + (settings.darkScaleChosen ? 1 : 0);
}

struct ShiftExtremes {
  std::int32_t smallestX = 0;
  std::int32_t largestX = 0;
  std::int32_t smallestY = 0;
  std::int32_t largestY = 0;
};

// Every readable pair of one shift list counts, also pairs beyond its image
// list; without a shift list (nullptr) every frame is at shift 0.
static Failure WidenShiftExtremes(const char* listName, ShiftExtremes* extremes, std::int64_t* pairCount,
                                  ShiftListEnd* end) {
  if (listName == nullptr) return Failure{};
  std::FILE* list = nullptr;
  const Failure opened = OpenList(listName, &list);
  if (Failed(opened)) return opened;
  ShiftListReading reading;
  while (ReadNextShiftPair(list, &reading)) {
    ++*pairCount;
    if (!ShiftIsValid(reading.dx, reading.dy)) {
      std::fclose(list);
      return FailureOf(FileError::InvalidShift, listName);
    }
    ImageShift shift;
    DeriveImageShift(reading.dx, reading.dy, &shift);
    if (shift.wholeShiftX > extremes->largestX) extremes->largestX = shift.wholeShiftX;
    if (shift.wholeShiftX < extremes->smallestX) extremes->smallestX = shift.wholeShiftX;
    if (shift.wholeShiftY > extremes->largestY) extremes->largestY = shift.wholeShiftY;
    if (shift.wholeShiftY < extremes->smallestY) extremes->smallestY = shift.wholeShiftY;
  }
  FindShiftListEnd(list, reading, end);
  std::fclose(list);
  return Failure{};
}

Failure ComputeCanvasGeometry(const CalibrationSettings& settings, CanvasGeometry* geometry, ListFindings* findings) {
  ListFindings unasked;
  if (findings == nullptr) findings = &unasked;
  std::int32_t widest = 0;
  std::int32_t tallest = 0;
  std::int64_t longestRow = 0;
  std::int64_t lightCount = 0;
  std::int64_t darkCount = 0;
  ShiftExtremes extremes;
  Failure failure =
      SizeListedImages(settings.lightList, &widest, &tallest, &longestRow, &lightCount, findings);
  findings->lightWidth = widest;
  findings->lightHeight = tallest;
  if (!Failed(failure)) {
    failure = SizeListedImages(settings.darkList, &widest, &tallest, &longestRow, &darkCount, findings);
  }
  for (const auto& [list, count] : {std::pair{settings.flatList, &geometry->flatCount},
                                    std::pair{settings.flatDarkList, &geometry->flatDarkCount},
                                    std::pair{settings.biasList, &geometry->biasCount}}) {
    if (!Failed(failure)) failure = SizeSensorFrames(list, findings->lightWidth, findings->lightHeight, &longestRow, count);
  }
  if (!Failed(failure)) {
    failure = WidenShiftExtremes(settings.lightShifts, &extremes, &findings->lightPairs, &findings->lightShiftsEnd);
  }
  if (!Failed(failure)) {
    failure = WidenShiftExtremes(settings.darkShifts, &extremes, &findings->darkPairs, &findings->darkShiftsEnd);
  }
  if (Failed(failure)) return failure;

  const std::int64_t width = static_cast<std::int64_t>(extremes.largestX) + widest - extremes.smallestX;
  const std::int64_t height = static_cast<std::int64_t>(extremes.largestY) + tallest - extremes.smallestY;
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (width > limit || height > limit) return FailureOf(FileError::InvalidShift, settings.lightShifts);

  geometry->canvasWidth = static_cast<std::int32_t>(width);
  geometry->canvasHeight = static_cast<std::int32_t>(height);
  geometry->minShiftX = extremes.smallestX;
  geometry->minShiftY = extremes.smallestY;
  geometry->longestStoredRow = longestRow;
  geometry->lightImageCount = lightCount;
  geometry->darkImageCount = darkCount;
  geometry->sensorWidth = findings->lightWidth;
  geometry->sensorHeight = findings->lightHeight;
  geometry->calibrationCanvases = CalibrationCanvases(settings);
  return Failure{};
}

// The limit is four canvases of 12 bytes per pixel and a column pointer per
// plane and column, 48 bytes per canvas pixel and 24 per column, although a
// run holds about 29 per pixel: which runs are refused does not depend on how
// the passes lay out their memory.
Failure CheckCanvasMemory(const CanvasGeometry& geometry, std::int64_t extraBytesPerPixel) {
  const std::int64_t CanvasesHeld = 4 + std::int64_t{geometry.calibrationCanvases};
  std::int64_t sampleBytes = 0;
  std::int64_t pointerBytes = 0;
  std::int64_t canvasBytes = 0;
  std::int64_t runBytes = 0;
  std::int64_t extraBytes = 0;
  std::int64_t allBytes = 0;
  const bool fits =
      CheckedImageBytes(geometry.canvasWidth, geometry.canvasHeight, PlaneCount, sizeof(float), &sampleBytes) &&
      CheckedImageBytes(geometry.canvasWidth, PlaneCount, 1, sizeof(float*), &pointerBytes) &&
      CheckedImageBytes(geometry.canvasWidth, geometry.canvasHeight, 1, extraBytesPerPixel, &extraBytes) &&
      !__builtin_add_overflow(sampleBytes, pointerBytes, &canvasBytes) &&
      !__builtin_mul_overflow(canvasBytes, CanvasesHeld, &runBytes) &&
      !__builtin_add_overflow(runBytes, extraBytes, &allBytes);
  const std::int64_t physical = PhysicalMemoryBytes();
  if (!fits || (physical > 0 && allBytes > physical)) return FailureOf(FileError::OutOfMemory, "");
  return Failure{};
}
