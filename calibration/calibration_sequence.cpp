#include "calibration_sequence.h"

#include "frame_rows.h"
#include "progress.h"

bool MastersServe(const CanvasGeometry& built, const CanvasGeometry& canvas) {
  return built.sensorWidth == canvas.sensorWidth && built.sensorHeight == canvas.sensorHeight &&
         SameFilter(built.filter, canvas.filter);
}

LightCalibration MastersOnCanvas(const BuiltMasters& masters, const CanvasGeometry& canvas, SweepChecks* checks) {
  LightCalibration lights = masters.lights;
  lights.columnShift = canvas.minShiftX - masters.geometry.minShiftX;
  lights.rowShift = canvas.minShiftY - masters.geometry.minShiftY;
  const SweepChecks& built = masters.workspace->scratch.checks;
  checks->veryHotMarked = built.veryHotMarked;
  checks->refused = built.refused;
  checks->darkMeans = built.darkMeans;
  checks->maskLevels = built.maskLevels;
  return lights;
}

// The masters built on the canvas with the settings' thresholds, chosen on the way when the steps choose them.
static Failure BuildMasters(CalibrationSettings* settings, const CalibrationSteps& steps,
                            const CanvasGeometry& geometry, CalibrationWorkspace* workspace) {
  if (!steps.chooseThresholds) return BuildMasterCalibration(*settings, geometry, workspace);
  if (!steps.thresholdsFromDark) {
    steps.chooseThresholds(geometry, nullptr, settings);
    return BuildMasterCalibration(*settings, geometry, workspace);
  }
  const Failure failure = BuildMasterDarkMeans(*settings, geometry, workspace);
  if (Failed(failure)) return failure;
  steps.chooseThresholds(geometry, workspace, settings);
  return FinishMasterCalibration(*settings, geometry, workspace);
}

Failure CalibrateForLights(CalibrationSettings* settings, const CalibrationSteps& steps, ListFindings* findings,
                           CalibratedCanvas* canvas) {
  CanvasGeometry* geometry = &canvas->geometry;
  Failure failure = ComputeCanvasGeometry(*settings, geometry, findings);
  if (!Failed(failure)) failure = steps.checkMemory(*geometry);
  if (Failed(failure)) return failure;
  const bool reused = steps.earlier != nullptr && MastersServe(steps.earlier->geometry, *geometry);
  failure = steps.allocate(*geometry, reused, &canvas->workspace);
  if (Failed(failure)) return failure;
  SweepScratch* scratch = &canvas->workspace->scratch;
  BeginSweepChecks(SensorArea(*geometry), scratch);
  StartProgressLine(geometry->lightImageCount);
  if (reused) {
    canvas->masters = steps.earlier->workspace;
    canvas->lights = MastersOnCanvas(*steps.earlier, *geometry, &scratch->checks);
    return Failure{};
  }
  canvas->masters = canvas->workspace;
  failure = BuildMasters(settings, steps, *geometry, canvas->workspace);
  if (!Failed(failure) && steps.mastersBuilt) failure = steps.mastersBuilt(*canvas->workspace);
  if (Failed(failure)) return failure;
  canvas->lights = ReadyForLights(*settings, canvas->workspace);
  return Failure{};
}
