// What lumnight says about a night: one line per light as it is registered,
// the summary, and the same report as text and as JSON in the result folder.
#pragma once

#include "night_capture.h"
#include "night_pictures.h"
#include "night_selection.h"
#include "star_matching.h"

#include <cstdint>
#include <string>
#include <vector>

struct NightFrame {
  std::string name;  // as listed, "lights/NAME"
  Registration registration;
  bool reference = false;
  double exposureSeconds = -1.0;  // from a FITS header; -1 unknown
  double weight = 1.0;  // its weight in the stack, against the first stacked light's
  double rejectedShare = -1.0;  // the share of its accepted pixels the rejection left out; -1 without rejection
  SelectionRule selection = SelectionRule::None;  // the rule that left a registered light out of the stack
};

// How the thresholds were chosen.
struct NightThresholds {
  std::int32_t threshold = 0;
  std::int32_t veryHotLevel = 0;
  bool thresholdGiven = false;
  bool veryHotGiven = false;
  bool darks = false;
  double darkMedian = 0.0;  // the master dark's, over its three planes
  double darkSigma = 0.0;
  bool biasOnly = false;  // no darks: the bias frames' mean is the master dark
};

struct NightSummary {
  NightThresholds thresholds;
  std::vector<NightFrame> frames;
  std::int64_t darkCount = 0;
  std::int64_t flatCount = 0;
  std::int64_t flatDarkCount = 0;
  bool rotations = true;
  std::string stacking;  // how the stack was combined
  std::int32_t canvasWidth = 0;
  std::int32_t canvasHeight = 0;
  StackLevels levels;
  std::string outputFolder;
  SelectionRules selection;
  StackCapture stack;  // what the stacked lights' files say together
  std::vector<std::string> keptMasters;  // the masters' files written beside the stack
  // The masters given (--master-dark, --master-flat, --master-bias), by the
  // absolute names the run read them by; empty for one not given.
  std::string masterDark;
  std::string masterFlat;
  std::string masterBias;
};

// A number as printf's format shows it, for the report's lines and the notes.
std::string Formatted(const char* format, double value);

// The master dark's thresholds line.
std::string ThresholdsLine(const NightThresholds& thresholds);

// The line of the masters given, said after the thresholds line; "" when none was.
std::string GivenMastersLine(const NightSummary& summary);

// One light's line: registered (shift, angle, FWHM, roundness, weight) or
// why not; for a registered light that the rules left out, which rule.
std::string FrameLine(const NightFrame& frame, bool rotations, const SelectionRules& rules);

// The lights registered.
std::int64_t RegisteredCount(const std::vector<NightFrame>& frames);

// Whether the light is stacked: registered, and not left out by the rules.
bool Stacked(const NightFrame& frame);
// The total exposure of the stacked frames; -1 unless every one says it
// and the sum is a number.
double TotalExposure(const std::vector<NightFrame>& frames);

// The summary's lines: frames used, total exposure when every used frame
// says it, the stack's background noise, where the files are.
std::string SummaryText(const NightSummary& summary);

// The whole report as text (what standard output showed) and as JSON.
std::string ReportText(const NightSummary& summary);
std::string ReportJson(const NightSummary& summary);
