// The stacker's records and steps. A run (RunStacker) is: the command line
// parsed once into StackerArguments, CheckStackerOutputsApart, calibration's
// sequence (ComputeCanvasGeometry; CheckStackerMemory, the outputs begun and
// the allocation of a workspace with calibration's masters, the stack and the
// weights; MakeMastersReady), StackImages, and the outputs all taking their
// names together. Each step returns its failure, which the run
// prints and ends on.
#pragma once

#include "calibration.h"
#include "calibration_sequence.h"
#include "file_errors.h"
#include "image.h"
#include "light_calibration.h"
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

// Takes one of StackerOptionNames() or CalibrationSwitchNames() into parsed;
// false, with the problem for the tool's line on standard error, when its
// value cannot be used. Tools that stack (lumnight) pass their stacking
// options through it.
bool TakeStackerOption(const GivenOption& option, StackerArguments* parsed, std::string* problem);

// The whole run; returns the tool's exit status: 1 for a completed run and
// for a refused command line, -1 after a failure's message; 0 after the
// help text or the version.
int RunStacker(int argumentCount, const char* const* arguments);

// True when the command line is accepted; otherwise prints the
// "fichier introuvable" lines and the usage text and returns false.
bool ParseStackerArguments(int argumentCount, const char* const* arguments, StackerArguments* parsed);

// The output, and with "-d" "mask.ima", "flat.ima" (with flats) and
// "nbmoy.ima", refused before anything is read or written when one of them
// is an input of the run or another of them (OutputIsInput, OutputTwice).
Failure CheckStackerOutputsApart(const StackerArguments& arguments);

// Adds to held what a stack pass holds at once, besides a few kilobytes of
// records: the stack (12 bytes per canvas pixel) and the weights (4),
// extraBytesPerPixel more per pixel and extraBytes more in all (a rejecting
// run's), and calibration's workspace (CountCalibrationWorkspace: the dark
// mask, the pixel flags, the masters' canvases and each sweeping thread's
// rows). With earlier masters (nullptr: none), which a stack beside them
// holds all through, their workspace counted on their canvas too, and of
// the pass's own calibration only the sweeps' rows when it takes them over.
void CountStackPass(const CanvasGeometry& geometry, const BuiltMasters* earlier, std::int64_t extraBytesPerPixel,
                    std::int64_t extraBytes, ByteTally* held);

// OutOfMemory when what a run holds at once (CountStackPass, as
// AllocateStackerWorkspace or AllocateStackerWorkspaceFor allocates it
// beside the earlier masters) does not fit 64-bit arithmetic or the
// machine's physical memory.
Failure CheckCanvasMemory(const CanvasGeometry& geometry, std::int64_t extraBytesPerPixel = 0,
                          std::int64_t extraBytes = 0, const BuiltMasters* earlier = nullptr);

// CheckCanvasMemory for a stack with the run's rejection: its canvases, its
// bands' values and its threads' rooms; BudgetTooSmall, with the frames and
// the MiB needed, when not one cell of every frame fits the run's budget.
// earlier: the masters the stack is to take over, as for CheckCanvasMemory.
Failure CheckStackerMemory(const RejectionSettings& rejection, const CanvasGeometry& geometry,
                           const BuiltMasters* earlier = nullptr);

struct StackerWorkspace;

// Adds every accepted, calibrated light pixel onto the workspace's stack with
// bilinear weights and leaves the weighted mean there; lights are calibrated
// with the masters ReadyForLights made ready. With the diagnostic switch,
// writes the weights to the temporary file of "nbmoy.ima" among the
// workspace's outputs.
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, const LightCalibration& lights,
                    StackerWorkspace* workspace);

// What a stack of listed lights leaves for a tool that writes its own files
// (lumnight), once StackListedLights has completed.
struct StackedLights {
  CanvasGeometry geometry;
  RejectionSettings rejection;  // as used
  FloatImage stack;
  // Each light's weight, in list order, once the pass measured them (empty
  // when it took no rejection, normalisation or noise weights: each weighs 1).
  std::vector<double> weights;
  // With a rejection, the share of each light's accepted pixels it left out, in list order.
  std::vector<double> rejectedShares;
  std::string darkScaleLine;          // ChosenDarkScaleLine, "" when none
  std::vector<std::string> warnings;  // the masters' and the light pass's, without their "attention : "
};

// The lights of arguments stacked in memory through calibration's sequence,
// with the masters of earlier when they serve the stack's canvas (built anew
// otherwise); without rejectionGiven, the sigma rejection from
// FewestRejectionFrames lights on. The warnings name the lists as namedLists
// does, the names the user finds them by.
Failure StackListedLights(const StackerArguments& arguments, bool rejectionGiven, const BuiltMasters* earlier,
                          const CalibrationSettings& namedLists, StackedLights* stacked);
