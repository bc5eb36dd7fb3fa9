// The one order in which every calibrating run (lumsum's, lumalign's, and
// lumnight's registration and stack) makes its masters ready for its lights:
// the canvas sized from the lists (every frame opened once), what the whole
// run will hold checked against the machine's memory before any of it is
// allocated, the run's workspace allocated, then the masters built (or those
// of an earlier pass taken over) and made ready for the lights. What differs
// between the tools, their memory and their workspace, they give as steps.
#pragma once

#include "calibration.h"
#include "calibration_workspace.h"
#include "light_calibration.h"

#include <functional>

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

struct CalibrationSteps {
  // What the tool's whole run will hold on the canvas, checked before
  // anything is allocated (and any other refusal the canvas calls for).
  std::function<Failure(const CanvasGeometry&)> checkMemory;
  // The tool's workspace allocated, without the masters' canvases when
  // besideMasters (an earlier pass's masters serve); *calibration is then
  // calibration's part of it.
  std::function<Failure(const CanvasGeometry&, bool besideMasters, CalibrationWorkspace** calibration)> allocate;
  // May be empty. The thresholds set into the settings before the master
  // dark's very hot pixels are marked: from the darks' means when
  // thresholdsFromDark (BuildMasterDarkMeans has left them in
  // darkMeans->darkMask), from nothing (darkMeans nullptr) otherwise.
  std::function<void(const CanvasGeometry&, const CalibrationWorkspace* darkMeans, CalibrationSettings* settings)>
      chooseThresholds;
  bool thresholdsFromDark = false;
  // May be empty: the masters as built, before ReadyForLights refuses
  // pixels and turns the flat into gains.
  std::function<Failure(const CalibrationWorkspace& masters)> mastersBuilt;
  // nullptr, or masters an earlier pass built, taken over when they serve.
  const BuiltMasters* earlier = nullptr;
};

struct CalibratedCanvas {
  CanvasGeometry geometry;
  CalibrationWorkspace* workspace = nullptr;  // the run's own, whose scratch holds this pass's checks
  CalibrationWorkspace* masters = nullptr;    // the one the masters are in: the run's own, or the earlier pass's
  LightCalibration lights;
};

// The whole sequence, the progress line started before the masters. settings
// takes the thresholds chooseThresholds sets. findings may be nullptr.
Failure CalibrateForLights(CalibrationSettings* settings, const CalibrationSteps& steps, ListFindings* findings,
                           CalibratedCanvas* canvas);
