// Outlier rejection, frame normalisation and noise weights for the stack, with
// memory flat in the number of frames. Before the light pass the frames'
// background levels and noise are measured on a few rows of each; a first
// sweep over every frame gathers, per canvas cell, what a robust estimate of
// the stack and its spread need; a second one compares each light sample with
// that estimate read at the sample's own position through its four bilinear
// weights, leaves out the samples far from it and averages the others.
#pragma once

#include "calibration.h"
#include "tool_options.h"

#include <cstdint>
#include <string>
#include <vector>

enum class RejectionMethod { None, Sigma, Winsorized, MinMax };
enum class Normalisation { None, Offset, Scale };

struct RejectionSettings {
  RejectionMethod method = RejectionMethod::None;  // --rejection
  float kappa = 3.0f;                              // --kappa: spreads a sample may lie from the estimate
  std::int32_t extremes = 1;                       // --minmax: frames left out at each end
  bool normalisationGiven = false;                 // --normalise given; otherwise offset with rejection
  Normalisation normalisation = Normalisation::None;
  bool noiseWeights = false;  // --weights noise
};

// Below this many frames no spread can be estimated, and rejection is skipped.
constexpr std::int64_t FewestRejectionFrames = 8;
// The most frames --minmax leaves out at each end: the canvases it holds grow with it.
constexpr std::int32_t MostExtremes = 8;

extern const char* const RejectionOptionHelp;
const std::vector<std::string>& RejectionOptionNames();

// Takes one of the rejection options into settings (an option of another
// family is left alone); false, with the problem, when its value cannot be used.
bool TakeRejectionOption(const GivenOption& option, RejectionSettings* settings, std::string* problem);

// What is wrong with --minmax for a night of lightCount frames ("" when
// nothing is): it may not leave out every frame.
std::string RejectionOptionsProblem(const RejectionSettings& settings, std::int64_t lightCount);

// The normalisation a run applies: as given, or offset when rejection is on.
Normalisation EffectiveNormalisation(const RejectionSettings& settings);

// Whether the run needs the frames' measured levels, and the passes of this file.
bool RejectionPassesUsed(const RejectionSettings& settings);

// Bytes per canvas pixel the rejection's canvases add on the night (for
// sigma and winsorized, also 8 bytes a canvas row, counted as a share of its
// pixels rounded up): with turned frames, also a turned frame's own cells
// (its shares, acceptance and squared luminances, 20 bytes).
std::int64_t RejectionBytesPerPixel(const RejectionSettings& settings, const CanvasGeometry& geometry);

// The method's name as the option takes it.
const char* RejectionMethodName(RejectionMethod method);

// The method a night of lightCount frames is stacked with: none below FewestRejectionFrames.
RejectionMethod EffectiveMethod(const RejectionSettings& settings, std::int64_t lightCount);
