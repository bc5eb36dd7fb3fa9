// Turning listed files into calibrated samples, shared by the stacker and
// the aligner: the image and shift lists and their checks, the frames'
// sizing and placement on one canvas, the master dark with its defect mask
// and the refusal of the pixels it shows defective. A tool describes its
// lists and thresholds in CalibrationSettings; the steps are
// ComputeCanvasGeometry, the allocation of a CalibrationWorkspace,
// BuildDarkMask and SeparateRefusedPixels, then each frame's samples taken
// through the refused pixels and the master dark.
#pragma once

#include "file_errors.h"
#include "stored_layout.h"
#include "tool_options.h"

#include <cstdint>
#include <string>
#include <vector>

// The DarkMask's level over a very hot pixel's neighbourhood, and its lowest level.
constexpr float DefectMarker = 32756.0f;
constexpr float MaskFloor = -32756.0f;

struct ReplacingFile;

// Where a run keeps the masters it builds from frames (lumnight's result
// folder): each file given receives its master as built on the sensor's
// pixels, a float FITS cube (AppendFitsFloatCube), which --master-dark,
// --master-flat and --master-bias read back into the same calibration: the
// darks' mean (before the bias, the scale and any threshold), the flats' mean
// less their darks' mean (before its normalisation), the bias frames' mean.
struct KeptMasters {
  ReplacingFile* dark = nullptr;
  ReplacingFile* flat = nullptr;
  ReplacingFile* bias = nullptr;
  const char* program = "";  // the CREATOR card
};

// The lists and thresholds a run calibrates with. A shift list left nullptr
// places every frame of its image list at shift 0. The lists of flats,
// flat darks and bias frames are optional (nullptr: none); their frames lie
// at shift 0, on the sensor's pixels, and have the lights' size.
struct CalibrationSettings {
  const char* lightList = nullptr;
  const char* lightShifts = nullptr;
  const char* darkList = nullptr;
  const char* darkShifts = nullptr;
  std::int32_t threshold = 0;     // ValeurSeuil
  std::int32_t veryHotLevel = 0;  // ValeurVeryHotPixel
  const char* flatList = nullptr;      // --flats
  const char* flatDarkList = nullptr;  // --flat-darks: their mean is taken off every flat
  const char* biasList = nullptr;      // --bias, with --dark-scale
  bool darkScaled = false;             // --dark-scale given
  bool darkScaleChosen = false;        // --dark-scale auto: the scale leaving the least noise
  float darkScale = 1.0f;              // master dark = bias + darkScale x (mean dark - bias)
  float flatFloor = 0.2f;              // --flat-min: lower normalised flat responses are refused
  bool lightRotations = false;         // --rotation: the light shift list holds "dx dy angle" per frame
  // The sensor's offset as the files state it, for a run with no frame that
  // measures it: lightOffset is the master dark's level when no dark is
  // listed, flatOffset is taken off the flats' mean when no flat dark is
  // listed; 0 for none.
  float lightOffset = 0.0f;
  float flatOffset = 0.0f;
  // --master-dark, --master-flat, --master-bias: a master kept from an
  // earlier run, one image of the lights' size read at the sensor's place
  // instead of the frames of its kind (TakeMastersOverLists).
  const char* masterDark = nullptr;
  const char* masterFlat = nullptr;
  const char* masterBias = nullptr;
  KeptMasters kept;  // the masters built here that the run keeps (none by default)
  // How the tool's user gives the flats their darks, as the warning of flats
  // taken as they are names it: an option, or where a tool finds them itself.
  const char* flatDarksSource = "--flat-darks";
};

// Whether the run has a master flat (from flats or --master-flat), and bias
// frames' mean to scale the dark with (from bias frames or --master-bias).
inline bool UsesFlat(const CalibrationSettings& settings) {
  return settings.flatList != nullptr || settings.masterFlat != nullptr;
}
inline bool UsesBias(const CalibrationSettings& settings) {
  return settings.biasList != nullptr || settings.masterBias != nullptr;
}

// A master given wins over the frames of its kind: their lists (the dark
// list with its shifts; the flats with their darks; the bias frames) are no
// longer read. Returns the notes that say so, one for each list that named frames.
std::vector<std::string> TakeMastersOverLists(CalibrationSettings* settings);

// The note of a master that replaces count frames of a list or a folder:
// "--master-dark F : les images de WHERE ne sont pas lues (N), le maître les remplace".
std::string MasterReplacesNote(const char* option, const char* master, std::int64_t count, const std::string& where);

