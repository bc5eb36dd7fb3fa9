// Outlier rejection, frame normalisation and noise weights for the stack.
// Before the light pass the frames' background levels and noise are measured
// on a few rows of each (frame_levels.h). A rejecting stack then takes the
// canvas a band of rows at a time, within the run's memory: every frame's
// rows for the band are read and calibrated once, each frame's bilinear
// shares summed into cells of its own (band_values.h), and at every pixel
// and plane the method judges the frames' values there and the kept ones are
// averaged (band_decisions.h, with the estimators of rejection_estimators.h).
#pragma once

#include "calibration.h"
#include "rejection_estimators.h"
#include "tool_options.h"

#include <cstdint>
#include <string>
#include <vector>

enum class Normalisation { None, Offset, Scale };

struct RejectionSettings {
  RejectionMethod method = RejectionMethod::None;  // --rejection
  float kappaLow = 3.0f;                           // --kappa-low (--kappa sets both)
  float kappaHigh = 3.0f;                          // --kappa-high
  float percentileLow = 0.2f;                      // --percentile-low
  float percentileHigh = 0.2f;                     // --percentile-high
  float esdOutliers = 0.3f;                        // --esd-outliers: the most outliers, a share of the frames
  float esdSignificance = 0.05f;                   // --esd-significance
  std::int32_t extremes = 1;                       // --minmax: frames left out at each end
  bool normalisationGiven = false;                 // --normalise given; otherwise offset with rejection
  Normalisation normalisation = Normalisation::None;
  bool noiseWeights = false;  // --weights noise
  std::int64_t memoryMebibytes = 0;  // --memory; 0: DefaultMemoryBudget()
};

// Below this many lights lumnight stacks by the mean unless a method is given.
constexpr std::int64_t FewestRejectionFrames = 8;
// The most frames --minmax leaves out at each end.
constexpr std::int32_t MostExtremes = 1000;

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

// Whether the run needs the frames' measured levels.
bool RejectionPassesUsed(const RejectionSettings& settings);

// The method's name as the option takes it.
const char* RejectionMethodName(RejectionMethod method);

// The fewest frames the method judges (its estimator's own minimum).
std::int64_t FewestFramesJudged(const RejectionSettings& settings);

// The method a night of lightCount frames is stacked with: none below FewestFramesJudged.
RejectionMethod EffectiveMethod(const RejectionSettings& settings, std::int64_t lightCount);

// What the estimators are told for the settings (the ESD table is the run's own).
EstimatorSettings EstimatorSettingsOf(const RejectionSettings& settings, RejectionMethod method, const EsdTable* esd);

// The room the run may take, in bytes: --memory, or a quarter of the
// machine's physical memory, at most 4096 MiB.
std::int64_t MemoryBudgetBytes(const RejectionSettings& settings);
