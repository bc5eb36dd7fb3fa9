// The one order in which every calibrating run (lumsum's, lumalign's, and
// lumnight's registration and stack) makes its masters ready for its lights,
// three steps that each run calls in turn, its own between the first two
// and the last:
//   1. ComputeCanvasGeometry: the canvas sized from the lists, every frame
//      opened once, into the CalibratedCanvas's geometry;
//   2. the tool's own: what its whole run will hold on that canvas checked
//      against the machine's memory before any of it is allocated (and any
//      other refusal the canvas calls for), then its workspace allocated,
//      without the masters' canvases when MastersTakenOver;
//   3. MakeMastersReady: the masters built (the thresholds chosen on the
//      way when the request's rule chooses them), or those of an earlier
//      pass taken over, and made ready for the lights.
#pragma once

#include "calibration.h"
#include "calibration_workspace.h"
#include "dark_thresholds.h"
#include "light_calibration.h"

// Masters an earlier pass built on its canvas, every frame at shift 0, and
// made ready for lights.
struct BuiltMasters {
  CanvasGeometry geometry;
  CalibrationWorkspace* workspace = nullptr;
  LightCalibration lights;
};

// Whether masters built on one canvas serve another: the same sensor, so
// that every light meets them where the earlier pass met it (only files
// changed since could make it otherwise).
bool MastersServe(const CanvasGeometry& built, const CanvasGeometry& canvas);

// The masters read on another canvas at the shift between the two sensors'
// places, and the checks their building made (the very hot and refused
// pixels, the dark's levels) taken over into checks, which
// BeginSweepChecks has sized for that canvas.
LightCalibration MastersOnCanvas(const BuiltMasters& masters, const CanvasGeometry& canvas, SweepChecks* checks);

// Where a run shows its masters as built, before ReadyForLights refuses
// pixels and turns the flat into gains (lumsum's "-d"): each file given
// receives its master's canvas as an IMA image.
struct ShownMasters {
  ReplacingFile* darkMask = nullptr;  // "mask.ima"
  ReplacingFile* flat = nullptr;      // "flat.ima"
};

// What a run asks of its masters besides its settings.
struct MastersRequest {
  ThresholdRule thresholds;               // AsSet: the settings' own
  const BuiltMasters* earlier = nullptr;  // nullptr, or masters taken over when they serve
  ShownMasters shown;                     // written when the masters are built here
};

// Whether the request's earlier masters serve the canvas, so that the run's
// workspace is allocated without masters of its own.
bool MastersTakenOver(const MastersRequest& request, const CanvasGeometry& geometry);

struct CalibratedCanvas {
  CanvasGeometry geometry;
  CalibrationWorkspace* workspace = nullptr;  // the run's own, whose scratch holds this pass's checks
  CalibrationWorkspace* masters = nullptr;    // the one the masters are in: the run's own, or the earlier pass's
  LightCalibration lights;
  ChosenThresholds thresholds;  // as the request's rule chose them, also when a failure came after the choice
};

// The last step, on canvas->geometry, with workspace the run's calibration
// workspace as the second step allocated it; the progress line is started
// before the masters. settings takes the thresholds the rule chooses.
Failure MakeMastersReady(CalibrationSettings* settings, const MastersRequest& request,
                         CalibrationWorkspace* workspace, CalibratedCanvas* canvas);
