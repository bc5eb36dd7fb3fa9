// The stacker's records, constants and steps. A run (RunStacker) is: the
// command line parsed once into StackerArguments, CheckStackerOutputsApart,
// ComputeCanvasGeometry,
// CheckCanvasMemory, the allocation of a workspace (the dark mask, the
// stack, the weights), BuildDarkMask, StackImages, and the writing of the
// stack. Each step returns its failure, which the run prints and ends on.
#pragma once

#include "file_errors.h"

#include <cstdint>
#include <string>
#include <vector>

// The DarkMask's level over a very hot pixel's neighbourhood, and its lowest level.
constexpr float DefectMarker = 32756.0f;
constexpr float MaskFloor = -32756.0f;

// The command line: lumsum ListeImage.txt OffSetImage.txt ListeDark.txt
// OffSetDark.txt ValeurSeuil ValeurVeryHotPixel [-d] ImageFinal.ima. A shift
// list left nullptr places every frame of its image list at shift 0.
struct StackerArguments {
  const char* lightList = nullptr;
  const char* lightShifts = nullptr;
  const char* darkList = nullptr;
  const char* darkShifts = nullptr;
  std::int32_t threshold = 0;
  std::int32_t veryHotLevel = 0;
  bool diagnostics = false;  // "-d": also "mask.ima" and "nbmoy.ima"
  const char* output = nullptr;
};

// One entry of a shift list: the pair as read, its floors and the remainders.
struct ImageShift {
  float dx = 0.0f;
  float dy = 0.0f;
  std::int32_t wholeShiftX = 0;
  std::int32_t wholeShiftY = 0;
  float fractionX = 0.0f;
  float fractionY = 0.0f;
};

// The one canvas on which every light and dark image of the run is placed:
// image pixel (i, j) lands on column i + wholeShiftX - minShiftX, row j + wholeShiftY - minShiftY.
// The two counts are the numbers of names in the light and dark image lists;
// the longest stored row of any listed image sizes the rows the passes read.
struct CanvasGeometry {
  std::int32_t canvasWidth = 0;
  std::int32_t canvasHeight = 0;
  std::int32_t minShiftX = 0;
  std::int32_t minShiftY = 0;
  std::int64_t longestStoredRow = 0;
  std::int64_t tileDecodingBytes = 0;  // the most that decoding a tile's rows of a listed FITS frame takes
  std::int64_t lightImageCount = 0;
  std::int64_t darkImageCount = 0;
};

// The text of "lumsum --help".
extern const char* const StackerHelp;

// Where a shift list's readable part ended, when text other than white space
// follows it: the line (from 1) of the first byte not read as a number, that
// line and the text from that byte, each cut for display.
struct ShiftListEnd {
  bool early = false;
  std::int64_t line = 0;
  std::string lineText;
  std::string stopText;
  bool byteOrderMark = false;  // the file begins with the UTF-8 byte-order mark
  bool decimalComma = false;   // a comma between digits stopped it
};

// What the lists showed that a run completes with although it is seldom
// meant; the run's warnings say it.
struct ListFindings {
  std::int64_t lightPairs = 0;  // pairs read from each shift list
  std::int64_t darkPairs = 0;
  ShiftListEnd lightShiftsEnd;
  ShiftListEnd darkShiftsEnd;
  // The first listed image, lights then darks, and the first of another size.
  std::string firstImage;
  std::int32_t firstWidth = 0;
  std::int32_t firstHeight = 0;
  std::string otherImage;
  std::int32_t otherWidth = 0;
  std::int32_t otherHeight = 0;
  // The widest and tallest light: where the lights' pixels meet the dark mask.
  std::int32_t lightWidth = 0;
  std::int32_t lightHeight = 0;
  // A listed name not found from the working folder, and the list naming it,
  // when it exists beside that list.
  std::string missingName;
  std::string missingList;
};

// The whole run; returns the tool's exit status: 1 for a completed run and
// for a refused command line, -1 after a failure's message; 0 after the
// help text or the version.
int RunStacker(int argumentCount, const char* const* arguments);

// True when the command line is accepted; otherwise prints the
// "fichier introuvable" lines and the usage text and returns false.
bool ParseStackerArguments(int argumentCount, const char* const* arguments, StackerArguments* parsed);

// A threshold argument: optional leading white space, optional sign, the
// digits that follow; no digit gives 0. Saturates at the 32-bit limits.
std::int32_t ThresholdFromArgument(const char* text);

// Reads the four lists, opens every listed image once (probe, header,
// length) and every shift, and sizes the canvas, before anything is
// allocated or written. What findings asks for is noted on the way, also
// before a failure.
Failure ComputeCanvasGeometry(const StackerArguments& arguments, CanvasGeometry* geometry,
                              ListFindings* findings = nullptr);

// Every file a run reads: the lists given, then the frames the two image
// lists name, in list order.
Failure ListRunInputs(const StackerArguments& arguments, std::vector<std::string>* inputs);

// The output, and with "-d" "mask.ima" and "nbmoy.ima", refused before
// anything is read or written when one of them is an input of the run or
// another of them (OutputIsInput, OutputTwice).
Failure CheckStackerOutputsApart(const StackerArguments& arguments);

// OutOfMemory when what a run holds at once (the canvases, and each sweeping
// thread's rows, as AllocateStackerWorkspace allocates them) does not fit
// 64-bit arithmetic or the machine's physical memory.
Failure CheckCanvasMemory(const CanvasGeometry& geometry);

struct StackerWorkspace;

// Averages the darks on the canvas, marks the 7 x 3 neighbourhood of every very
// hot pixel with DefectMarker, and leaves every cell of the workspace's dark
// mask set. With the diagnostic switch, writes it to the temporary file of
// "mask.ima" among the workspace's outputs.
Failure BuildDarkMask(const StackerArguments& arguments, const CanvasGeometry& geometry,
                      StackerWorkspace* workspace);

// Adds every accepted, dark-subtracted light pixel onto the workspace's stack
// with bilinear weights and leaves the weighted mean there. The dark mask is
// used up (its refused pixels become NaN). With the diagnostic switch, writes
// the weights to the temporary file of "nbmoy.ima" among the workspace's outputs.
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, StackerWorkspace* workspace);
