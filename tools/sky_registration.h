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

struct RegistrationFigures {
  std::int32_t lights = 0;         // lights after the reference
  std::int32_t registrable = 0;    // of them, the ones showing the field untouched
  std::int32_t registered = 0;     // of those, given a shift
  std::int32_t wronglyGiven = 0;   // shifts given to a light that shows no, another or a turned field
  double rmsError = 0;             // per coordinate, over the registered lights
  double largestError = 0;         // length of the largest error of one light
  std::string largestErrorLight;
  double rmsBound = 0;             // per coordinate, over the same lights
};

// names and shifts: the lights given a shift, in list order, and their
// shifts (the reference among them, at 0 0). False when a name is not a
// light of the truth or the counts differ.
bool MeasureRegistration(const SkyTruth& truth, const std::vector<std::string>& names,
                         const std::vector<double>& shifts, RegistrationFigures* figures);
