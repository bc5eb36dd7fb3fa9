#include "calibration.h"
#include "file_handles.h"
#include "frame_rows.h"
#include "image.h"
#include "image_lists.h"
#include "pixel_arithmetic.h"
#include "stored_image.h"

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// The list is read whole and closed before any image is opened, so that no
// list is left open when a faulty image ends the run.
static Failure ReadImageList(const char* listName, std::vector<std::string>* names) {
  std::FILE* list = nullptr;
  const Failure failure = OpenImageList(listName, &list);
  if (Failed(failure)) return failure;
  std::string name;
  while (ReadNextName(list, &name)) names->push_back(name);
  std::fclose(list);
  return Failure{};
}

static bool FileOpensForReading(const std::string& name) {
  int file = -1;
  if (OpenForReading(name.c_str(), &file) != FileError::None) return false;
  CloseFile(file);
  return true;
}

// The line of the list on which name begins, without the blanks around it;
// "" when no line begins with it.
static std::string LineBeginningWith(const char* listName, const std::string& name) {
  std::FILE* list = nullptr;
  if (Failed(OpenImageList(listName, &list))) return "";
  std::string line;
  std::string found;
  for (int character = std::getc(list); found.empty(); character = std::getc(list)) {
    if (character != EOF && character != '\n') {
      line.push_back(static_cast<char>(character));
      continue;
    }
    const std::size_t first = line.find_first_not_of(" \t\v\f\r");
    const std::size_t after = first + name.size();
    if (first != std::string::npos && line.compare(first, name.size(), name) == 0 && after < line.size() &&
        IsWhiteSpace(static_cast<unsigned char>(line[after]))) {
      found = line.substr(first, line.find_last_not_of(" \t\v\f\r") + 1 - first);
    }
    if (character == EOF) break;
    line.clear();
  }
  std::fclose(list);
  return found;
}