// The options every calibrating tool takes, each with a value.
extern const char* const CalibrationOptionHelp;
const std::vector<std::string>& CalibrationOptionNames();
// The switches (options without a value) every calibrating tool takes: --rotation.
const std::vector<std::string>& CalibrationSwitchNames();

// Takes one option into settings; false, with the problem for the tool's
// line on standard error, when its value cannot be used.
bool TakeCalibrationOption(const GivenOption& option, CalibrationSettings* settings, std::string* problem);

// What is wrong with the options taken together ("" when nothing is): a
// bias without a dark scale, a dark scale without a bias, flat darks
// without flats.
std::string CalibrationOptionsProblem(const CalibrationSettings& settings);

// The option lists that do not open, each in a line "LIST: fichier
// introuvable", as the positional lists are reported; true when every one opens.
bool OptionListsCanBeRead(const CalibrationSettings& settings);

// One entry of a shift list: the pair as read, its floors and the remainders.
struct ImageShift {
  float dx = 0.0f;
  float dy = 0.0f;
  float angle = 0.0f;  // degrees, from a rotation list; 0 for a shift list
  std::int32_t wholeShiftX = 0;
  std::int32_t wholeShiftY = 0;
  float fractionX = 0.0f;
  float fractionY = 0.0f;
};

// A half turn (a meridian flip) carries pixel (x, y) of a width x height
// frame to (width - 1 - x, height - 1 - y) about the frame's centre: the
// frame is placed by its shift alone, read with its rows and columns in
// reverse, so that its samples take the unturned frames' sweeps.
inline bool IsHalfTurn(float angle) { return angle == 180.0f || angle == -180.0f; }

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
  std::int32_t tallestFrame = 0;       // the most rows of any listed frame: a tile reads no more of them
  std::int64_t tileDecodingBytes = 0;  // the most that decoding a tile's rows of a listed FITS frame takes
  std::int64_t lightImageCount = 0;
  std::int64_t darkImageCount = 0;
  // Lights of a rotation list turned by an angle other than 0 or a half turn.
  std::int64_t turnedLightCount = 0;
  // The widest and tallest light: the sensor's pixels, at the unshifted
  // position (column -minShiftX, row -minShiftY), where flats, flat darks and
  // bias frames lie and where every light meets the master dark and flat.
  std::int32_t sensorWidth = 0;
  std::int32_t sensorHeight = 0;
  std::int64_t flatCount = 0;
  std::int64_t flatDarkCount = 0;
  std::int64_t biasCount = 0;
  // Canvases of 12 bytes per pixel that calibration holds beside the master
  // dark: the master flat and a canvas for the flat darks' or bias frames'
  // mean, and the light frame that a chosen dark scale is measured on.
  std::int32_t calibrationCanvases = 0;
  // Every listed frame's colour filter: a mosaic when they are raw Bayer
  // frames, calibrated photosite by photosite (a run takes no mix of them and
  // other frames). The sensor's cell (x, y), from its first column and row,
  // lies under FilterPlane(filter, x, y).
  ColourFilter filter;
};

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
  // Every light takes the same shift in lock step (an undithered night).
  bool lightShiftsAllSame = true;
  std::int64_t darkPairs = 0;
  ShiftListEnd lightShiftsEnd;
  ShiftListEnd darkShiftsEnd;
  bool lightShiftsAllTriples = false;  // every line of the light shift list holds three numbers
  // The first listed image, lights then darks, and the first of another size.
  std::string firstImage;
  std::int32_t firstWidth = 0;
  std::int32_t firstHeight = 0;
  std::string otherImage;
  std::int32_t otherWidth = 0;
  std::int32_t otherHeight = 0;
  // A listed name not found from the working folder and the list naming it,
  // when it exists beside that list (missingFolder, the list's folder) or
  // when its whole line, read with its blanks, names a file (missingLine).
  std::string missingName;
  std::string missingList;
  std::string missingFolder;
  std::string missingLine;
};

// A threshold argument: optional leading white space, optional sign, the
// digits that follow; no digit gives 0. Saturates at the 32-bit limits.
std::int32_t ThresholdFromArgument(const char* text);

// Reads the four lists, opens every listed image once (probe, header,
// length) and every shift, and sizes the canvas, before anything is
// allocated or written. What findings asks for is noted on the way, also
// before a failure.
Failure ComputeCanvasGeometry(const CalibrationSettings& settings, CanvasGeometry* geometry,
                              ListFindings* findings = nullptr);

// Every file a run reads: the lists given, then the frames the image lists
// name (lights, darks, flats, flat darks, bias frames), in list order, then
// the masters given.
Failure ListRunInputs(const CalibrationSettings& settings, std::vector<std::string>* inputs);
