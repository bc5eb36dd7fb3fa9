#include "registration_driver.h"

#include "calibration_workspace.h"
#include "light_stars.h"
#include "progress.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void CountAlignerMemory(const CanvasGeometry& geometry, ByteTally* tally) {
  CountCalibrationWorkspace(geometry, tally);
  CountLightSearch(ThreadCount(), geometry.canvasWidth, geometry.canvasHeight, geometry.longestStoredRow,
                   geometry.tileDecodingBytes, tally);
}

Failure CheckRegistrationMemory(const CanvasGeometry& geometry) {
  ByteTally held;
  CountAlignerMemory(geometry, &held);
  return FitsPhysicalMemory(held) ? Failure{} : FailureOf(FileError::OutOfMemory, "");
}

bool EveryPixelRefused(const LightCalibration& calibration, const CanvasGeometry& geometry) {
  for (std::int32_t y = 0; y < geometry.sensorHeight; ++y) {
    const std::uint8_t* accepted = AcceptedAt(calibration, 0, y);
    for (std::int32_t x = 0; x < geometry.sensorWidth; ++x) {
      if (accepted[x] != 0) return false;
    }
  }
  return true;
}

bool TurnsTheCorners(double angleDegrees, std::int32_t width, std::int32_t height) {
  const double halfDiagonal = 0.5 * std::hypot(static_cast<double>(width), static_cast<double>(height));
  const double turn = std::fabs(std::remainder(angleDegrees, 360.0)) * 3.14159265358979323846 / 180.0;
  return 2.0 * halfDiagonal * std::sin(0.5 * turn) >= TurnedCornerPixels;
}

double StackedAngle(double angleDegrees, std::int32_t width, std::int32_t height) {
  if (!TurnsTheCorners(angleDegrees, width, height)) return 0.0;
  if (!TurnsTheCorners(angleDegrees - 180.0, width, height)) return 180.0;
  return angleDegrees;
}

std::string ShiftLine(const Registration& result, bool withAngle, std::int32_t width, std::int32_t height) {
  char line[96];
  if (withAngle) {
    std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", static_cast<double>(result.dx), static_cast<double>(result.dy),
                  StackedAngle(result.angle, width, height));
  } else {
    std::snprintf(line, sizeof line, "%.9g %.9g\n", static_cast<double>(result.dx), static_cast<double>(result.dy));
  }
  return line;
}

namespace {

bool Registered(const Registration& result) { return result.outcome == RegistrationOutcome::Registered; }

bool NamesTheReference(const RegistrationRequest& request, const std::string& name) {
  return std::find(request.referenceNames.begin(), request.referenceNames.end(), name) != request.referenceNames.end();
}

// Too few stars on a calibration that refuses every pixel: the threshold, not the sky, is the cause.
void DiagnoseRefusedPixels(bool everyPixelRefused, Registration* result) {
  if (everyPixelRefused && result->outcome == RegistrationOutcome::TooFewStars) {
    result->outcome = RegistrationOutcome::EveryPixelRefused;
  }
}

// The reference, its stars found on the whole frame: the light named by
// referenceNames, or else the first listed (FirstListed) or the first with
// 3 stars (FirstWithStars, each light tried keeping its measure). A chosen
// reference, or with FirstListed the first light, without 3 stars is unusable.
Failure FindReference(const RegistrationRequest& request, const LightCalibration& calibration, bool everyPixelRefused,
                      LightSearch* search, StarList* stars, RegistrationEnd* end) {
  const bool chosen = !request.referenceNames.empty();
  bool named = false;
  for (std::size_t k = 0; k < end->lights.size(); ++k) {
    RegisteredLight* light = &end->lights[k];
    if (chosen && !NamesTheReference(request, light->name)) continue;
    named = true;
    ShowLightProgress(static_cast<std::int64_t>(k + 1), light->name.c_str());
    const Failure failure = MeasureReferenceFrame(light->name, calibration, search, stars, &light->registration);
    if (Failed(failure)) return failure;
    DiagnoseRefusedPixels(everyPixelRefused, &light->registration);
    end->reference = k;
    if (Registered(light->registration)) {
      end->referenceFound = true;
      light->reference = true;
      return Failure{};
    }
    if (chosen || request.choice == ReferenceChoice::FirstListed) {
      end->referenceUnusable = true;
      return Failure{};
    }
  }
  end->referenceNotListed = chosen && !named;
  return Failure{};
}

}  // namespace

Failure RegisterLights(const RegistrationRequest& request, const CanvasGeometry& geometry,
                       const LightCalibration& calibration, RegistrationEnd* end) {
  *end = RegistrationEnd();
  for (const std::string& name : request.lights) end->lights.push_back(RegisteredLight{name, Registration(), false});
  LightSearch search;
  Failure failure = AllocateLightSearch(ThreadCount(), geometry.canvasWidth, geometry.canvasHeight,
                                        geometry.longestStoredRow, &search);
  if (Failed(failure)) return failure;
  const bool everyPixelRefused = EveryPixelRefused(calibration, geometry);
  StarList reference;
  failure = FindReference(request, calibration, everyPixelRefused, &search, &reference, end);
  if (Failed(failure) || !end->referenceFound) return failure;
  for (std::size_t k = 0; k < end->lights.size(); ++k) {
    RegisteredLight* light = &end->lights[k];
    if (!light->reference) {
      ShowLightProgress(static_cast<std::int64_t>(k + 1), light->name.c_str());
      failure =
          RegisterLightFrame(light->name, calibration, &search, request.rotations, reference, &light->registration);
      if (Failed(failure)) return failure;
      DiagnoseRefusedPixels(everyPixelRefused, &light->registration);
    }
    if (request.stopAtRefusal && !Registered(light->registration)) {
      end->stopped = true;
      end->stoppedAt = k;
      return Failure{};
    }
    if (request.eachLight) {
      failure = request.eachLight(*light);
      if (Failed(failure)) return failure;
    }
  }
  return Failure{};
}
