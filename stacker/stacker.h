// The stacker's records and steps. A run (RunStacker) is: the command line
// parsed once into StackerArguments, calibration's ComputeCanvasGeometry and
// CheckCanvasMemory, the allocation of a workspace (calibration's dark mask,
// the stack, the weights), calibration's BuildDarkMask, StackImages, and the
// writing of the stack. Each step returns its failure, which the run prints and ends on.
#pragma once

#include "calibration.h"
#include "file_errors.h"
#include "rejection.h"

#include <cstdint>
#include <string>
#include <vector>

// The command line: lumsum ListeImage.txt OffSetImage.txt ListeDark.txt
// OffSetDark.txt ValeurSeuil ValeurVeryHotPixel [-d] ImageFinal.ima.
struct StackerArguments {
  CalibrationSettings calibration;
  RejectionSettings rejection;
  bool diagnostics = false;  // "-d": also "mask.ima" and "nbmoy.ima" (and "rejet.ima" with rejection)
  const char* output = nullptr;
};

// The text of "lumsum --help".
const char* StackerHelp();

// The options lumsum takes before its positional arguments.
const std::vector<std::string>& StackerOptionNames();

// The whole run; returns the tool's exit status: 1 for a completed run and
// for a refused command line, -1 after a failure's message; 0 after the
// help text or the version.
int RunStacker(int argumentCount, const char* const* arguments);

// True when the command line is accepted; otherwise prints the
// "fichier introuvable" lines and the usage text and returns false.
bool ParseStackerArguments(int argumentCount, const char* const* arguments, StackerArguments* parsed);

struct StackerWorkspace;

// Adds every accepted, dark-subtracted light pixel onto the workspace's stack
// with bilinear weights and leaves the weighted mean there. The dark mask is
// used up (its refused pixels become NaN). With the diagnostic switch, writes
// the weights as "nbmoy.ima".
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, StackerWorkspace* workspace);
