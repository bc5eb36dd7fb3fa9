// lumnight: a whole night in one command. The night folder's subfolders
// (lights/, darks/, flats/, flat-darks/ or bias/) are listed into the result
// folder as the other tools' lists; calibration's master dark gives the
// thresholds, the aligner library registers every light against the
// reference, and the stacker's steps stack the kept lights at their measured
// shifts. The stack is written as FITS, IMA and a 16-bit TIFF, with a
// stretched PNG preview, the shift and kept lists, and a report in text and
// JSON.
#pragma once

#include "night_selection.h"
#include "stacker.h"

#include <cstdint>
#include <string>

// lumnight DOSSIER [--out DOSSIER_RESULTAT] [options]
struct NightArguments {
  std::string folder;  // the night folder, as given
  std::string output;  // --out, or DOSSIER/resultat
  std::int32_t threshold = 0;     // --seuil: ValeurSeuil; 0 chooses it from the master dark
  std::int32_t veryHotLevel = 0;  // --very-hot: ValeurVeryHotPixel; 0 chooses it
  bool rotations = true;          // --no-rotation: translations only
  const char* referenceName = nullptr;  // --reference: a light's file name; nullptr for the first usable
  // The stacking options passed through to the stacker (--flat-min,
  // --dark-scale, and the stacker's own); the lists are filled in by the run.
  StackerArguments stacking;
  bool rejectionGiven = false;  // --rejection given; otherwise sigma from 8 frames up
  SelectionRules selection;     // --keep-best, --max-fwhm, --min-roundness
};

// The exit statuses.
constexpr int NightStacked = 0;
constexpr int NightRefusedCommandLine = 1;
constexpr int NightNotStacked = 2;  // no light registered, or a file that stops the run

// "--help", "-h" and "--version" alone: prints the answer and returns true
// with the exit status.
bool AnswerNightHelp(int argumentCount, const char* const* arguments, int* exitStatus);

// True when the command line is accepted; otherwise prints the problem and
// the usage in one line on standard error and returns false.
bool ParseNightArguments(int argumentCount, const char* const* arguments, NightArguments* parsed);

// The whole run; returns one of the exit statuses above.
int RunNight(int argumentCount, const char* const* arguments);
