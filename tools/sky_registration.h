// Registration measured against a sample night's truth: the error of a list
// of measured shifts, and the error that the stars' own noise allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sky_truth.h"

// The smallest variance of a star's x and y that any measurement of this
// light can reach (the Cramer-Rao bound of a pixel-integrated Gaussian star
// of known flux, sky and seeing, every plane used, the dark subtracted), or
// false when the star is not wholly in the frame or clips.
bool StarPositionBound(const SkyTruth& truth, std::size_t light, const SkyStar& star, double* varianceX,
                       double* varianceY);

// The bound of one light's shift against the first light's, per coordinate:
// every star measured in both, combined by inverse variances.
struct ShiftBound {
  double varianceX = 0;
  double varianceY = 0;
  std::int32_t stars = 0;
};
void LightShiftBound(const SkyTruth& truth, std::size_t light, ShiftBound* bound);

// The bound of one light's angle against the first light's, in squared
// degrees: every star measured in both, each weighed by the inverse of its
// two positions' variances across its direction from the stars' weighted
// centre, the translation free. shared: the share of it that the reference's
// own noise gives, which every light registered on that reference shares, so
// that the angles of one night err alike by about its square root.
struct AngleBound {
  double variance = 0;
  double shared = 0;
  std::int32_t stars = 0;
};
void LightAngleBound(const SkyTruth& truth, std::size_t light, AngleBound* bound);

struct RegistrationFigures {
  std::int32_t lights = 0;         // lights after the reference
  std::int32_t registrable = 0;    // of them, the ones showing the field untouched
  std::int32_t registered = 0;     // of those, given a shift
  std::int32_t wronglyGiven = 0;   // shifts given to a light that shows no, another or a turned field
  double rmsError = 0;             // per coordinate, over the registered lights
  double largestError = 0;         // length of the largest error of one light
  std::string largestErrorLight;
  double rmsBound = 0;             // per coordinate, over the same lights
  double rmsAngleError = 0;        // degrees, for a list of rotations
  double largestAngleError = 0;
};

// Where the light's pixel (x, y) lies on the first light: R(angle) ((x, y) -
// c) + c + (dx, dy), c the frame's centre, angle in degrees from the x axis
// toward the y axis; for a light of the field, its shift at angle 0.
void TruePlacement(const SkyTruth& truth, std::size_t light, double* angle, double* dx, double* dy);

// names and shifts: the lights given a shift, in list order, and their
// shifts (the reference among them, at 0 0), valuesPerLight 2 for "dx dy", 3
// for "dx dy angle" (then turned and flipped lights are registrable). False
// when a name is not a light of the truth or the counts differ.
bool MeasureRegistration(const SkyTruth& truth, const std::vector<std::string>& names,
                         const std::vector<double>& shifts, std::size_t valuesPerLight, RegistrationFigures* figures);

// One registered light of a rotation list against the truth.
struct LightAngle {
  std::string name;
  int kind = LightOfTheField;
  double angle = 0;  // the truth's, degrees
  double error = 0;  // measured minus true, degrees, within -180 .. 180
  AngleBound bound;
};

// The registered lights after the reference that show the field, turned or
// not, of a list of "dx dy angle" (names and shifts as for
// MeasureRegistration); false as there.
bool MeasureAngles(const SkyTruth& truth, const std::vector<std::string>& names, const std::vector<double>& shifts,
                   std::vector<LightAngle>* angles);
