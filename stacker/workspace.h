// Everything a stacker run holds besides its lists: calibration's workspace
// (the dark mask, the pixel flags, the batch of frames, the sweeps' rows),
// the stack and the weights, allocated after the geometry step and before
// anything is written.
#pragma once

#include "calibration_workspace.h"
#include "image.h"
#include "rejection_sweeps.h"
#include "stacker.h"
#include "weight_plane.h"

struct StackerWorkspace {
  CalibrationWorkspace calibration;
  FloatImage stackImage;
  WeightPlane weights;
  RejectionCanvases rejection;  // with --rejection
};

// Canvases of the geometry's size, every sample +0, for ThreadCount() threads,
// with those of the run's rejection; OutOfMemory when they cannot be had.
Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                 StackerWorkspace* workspace);
