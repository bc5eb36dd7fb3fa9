#include "calibration_workspace.h"
#include "dark_scale.h"
#include "dark_sweeps.h"
#include "flat_sweeps.h"
#include "listed_frames.h"
#include "tool_warnings.h"

#include <cmath>
#include <cstdio>

namespace {

// Sums the frames of a list onto a cleared canvas, each at its shift (at 0
// without a shift list), in list order; *count receives their number.
Failure SumListedFrames(const char* list, const char* shifts, const ListProgress& progress,
                        const CanvasGeometry& geometry, CalibrationWorkspace* workspace, FloatImage* sums,
                        std::int64_t* count) {
  ClearCanvas(&workspace->scratch, sums);
  return StreamListedFrames(
      list, shifts, progress, geometry, workspace,
      [workspace, sums](PlacedFrame* frames, std::int32_t frameCount) {
        return AddDarkFrames(frames, frameCount, &workspace->scratch, sums);
      },
      count);
}

// The mean of a list's frames, all at shift 0, on the workspace's means.
Failure AverageSensorFrames(const char* list, const char* label, std::int64_t total, const CanvasGeometry& geometry,
                            CalibrationWorkspace* workspace) {
  std::int64_t count = 0;
  const Failure failure =
      SumListedFrames(list, nullptr, ListProgress{label, total}, geometry, workspace, &workspace->means, &count);
  if (!Failed(failure)) TakeMeans(count, &workspace->scratch, &workspace->means);
  return failure;
}

// The mask holds the sums of the darks, each at the floor of its shift and in
// list order, then their means (less the bias and scaled, with a bias), then
// its own levels.
Failure BuildMasterDark(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        CalibrationWorkspace* workspace) {
  const bool scaled = settings.biasList != nullptr;
  Failure failure;
  if (scaled) failure = AverageSensorFrames(settings.biasList, "offsets", geometry.biasCount, geometry, workspace);
  std::int64_t darkCount = 0;
  if (!Failed(failure)) {
    failure = SumListedFrames(settings.darkList, settings.darkShifts, ListProgress{"noirs", geometry.darkImageCount},
                              geometry, workspace, &workspace->darkMask, &darkCount);
  }
  if (Failed(failure)) return failure;
  if (darkCount == 0 && settings.lightOffset != 0.0f) {
    AddToSamples(settings.lightOffset, &workspace->scratch, &workspace->darkMask);
  }
  workspace->darkScale = settings.darkScale;
  if (settings.darkScaleChosen) {
    failure = ChooseDarkScale(settings, geometry, workspace->darkMask, darkCount, workspace->means,
                              &workspace->darkScale, &workspace->darkScaleMeasured);
    if (Failed(failure)) return failure;
  }
  const DarkScaling scaling{&workspace->means, workspace->darkScale};
  FinishDarkMask(darkCount, settings.veryHotLevel, &workspace->scratch, workspace->pixelFlags.get(),
                 &workspace->darkMask, scaled ? &scaling : nullptr);
  return Failure{};
}

// The flats' mean less the flat darks' mean, each plane divided by its
// median over the centre of the sensor.
Failure BuildMasterFlat(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        CalibrationWorkspace* workspace) {
  Failure failure;
  if (settings.flatDarkList != nullptr) {
    failure = AverageSensorFrames(settings.flatDarkList, "noirs des flats", geometry.flatDarkCount, geometry, workspace);
  }
  std::int64_t flatCount = 0;
  if (!Failed(failure)) {
    failure = SumListedFrames(settings.flatList, nullptr, ListProgress{"flats", geometry.flatCount}, geometry,
                              workspace, &workspace->flat, &flatCount);
  }
  if (Failed(failure)) return failure;
  TakeMeans(flatCount, &workspace->scratch, &workspace->flat);
  if (settings.flatDarkList != nullptr) SubtractMeans(workspace->means, &workspace->scratch, &workspace->flat);
  if (settings.flatDarkList == nullptr && settings.flatOffset != 0.0f) {
    AddToSamples(-settings.flatOffset, &workspace->scratch, &workspace->flat);
  }
  const CanvasArea sensor = SensorArea(geometry);
  float medians[PlaneCount];
  CentralMedians(workspace->flat, sensor, geometry.filter, medians);
  for (float median : medians) {
    if (!(median > 0.0f) || !std::isfinite(median)) return FailureOf(FileError::FlatWithoutLight, settings.flatList);
  }
  NormaliseFlat(medians, settings.flatFloor, sensor, geometry.filter, &workspace->scratch, &workspace->flat,
                &workspace->darkMask);
  return Failure{};
}

}  // namespace

Failure BuildMasterCalibration(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                               CalibrationWorkspace* workspace) {
  Failure failure = BuildMasterDark(settings, geometry, workspace);
  if (!Failed(failure) && settings.flatList != nullptr) failure = BuildMasterFlat(settings, geometry, workspace);
  return failure;
}

Failure BuildMasterDarkMeans(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                             CalibrationWorkspace* workspace) {
  CalibrationSettings unmarked = settings;
  unmarked.veryHotLevel = NoVeryHotLevel;
  return BuildMasterDark(unmarked, geometry, workspace);
}

Failure FinishMasterCalibration(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                                CalibrationWorkspace* workspace) {
  MarkVeryHotPixels(settings.veryHotLevel, &workspace->scratch, workspace->pixelFlags.get(), &workspace->darkMask);
  return settings.flatList != nullptr ? BuildMasterFlat(settings, geometry, workspace) : Failure{};
}

LightCalibration ReadyForLights(const CalibrationSettings& settings, CalibrationWorkspace* workspace) {
  SeparateRefusedPixels(settings.threshold, &workspace->scratch, &workspace->darkMask, workspace->pixelFlags.get());
  const bool flats = settings.flatList != nullptr;
  if (flats) TurnFlatIntoGains(workspace->pixelFlags.get(), &workspace->scratch, &workspace->flat);
  LightCalibration calibration;
  calibration.darkLevels = &workspace->darkMask;
  calibration.flatGains = flats ? &workspace->flat : nullptr;
  calibration.accepted = workspace->pixelFlags.get();
  return calibration;
}

std::string ChosenDarkScaleLine(const CalibrationSettings& settings, const CalibrationWorkspace& workspace) {
  if (!settings.darkScaleChosen) return "";
  char line[64];
  std::snprintf(line, sizeof line, "échelle du noir choisie : %.4f", static_cast<double>(workspace.darkScale));
  return line;
}

std::vector<std::string> CalibrationWarnings(const CalibrationSettings& settings,
                                             const CalibrationWorkspace& workspace) {
  std::vector<std::string> warnings;
  if (settings.flatList != nullptr && settings.flatDarkList == nullptr && settings.flatOffset == 0.0f) {
    warnings.push_back(std::string("les flats (") + settings.flatList +
                       ") sont pris tels quels, sans noirs de flat (--flat-darks) : leur offset reste dans le flat "
                       "maître");
  }
  if (settings.darkScaleChosen && !workspace.darkScaleMeasured) {
    warnings.push_back("aucun pixel chaud ne mesure l'échelle du noir : elle reste à 1");
  }
  return warnings;
}
