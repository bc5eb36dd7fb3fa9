/*
 * Readies the master dark and flat that a run's lights are calibrated with, either by building
 * them in the run's own workspace or by taking over those of an earlier build. MakeMastersReady
 * drives the sequence: it starts the checks and the progress line, then decides between the two. A
 * build settles its thresholds first, writes out the masters asked for and prepares the lights'
 * calibration; a takeover only shifts the earlier calibration onto the new canvas and copies its
 * check results.
 */
#include "calibration_sequence.h"

#include "frame_rows.h"
#include "ima_format.h"
#include "progress.h"

#include <utility>

// Masters lie on the sensor's pixels, so only sensor size and colour filter must agree; canvas
// size and shifts may differ.
bool MastersServe(const CanvasGeometry& built, const CanvasGeometry& canvas) {
  return built.sensorWidth == canvas.sensorWidth && built.sensorHeight == canvas.sensorHeight &&
         SameFilter(built.filter, canvas.filter);
}

LightCalibration MastersOnCanvas(const BuiltMasters& masters, const CanvasGeometry& canvas, SweepChecks* checks) {
  LightCalibration lights = masters.lights;
  // The sensor starts at column -minShiftX. With minShiftX -5 for the masters and -2 here, it
  // starts at columns 5 and 2, and the shift is -2 - (-5) = 3.
  lights.columnShift = canvas.minShiftX - masters.geometry.minShiftX;
  lights.rowShift = canvas.minShiftY - masters.geometry.minShiftY;
  const SweepChecks& built = masters.workspace->scratch.checks;
  // No dark is processed in a takeover, so these results must come from the build that made the
  // masters.
  checks->veryHotMarked = built.veryHotMarked;
  checks->refused = built.refused;
  checks->darkMeans = built.darkMeans;
  checks->maskLevels = built.maskLevels;
  return lights;
}

bool MastersTakenOver(const MastersRequest& request, const CanvasGeometry& geometry) {
  return request.earlier != nullptr && MastersServe(request.earlier->geometry, geometry);
}

static void TakeThresholds(const ChosenThresholds& chosen, CalibrationSettings* settings) {
  settings->threshold = chosen.threshold;
  settings->veryHotLevel = chosen.veryHotLevel;
}

// The masters built on the canvas with the settings' thresholds, or with
// those the rule chooses: from the dark, once the darks' means are in the
// dark mask and before any pixel is marked very hot.
static Failure BuildMasters(CalibrationSettings* settings, const ThresholdRule& rule, const CanvasGeometry& geometry,
                            CalibrationWorkspace* workspace, ChosenThresholds* chosen) {
  // Here chosen keeps its incoming value; the settings already hold the thresholds.
  if (rule.choice == ThresholdChoice::AsSet) return BuildMasterCalibration(*settings, geometry, workspace);
  if (rule.choice == ThresholdChoice::WithoutDark) {
    *chosen = ChooseThresholds(rule, workspace->darkMask, geometry);
    TakeThresholds(*chosen, settings);
    return BuildMasterCalibration(*settings, geometry, workspace);
  }
  // The build is split in two because the rule reads the darks' means from darkMask, and the
  // second half needs the thresholds it yields.
  const Failure failure = BuildMasterDarkMeans(*settings, geometry, workspace);
  if (Failed(failure)) return failure;
  *chosen = ChooseThresholds(rule, workspace->darkMask, geometry);
  TakeThresholds(*chosen, settings);
  return FinishMasterCalibration(*settings, geometry, workspace);
}

static Failure ShowMasters(const ShownMasters& shown, const CalibrationWorkspace& masters) {
  for (const auto& [file, image] : {std::pair{shown.darkMask, &masters.darkMask}, std::pair{shown.flat, &masters.flat}}) {
    // A null file skips its image; a failed write ends the loop, leaving later images unwritten.
    if (file != nullptr && !AppendImaImage(*image, file)) return FailureOf(FileError::CannotWrite, file->name.c_str());
  }
  return Failure{};
}

// Needs canvas->geometry already filled. The canvas keeps plain pointers to the workspaces, which
// must outlive it, the earlier one included.
Failure MakeMastersReady(CalibrationSettings* settings, const MastersRequest& request,
                         CalibrationWorkspace* workspace, CalibratedCanvas* canvas) {
  const CanvasGeometry& geometry = canvas->geometry;
  canvas->workspace = workspace;
  SweepScratch* scratch = &workspace->scratch;
  BeginSweepChecks(SensorArea(geometry), scratch);
  StartProgressLine(geometry.lightImageCount);
  if (MastersTakenOver(request, geometry)) {
    canvas->masters = request.earlier->workspace;
    canvas->lights = MastersOnCanvas(*request.earlier, geometry, &scratch->checks);
    // A takeover leaves settings and canvas->thresholds untouched and writes no shown masters.
    return Failure{};
  }
  canvas->masters = workspace;
  Failure failure = BuildMasters(settings, request.thresholds, geometry, workspace, &canvas->thresholds);
  if (!Failed(failure)) failure = ShowMasters(request.shown, *workspace);
  if (Failed(failure)) return failure;
  canvas->lights = ReadyForLights(*settings, workspace);
  return Failure{};
}
