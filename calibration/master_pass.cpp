#include "calibration_workspace.h"
#include "dark_scale.h"
#include "dark_sweeps.h"
#include "file_handles.h"
#include "fits_format.h"
#include "flat_sweeps.h"
#include "listed_frames.h"
#include "tool_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The frames of one kind: a master kept from an earlier run, one image at the
// sensor's place, or the frames of a list, each at its shift (at 0 without a
// shift list); neither, no frame.
struct FrameSource {
  const char* master = nullptr;
  const char* list = nullptr;
  const char* shifts = nullptr;
  ListProgress progress;
};

// On a mosaic, a master's planes other than each photosite's own colour are
// +0, as the frames' are: whatever image the master came from, it then
// holds what the frames' mean held.
void KeepPhotositePlanes(const CanvasArea& sensor, const ColourFilter& filter, FloatImage* canvas) {
  for (std::int32_t y = sensor.firstRow; y < sensor.endRow; ++y) {
    for (std::int32_t x = sensor.firstColumn; x < sensor.endColumn; ++x) {
      float* cell = PixelAt(canvas, x, y);
      const int own = FilterPlane(filter, x - sensor.firstColumn, y - sensor.firstRow);
      for (int p = 0; p < PlaneCount; ++p) {
        if (p != own) cell[p] = 0.0f;
      }
    }
  }
}

// Sums the frames of a source onto a cleared canvas, in list order; *count
// receives their number, 1 for a master, whose one image is then its mean.
Failure SumFrames(const FrameSource& source, const CanvasGeometry& geometry, CalibrationWorkspace* workspace,
                  FloatImage* sums, std::int64_t* count) {
  ClearCanvas(&workspace->scratch, sums);
  *count = 0;
  if (source.master == nullptr) {
    if (source.list == nullptr) return Failure{};
    return StreamListedFrames(
        source.list, source.shifts, source.progress, geometry, workspace,
        [workspace, sums](PlacedFrame* frames, std::int32_t frameCount) {
          return AddDarkFrames(frames, frameCount, &workspace->scratch, sums);
        },
        count);
  }
  ShowFrameProgress(source.progress.label, 1, 1, source.master);
  PlacedFrame* master = workspace->batch.data();
  Failure failure = OpenPlacedFrame(source.master, geometry, ImageShift{}, master);
  if (Failed(failure)) return failure;
  failure = AddDarkFrames(master, 1, &workspace->scratch, sums);
  ClosePlacedFrames(master, 1);
  if (Failed(failure)) return failure;
  ClearProgressLine();
  if (geometry.filter.mosaic) KeepPhotositePlanes(SensorArea(geometry), geometry.filter, sums);
  *count = 1;
  return Failure{};
}

// The mean of a source's frames, all at shift 0, on the workspace's means.
Failure AverageSensorFrames(const FrameSource& source, const CanvasGeometry& geometry,
                            CalibrationWorkspace* workspace) {
  std::int64_t count = 0;
  const Failure failure = SumFrames(source, geometry, workspace, &workspace->means, &count);
  if (!Failed(failure)) TakeMeans(count, &workspace->scratch, &workspace->means);
  return failure;
}

// A master the run keeps: the sensor's area of its canvas, as a float FITS
// cube, to its file; nothing without one.
Failure KeepMaster(const FloatImage& canvas, const CanvasGeometry& geometry, const char* program,
                   ReplacingFile* file) {
  if (file == nullptr) return Failure{};
  const CanvasArea sensor = SensorArea(geometry);
  FloatImage area;
  const bool whole = sensor.firstColumn == 0 && sensor.firstRow == 0 && sensor.endColumn == canvas.width &&
                     sensor.endRow == canvas.height;
  if (!whole) {
    if (!AllocateImage(sensor.endColumn - sensor.firstColumn, sensor.endRow - sensor.firstRow, &area)) {
      return FailureOf(FileError::OutOfMemory, "");
    }
    for (std::int32_t y = 0; y < area.height; ++y) {
      const float* row = PixelAt(&canvas, sensor.firstColumn, sensor.firstRow + y);
      std::copy(row, row + static_cast<std::size_t>(area.width) * PlaneCount, PixelAt(&area, 0, y));
    }
  }
  if (!AppendFitsFloatCube(whole ? canvas : area, program, file)) {
    return FailureOf(FileError::CannotWrite, file->name.c_str());
  }
  return Failure{};
}