// A name missing from the working folder, noted for the run's warning when
// it lies beside its list (a list kept in the frames' own folder) or when
// its line, read whole, names a file (a name with blanks, which a list
// cannot hold).
static void NoteMissingName(const char* listName, const std::string& name, ListFindings* findings) {
  const std::string line = LineBeginningWith(listName, name);
  if (line.size() > name.size() && FileOpensForReading(line)) {
    findings->missingName = name;
    findings->missingList = listName;
    findings->missingLine = line;
    return;
  }
  const char* slash = std::strrchr(listName, '/');
  if (slash == nullptr || name.empty() || name[0] == '/') return;
  const std::string folder(listName, slash + 1);
  if (!FileOpensForReading(folder + name)) return;
  findings->missingName = name;
  findings->missingList = listName;
  findings->missingFolder = folder;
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

// The colour filter every frame must share: the first frame's.
struct FilterCheck {
  bool seen = false;
  ColourFilter filter;
};

static bool FilterShared(const StoredLayout& layout, FilterCheck* check) {
  if (!check->seen) {
    check->seen = true;
    check->filter = layout.filter;
  }
  return SameFilter(layout.filter, check->filter);
}

// The rows a frame's reading needs: its stored rows, and room to decode a
// tile's rows of it, and the rows around them a raw mosaic's demosaicing takes
// (FITS); false when that room cannot be counted.
static bool WidenRowRoom(const StoredImage& image, std::int64_t* longestRow, std::int64_t* decodingBytes) {
  if (image.layout.rowBytes > *longestRow) *longestRow = image.layout.rowBytes;
  const std::int64_t decoding = StoredRowsScratchBytes(image, FrameRowsPerTile(image.layout.height));
  if (decoding < 0) return false;
  if (decoding > *decodingBytes) *decodingBytes = decoding;
  return true;
}

// Opens each image of one list once, widening the widest and tallest so far.
// No list (nullptr: a dark list a master replaces) holds no image.
static Failure SizeListedImages(const char* listName, std::int32_t* widest, std::int32_t* tallest,
                                std::int64_t* longestRow, std::int64_t* decodingBytes, std::int64_t* imageCount,
                                FilterCheck* filter, ListFindings* findings) {
  if (listName == nullptr) return Failure{};
  std::vector<std::string> names;
  const Failure listed = ReadImageList(listName, &names);
  if (Failed(listed)) return listed;
  for (const std::string& name : names) {
    StoredImage image;
    const Failure opened = OpenStoredMosaic(name.c_str(), &image);
    if (opened.error == FileError::NotFound) NoteMissingName(listName, name, findings);
    if (Failed(opened)) return opened;
    CloseStoredImage(&image);
    if (!FilterShared(image.layout, filter)) return FailureOf(FileError::OtherColourFilter, name.c_str());
    NoteImageSize(name, image.layout, findings);
    if (!WidenRowRoom(image, longestRow, decodingBytes)) return FailureOf(FileError::OutOfMemory, "");
    if (image.layout.width > *widest) *widest = image.layout.width;
    if (image.layout.height > *tallest) *tallest = image.layout.height;
  }
  *imageCount = static_cast<std::int64_t>(names.size());
  return Failure{};
}

// Opens each frame of an optional list of flats, flat darks or bias frames,
// which must hold at least one frame, each of the lights' size.
static Failure SizeSensorFrames(const char* listName, std::int32_t width, std::int32_t height,
                                std::int64_t* longestRow, std::int64_t* decodingBytes, std::int64_t* frameCount,
                                FilterCheck* filter) {
  if (listName == nullptr) return Failure{};
  std::vector<std::string> names;
  const Failure listed = ReadImageList(listName, &names);
  if (Failed(listed)) return listed;
  if (names.empty()) return FailureOf(FileError::EmptyList, listName);
  for (const std::string& name : names) {
    StoredImage image;
    const Failure opened = OpenStoredMosaic(name.c_str(), &image);
    if (Failed(opened)) return opened;
    CloseStoredImage(&image);
    if (image.layout.width != width || image.layout.height != height) {
      return FailureOf(FileError::OtherFrameSize, name.c_str());
    }
    if (!FilterShared(image.layout, filter)) return FailureOf(FileError::OtherColourFilter, name.c_str());
    if (!WidenRowRoom(image, longestRow, decodingBytes)) return FailureOf(FileError::OutOfMemory, "");
  }
  *frameCount = static_cast<std::int64_t>(names.size());
  return Failure{};
}

static std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

// Opens a master kept from an earlier run, which must have the lights' size;
// a raw mosaic's filter must be the lights', any other image serves every
// night (on a mosaic, each photosite's own plane of it is read).
static Failure SizeMasterFrame(const char* name, std::int32_t width, std::int32_t height, std::int64_t* longestRow,
                               std::int64_t* decodingBytes, FilterCheck* filter) {
  if (name == nullptr) return Failure{};
  StoredImage image;
  const Failure opened = OpenStoredMosaic(name, &image);
  if (Failed(opened)) return opened;
  CloseStoredImage(&image);
  if (image.layout.width != width || image.layout.height != height) {
    const std::string sizes =
        SizeText(image.layout.width, image.layout.height) + " pixels, les images " + SizeText(width, height);
    return Failure{FileError::OtherMasterSize, name, sizes};
  }
  if (image.layout.filter.mosaic && !FilterShared(image.layout, filter)) {
    return FailureOf(FileError::OtherColourFilter, name);
  }
  if (!WidenRowRoom(image, longestRow, decodingBytes)) return FailureOf(FileError::OutOfMemory, "");
  return Failure{};
}

// The master flat; one canvas for the bias frames' mean, then the flat darks';
// and the light that a chosen dark scale is measured on.
static std::int32_t CalibrationCanvases(const CalibrationSettings& settings) {
  const bool flats = UsesFlat(settings);
  return (flats ? 1 : 0) + (flats || UsesBias(settings) ? 1 : 0) + (settings.darkScaleChosen ? 1 : 0);
}

Failure ListRunInputs(const CalibrationSettings& settings, std::vector<std::string>* inputs) {
  const char* const lists[] = {settings.lightList, settings.lightShifts, settings.darkList,  settings.darkShifts,
                               settings.flatList,  settings.flatDarkList, settings.biasList};
  for (const char* list : lists) {
    if (list != nullptr) inputs->push_back(list);
  }
  Failure failure;
  for (const char* list : {settings.lightList, settings.darkList, settings.flatList, settings.flatDarkList,
                           settings.biasList}) {
    if (!Failed(failure) && list != nullptr) failure = ReadImageList(list, inputs);
  }
  for (const char* master : {settings.masterDark, settings.masterFlat, settings.masterBias}) {
    if (master != nullptr) inputs->push_back(master);
  }
  return failure;
}

struct ShiftExtremes {
  std::int32_t smallestX = 0;
  std::int32_t largestX = 0;
  std::int32_t smallestY = 0;
  std::int32_t largestY = 0;
};

static bool SameShift(const ImageShift& a, const ImageShift& b) {
  return a.wholeShiftX == b.wholeShiftX && a.wholeShiftY == b.wholeShiftY && a.fractionX == b.fractionX &&
         a.fractionY == b.fractionY;
}

// A turned frame of width x height counts by its corners: the whole
// positions they land on, as whole shifts of an unturned frame would place them.
static bool WidenByTurnedFrame(float dx, float dy, float angle, std::int32_t width, std::int32_t height,
                               ShiftExtremes* extremes) {
  const FrameTurn turn = FrameTurnOf(dx, dy, angle, width, height);
  const double lastX = std::max(width - 1, 0);
  const double lastY = std::max(height - 1, 0);
  double lowX = INFINITY, highX = -INFINITY, lowY = INFINITY, highY = -INFINITY;
  for (const double x : {0.0, lastX}) {
    for (const double y : {0.0, lastY}) {
      double turnedX = 0, turnedY = 0;
      TurnedPosition(turn, x, y, &turnedX, &turnedY);
      lowX = std::min(lowX, turnedX);
      highX = std::max(highX, turnedX);
      lowY = std::min(lowY, turnedY);
      highY = std::max(highY, turnedY);
    }
  }
  const double limit = 2147483647.0 - 2.0 * std::max(lastX, lastY);
  if (!(std::abs(lowX) < limit && std::abs(highX) < limit && std::abs(lowY) < limit && std::abs(highY) < limit)) {
    return false;
  }
  extremes->smallestX = std::min(extremes->smallestX, static_cast<std::int32_t>(std::floor(lowX)));
  extremes->largestX = std::max(extremes->largestX, static_cast<std::int32_t>(std::floor(highX) - lastX));
  extremes->smallestY = std::min(extremes->smallestY, static_cast<std::int32_t>(std::floor(lowY)));
  extremes->largestY = std::max(extremes->largestY, static_cast<std::int32_t>(std::floor(highY) - lastY));
  return true;
}

// Every readable pair of one shift list counts, also pairs beyond its image
// list; without a shift list (nullptr) every frame is at shift 0. A rotation
// list (rotations) holds "dx dy angle" entries, of frames of width x height;
// a line of two numbers in it is refused; a half-turned frame widens the
// canvas as at its shift alone, and the first imageCount frames' other turns
// are counted in *turnedCount. *allSame stays true while the entries the
// first imageCount frames take are one shift without a turn.
static Failure WidenShiftExtremes(const char* listName, bool rotations, std::int32_t width, std::int32_t height,
                                  std::int64_t imageCount, ShiftExtremes* extremes, std::int64_t* pairCount,
                                  ShiftListEnd* end, bool* allTriples, bool* allSame, std::int64_t* turnedCount) {
  if (listName == nullptr) return Failure{};
  std::FILE* list = nullptr;
  const Failure opened = OpenList(listName, &list);
  if (Failed(opened)) return opened;
  ShiftListShape shape;
  FindShiftListShape(list, &shape);
  if (allTriples != nullptr) *allTriples = shape.allTriples;
  std::rewind(list);
  if (rotations && shape.firstPairLine != 0) {
    std::fclose(list);
    const std::string where = std::string(listName) + ", ligne " + std::to_string(shape.firstPairLine);
    return FailureOf(FileError::PairsUnderRotation, where.c_str());
  }
  ShiftListReading reading;
  reading.rotations = rotations;
  ImageShift first;
  while (ReadNextShiftPair(list, &reading)) {
    ++*pairCount;
    const bool turned = reading.angle != 0.0f && !IsHalfTurn(reading.angle);
    if (!ShiftIsValid(reading.dx, reading.dy) || !AngleIsValid(reading.angle) ||
        (turned && !WidenByTurnedFrame(reading.dx, reading.dy, reading.angle, width, height, extremes))) {
      std::fclose(list);
      return FailureOf(FileError::InvalidShift, listName);
    }
    if (reading.angle != 0.0f && *pairCount <= imageCount) *allSame = false;
    if (turned) {
      if (*pairCount <= imageCount) ++*turnedCount;
      continue;
    }
    ImageShift shift;
    DeriveImageShift(reading.dx, reading.dy, &shift);
    if (*pairCount == 1) first = shift;
    if (*pairCount <= imageCount && !SameShift(shift, first)) *allSame = false;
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
  std::int64_t decodingBytes = 0;
  std::int64_t lightCount = 0;
  std::int64_t darkCount = 0;
  ShiftExtremes extremes;
  FilterCheck filter;
  Failure failure =
      SizeListedImages(settings.lightList, &widest, &tallest, &longestRow, &decodingBytes, &lightCount, &filter,
                       findings);
  // The widest and tallest light: the sensor's pixels.
  const std::int32_t sensorWidth = widest;
  const std::int32_t sensorHeight = tallest;
  if (!Failed(failure)) {
    failure =
        SizeListedImages(settings.darkList, &widest, &tallest, &longestRow, &decodingBytes, &darkCount, &filter,
                         findings);
  }
  for (const auto& [list, count] : {std::pair{settings.flatList, &geometry->flatCount},
                                    std::pair{settings.flatDarkList, &geometry->flatDarkCount},
                                    std::pair{settings.biasList, &geometry->biasCount}}) {
    if (!Failed(failure)) {
      failure = SizeSensorFrames(list, sensorWidth, sensorHeight, &longestRow, &decodingBytes, count, &filter);
    }
  }
  for (const char* master : {settings.masterDark, settings.masterFlat, settings.masterBias}) {
    if (!Failed(failure)) {
      failure = SizeMasterFrame(master, sensorWidth, sensorHeight, &longestRow, &decodingBytes, &filter);
    }
  }
  if (settings.masterFlat != nullptr) geometry->flatCount = 1;
  if (settings.masterBias != nullptr) geometry->biasCount = 1;
  if (!Failed(failure)) {
    failure = WidenShiftExtremes(settings.lightShifts, settings.lightRotations, sensorWidth, sensorHeight, lightCount,
                                 &extremes, &findings->lightPairs, &findings->lightShiftsEnd,
                                 &findings->lightShiftsAllTriples, &findings->lightShiftsAllSame,
                                 &geometry->turnedLightCount);
  }
  if (!Failed(failure)) {
    bool darkShiftsAllSame = true;
    std::int64_t turnedDarks = 0;
    failure = WidenShiftExtremes(settings.darkShifts, false, 0, 0, darkCount, &extremes, &findings->darkPairs,
                                 &findings->darkShiftsEnd, nullptr, &darkShiftsAllSame, &turnedDarks);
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
  geometry->tallestFrame = tallest;
  geometry->tileDecodingBytes = decodingBytes;
  geometry->lightImageCount = lightCount;
  geometry->darkImageCount = darkCount;
  geometry->sensorWidth = sensorWidth;
  geometry->sensorHeight = sensorHeight;
  geometry->calibrationCanvases = CalibrationCanvases(settings);
  geometry->filter = filter.filter;
  return Failure{};
}
