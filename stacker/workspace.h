// Everything a stacker run holds besides its lists: calibration's workspace
// (the masters, the pixel flags, the batch of frames, the sweeps' rows), the
// stack and the weights, allocated after the geometry step and before
// anything is written, and the run's outputs.
#pragma once

#include "calibration_workspace.h"
#include "file_handles.h"
#include "image.h"
#include "band_decisions.h"
#include "band_values.h"
#include "rejection_estimators.h"
#include "stacker.h"
#include "weight_plane.h"

// The run's outputs, begun before anything is allocated so that an output
// that cannot be written ends the run before any work: with "-d" "mask.ima",
// "flat.ima" (with flats), "nbmoy.ima" and "rejet.ima" (with a rejection),
// then the stack. Each step writes
// its own to its temporary file; all take their names together at the end,
// in that order.
struct StackerOutputs {
  ReplacingFiles files;
  ReplacingFile* mask = nullptr;
  ReplacingFile* flat = nullptr;
  ReplacingFile* weights = nullptr;
  ReplacingFile* rejected = nullptr;  // "rejet.ima", with a rejection
  ReplacingFile* stack = nullptr;
};

struct StackerWorkspace {
  CalibrationWorkspace calibration;
  FloatImage stackImage;
  WeightPlane weights;
  StackerOutputs outputs;
  // With a rejection method: the kept and left weights, the bands' values,
  // each thread's room for the decisions and the ESD test's table.
  RejectionMethod method = RejectionMethod::None;
  RejectionCanvases rejection;
  BandPlan bands;
  BandValues values;
  DecisionRoom decisions;
  EsdTable esd;
  // Each light's normalisation and weight, in list order, once StackImages
  // has measured them (empty when the run takes no rejection, normalisation
  // or noise weights).
  std::vector<FrameLevels> levels;
  // With a rejection method, what the rejection kept and left of each light, in list order.
  std::vector<FrameJudgement> judgements;
};

// Canvases of the geometry's size, every sample +0, for SweepThreads() threads,
// with those of the run's rejection; OutOfMemory when they cannot be had.
Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                 StackerWorkspace* workspace);
// The same without the masters' canvases, for a stack that calibrates with
// masters built on another canvas (its calibration workspace then holds the
// batch and the sweeps' rows alone).
Failure AllocateStackerWorkspaceBesideMasters(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                              StackerWorkspace* workspace);

// The bands a rejecting run takes within its memory budget, beside each
// thread's room for the decisions; false when not one cell of every frame
// fits it, *neededBytes then holding the least budget that would do.
bool PlanRejectionBands(const RejectionSettings& rejection, const CanvasGeometry& geometry, BandPlan* plan,
                        std::int64_t* neededBytes);

// The stacker's workspace in calibration's sequence, once CheckStackerMemory
// has passed: allocated for the rejection, beside the request's earlier
// masters when they are taken over.
Failure AllocateStackerWorkspaceFor(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                   const MastersRequest& request, StackerWorkspace* workspace);