// The mask holds the sums of the darks, each at the floor of its shift and in
// list order (or the master dark), then their means (less the bias and
// scaled, with a bias), then its own levels. A kept master dark is the
// darks' mean, taken first: dividing it by one again leaves every sample as it is.
Failure BuildMasterDark(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        CalibrationWorkspace* workspace) {
  const bool scaled = UsesBias(settings);
  Failure failure;
  if (scaled) {
    failure = AverageSensorFrames(
        FrameSource{settings.masterBias, settings.biasList, nullptr, ListProgress{"offsets", geometry.biasCount}},
        geometry, workspace);
    if (!Failed(failure)) failure = KeepMaster(workspace->means, geometry, settings.kept.program, settings.kept.bias);
  }
  std::int64_t darkCount = 0;
  if (!Failed(failure)) {
    failure = SumFrames(FrameSource{settings.masterDark, settings.darkList, settings.darkShifts,
                                    ListProgress{"noirs", geometry.darkImageCount}},
                        geometry, workspace, &workspace->darkMask, &darkCount);
  }
  if (!Failed(failure) && settings.kept.dark != nullptr) {
    TakeMeans(darkCount, &workspace->scratch, &workspace->darkMask);
    darkCount = darkCount > 0 ? 1 : 0;
    failure = KeepMaster(workspace->darkMask, geometry, settings.kept.program, settings.kept.dark);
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

// The flats' mean less the flat darks' mean (or the master flat, from which
// they were taken), each plane divided by its median over the centre of the sensor.
Failure BuildMasterFlat(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        CalibrationWorkspace* workspace) {
  Failure failure;
  // Flat darks that are the bias frames the dark was scaled with: their mean
  // is still held, the same floats a second reading would give.
  const bool biasHeld = settings.flatDarkList != nullptr && settings.biasList != nullptr &&
                        std::strcmp(settings.flatDarkList, settings.biasList) == 0;
  if (settings.flatDarkList != nullptr && !biasHeld) {
    failure = AverageSensorFrames(
        FrameSource{nullptr, settings.flatDarkList, nullptr, ListProgress{"noirs des flats", geometry.flatDarkCount}},
        geometry, workspace);
  }
  std::int64_t flatCount = 0;
  if (!Failed(failure)) {
    failure = SumFrames(
        FrameSource{settings.masterFlat, settings.flatList, nullptr, ListProgress{"flats", geometry.flatCount}},
        geometry, workspace, &workspace->flat, &flatCount);
  }
  if (Failed(failure)) return failure;
  TakeMeans(flatCount, &workspace->scratch, &workspace->flat);
  if (settings.flatDarkList != nullptr) SubtractMeans(workspace->means, &workspace->scratch, &workspace->flat);
  if (settings.flatDarkList == nullptr && settings.flatOffset != 0.0f) {
    AddToSamples(-settings.flatOffset, &workspace->scratch, &workspace->flat);
  }
  failure = KeepMaster(workspace->flat, geometry, settings.kept.program, settings.kept.flat);
  if (Failed(failure)) return failure;
  const CanvasArea sensor = SensorArea(geometry);
  float medians[PlaneCount];
  CentralMedians(workspace->flat, sensor, geometry.filter, medians);
  const char* flats = settings.masterFlat != nullptr ? settings.masterFlat : settings.flatList;
  for (float median : medians) {
    if (!(median > 0.0f) || !std::isfinite(median)) return FailureOf(FileError::FlatWithoutLight, flats);
  }
  NormaliseFlat(medians, settings.flatFloor, sensor, geometry.filter, &workspace->scratch, &workspace->flat,
                &workspace->darkMask);
  return Failure{};
}

}  // namespace

Failure BuildMasterCalibration(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                               CalibrationWorkspace* workspace) {
  Failure failure = BuildMasterDark(settings, geometry, workspace);
  if (!Failed(failure) && UsesFlat(settings)) failure = BuildMasterFlat(settings, geometry, workspace);
  return failure;
}

Failure BuildMasterDarkMeans(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                             CalibrationWorkspace* workspace) {
  // A copy, so the caller's settings keep the real level for FinishMasterCalibration, which does
  // the marking left out here.
  CalibrationSettings unmarked = settings;
  unmarked.veryHotLevel = NoVeryHotLevel;
  return BuildMasterDark(unmarked, geometry, workspace);
}

Failure FinishMasterCalibration(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                                CalibrationWorkspace* workspace) {
  MarkVeryHotPixels(settings.veryHotLevel, &workspace->scratch, workspace->pixelFlags.get(), &workspace->darkMask);
  return UsesFlat(settings) ? BuildMasterFlat(settings, geometry, workspace) : Failure{};
}

LightCalibration ReadyForLights(const CalibrationSettings& settings, CalibrationWorkspace* workspace) {
  SeparateRefusedPixels(settings.threshold, &workspace->scratch, &workspace->darkMask, workspace->pixelFlags.get());
  const bool flats = UsesFlat(settings);
  if (flats) TurnFlatIntoGains(workspace->pixelFlags.get(), &workspace->scratch, &workspace->flat);
  LightCalibration calibration;
  calibration.darkLevels = &workspace->darkMask;
  calibration.flatGains = flats ? &workspace->flat : nullptr;
  calibration.accepted = workspace->pixelFlags.get();
  return calibration;
}

std::string ChosenDarkScaleLine(const CalibrationSettings& settings, const CalibrationWorkspace& workspace) {
  if (!settings.darkScaleChosen) return "";
  // The fixed text takes 27 bytes in UTF-8, which leaves 36 for the number; a scale of 0.75 is
  // written "0.7500".
  char line[64];
  std::snprintf(line, sizeof line, "échelle du noir choisie : %.4f", static_cast<double>(workspace.darkScale));
  return line;
}

std::vector<std::string> CalibrationWarnings(const CalibrationSettings& settings,
                                             const CalibrationWorkspace& workspace) {
  std::vector<std::string> warnings;
  if (settings.flatList != nullptr && settings.flatDarkList == nullptr && settings.flatOffset == 0.0f) {
    warnings.push_back(std::string("les flats (") + settings.flatList + ") sont pris tels quels, sans noirs de flat (" +
                       settings.flatDarksSource + ") : leur offset reste dans le flat maître");
  }
  if (settings.darkScaleChosen && !workspace.darkScaleMeasured) {
    warnings.push_back("aucun pixel chaud ne mesure l'échelle du noir : elle reste à 1");
  }
  return warnings;
}
