// The registration of a list of lights, as lumalign and lumnight both run it:
// what the run will hold checked before anything is allocated, the
// reference chosen and its stars found, every other light registered against
// it by one policy, and each registered light's line of the shift list
// written by one rule.
#pragma once

#include "calibration.h"
#include "image.h"
#include "light_calibration.h"
#include "star_matching.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Adds to tally what a registration on this geometry holds, counted before
// any of it is allocated: calibration's canvases and sweeping rows, and the
// stars' search on every thread (CountLightSearch).
void CountAlignerMemory(const CanvasGeometry& geometry, ByteTally* tally);

// OutOfMemory when what CountAlignerMemory counts passes the machine's memory.
Failure CheckRegistrationMemory(const CanvasGeometry& geometry);

// Whether the calibration refuses every pixel of the sensor, which the
// frames cover at shift 0 from the canvas's first cell: no star can be seen.
bool EveryPixelRefused(const LightCalibration& calibration, const CanvasGeometry& geometry);

// A light whose measured angle moves the sensor's corners by less than this,
// in pixels, from none or from a half turn is stacked unturned or
// half-turned: its angle is within the noise of the measure, and the
// translation's sweeps (and rejection) take it.
constexpr double TurnedCornerPixels = 0.1;

// Whether the angle moves a corner of a width x height sensor by TurnedCornerPixels or more.
bool TurnsTheCorners(double angleDegrees, std::int32_t width, std::int32_t height);

// The angle a light is stacked at: 0 or 180 within the noise, else as measured.
double StackedAngle(double angleDegrees, std::int32_t width, std::int32_t height);

// A registered light's line of the shift list, "dx dy" or with an angle
// "dx dy angle" (its StackedAngle on a width x height sensor), with enough
// digits that reading them back gives the same floats.
std::string ShiftLine(const Registration& result, bool withAngle, std::int32_t width, std::int32_t height);

// How the reference is chosen when no name is given: lumalign takes the
// first listed light, and ends on it when it has too few stars; lumnight
// takes the first light with enough stars.
enum class ReferenceChoice { FirstListed, FirstWithStars };

struct RegisteredLight {
  std::string name;
  Registration registration;  // the reference's: Registered at 0, with its stars and FWHM
  bool reference = false;
};

struct RegistrationRequest {
  std::vector<std::string> lights;          // in list order
  std::vector<std::string> referenceNames;  // the names the chosen reference may be listed by; empty: none chosen
  ReferenceChoice choice = ReferenceChoice::FirstListed;
  bool rotations = false;
  bool stopAtRefusal = false;  // a light that cannot be registered ends the registration
  // Called for each light in list order once it is registered or refused,
  // the reference at its place, but not for a light that stops the
  // registration; a failure it returns ends the registration. May be empty.
  std::function<Failure(const RegisteredLight&)> eachLight;
};

struct RegistrationEnd {
  std::vector<RegisteredLight> lights;  // every listed light, in list order
  std::size_t reference = 0;            // its index in lights when referenceFound
  bool referenceFound = false;
  bool referenceUnusable = false;   // the chosen (or first listed) reference has too few stars: lights[reference]
  bool referenceNotListed = false;  // no light bears one of referenceNames
  bool stopped = false;             // lights[stoppedAt] could not be registered, with stopAtRefusal
  std::size_t stoppedAt = 0;
};

// The whole registration on the calibration's masters (built on geometry's
// canvas, every frame at shift 0): the search's room allocated, the
// reference's stars found (the whole frame searched), and every other light
// registered against them: first as a translation, then, where that fails
// and rotations are allowed, through the triangles of its brightest stars
// (RegisterLightFrame). A light without stars on a calibration that refuses
// every pixel says so (EveryPixelRefused) rather than that it has too few.
Failure RegisterLights(const RegistrationRequest& request, const CanvasGeometry& geometry,
                       const LightCalibration& calibration, RegistrationEnd* end);
