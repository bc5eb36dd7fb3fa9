// What the night's files say of their capture (CaptureInfo, read once from
// every frame): the warnings when the darks do not match the lights or the
// lights do not match each other, the dark scale that the exposures give,
// the sensor's offset that the files state, and what the stacked lights say
// together, for the stack's cards and the report.
#pragma once

#include "capture_info.h"
#include "night_folder.h"

#include <cstdint>
#include <string>
#include <vector>

// Each frame's capture, in the order of the folder's lists.
struct NightCaptures {
  std::vector<CaptureInfo> lights;
  std::vector<CaptureInfo> darks;
  std::vector<CaptureInfo> flats;
  std::vector<CaptureInfo> bias;
};

// A frame that cannot be opened keeps an unknown capture: the run refuses
// it later with its own message.
void ReadNightCaptures(const NightFrames& frames, NightCaptures* captures);

// Darks whose exposure differs from the lights' by more than this share, or
// whose sensor temperature differs by more than this many degrees, do not
// hold the lights' dark current.
constexpr double ExposureTolerance = 0.01;
constexpr double TemperatureTolerance = 2.0;

// The "attention : " texts: the darks' exposure (unless scaledByExposure,
// when the dark scale takes it into account) and temperature against the
// lights', and lights that mix filters, binnings or gains. Each names the
// first light that says the fact and the first frame that differs from it.
std::vector<std::string> CaptureWarnings(const NightFrames& frames, const NightCaptures& captures,
                                         bool scaledByExposure);

// The lights' mean exposure over the darks', when every light and every
// dark says its exposure and the two differ by more than ExposureTolerance;
// 0 otherwise. lightSeconds and darkSeconds receive the two means.
double ExposureDarkScale(const NightCaptures& captures, double* lightSeconds, double* darkSeconds);

// The offset every frame of the list states alike (PEDESTAL or OFFSET); 0
// when some frame states none, or another.
double StatedOffset(const std::vector<CaptureInfo>& frames);

// What the stacked lights say together.
struct StackCapture {
  std::int64_t combined = 0;      // the stacked lights: NCOMBINE
  double exposureSeconds = -1.0;  // their total (TotalExposure); -1 unless every one says its own
  std::string dateObs;            // the earliest DATE-OBS, as written; empty unless every one says it
  std::string dateEnd;            // the latest DATE-OBS plus that light's exposure, written like its DATE-OBS
  std::string object;             // OBJECT, FILTER, INSTRUME, TELESCOP: where every one says the same
  std::string filter;
  std::string instrument;
  std::string telescope;
  std::vector<std::string> history;  // how the stack was made, one line each, for HISTORY cards
};

// All but the total exposure and the history, which the run fills in.
StackCapture CaptureOfStack(const std::vector<const CaptureInfo*>& stacked);

// DATE-OBS "YYYY-MM-DDThh:mm:ss" with an optional fraction of up to 6
// digits, plus seconds, written with as many fraction digits; empty when
// the date is of another form or the sum leaves the years 0 to 9999.
std::string DateAfter(const std::string& dateObs, double seconds);

// The stack's cards after DATE: EXPTIME, NCOMBINE, DATE-OBS, DATE-END,
// OBJECT, FILTER, INSTRUME, TELESCOP where known, then the HISTORY lines.
std::vector<std::string> StackCards(const StackCapture& stack);

// Text with the French letters of the messages folded to ASCII (é to e),
// any other byte beyond ASCII to '?': for the HISTORY cards.
std::string AsciiText(const std::string& text);
