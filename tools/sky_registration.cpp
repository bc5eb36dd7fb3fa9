/*
 * Scores a list of measured shifts, with or without angles, against the placements in a sample
 * night's truth, and sets the errors beside the smallest that the stars' noise permits.
 * TruePlacement gives a light's turn and shift onto the first light, and FramePosition inverts it
 * to find where a canvas star falls in that light. StarPositionBound sums the pixels' information
 * there, and the shift and angle bounds combine its variances for a light and the first one. The
 * two measuring functions walk the truth's lights and the given names in step, so the names must
 * keep the truth's order.
 */
#include "sky_registration.h"

#include "sky_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

// A star counts when its whole measuring window lies in the frame.
constexpr double FrameMargin = 6.0;
// Rounding to whole counts leaves an error spread evenly over one step, whose variance is 1/12 of
// a step squared.
constexpr double QuantisationVariance = 1.0 / 12.0;

// Shares of a Gaussian on pixels first .. first + count - 1 and their
// derivatives with respect to the centre.
void SharesAndSlopes(double centre, double sigma, std::int32_t first, std::int32_t count, std::vector<double>* shares,
                     std::vector<double>* slopes) {
  shares->resize(static_cast<std::size_t>(count));
  slopes->resize(static_cast<std::size_t>(count));
  double scale = 1.0 / (sigma * std::sqrt(2.0));
  // When the centre moves up, light enters a pixel across its lower edge and leaves across its
  // upper one, each at the density there. The slope is therefore density(low) - density(high),
  // exact and without numerical differencing.
  auto density = [&](double edge) {
    double t = (edge - centre) / sigma;
    return std::exp(-0.5 * t * t) / (sigma * std::sqrt(2.0 * std::numbers::pi));
  };
  for (std::int32_t k = 0; k < count; ++k) {
    double low = first + k - 0.5;
    double high = low + 1.0;
    (*shares)[static_cast<std::size_t>(k)] = 0.5 * (std::erf((high - centre) * scale) - std::erf((low - centre) * scale));
    (*slopes)[static_cast<std::size_t>(k)] = density(low) - density(high);
  }
}

// Variance of one dark-subtracted light sample of the given signal, plane p:
// shot noise of the signal and of the lights' dark current, read noise and
// quantisation, and the master dark's own noise.
double SampleVariance(const SkyTruth& truth, double signal) {
  double darkLight = truth.lightDarkScale * truth.darkCurrent;
  double oneDark = truth.darkCurrent / truth.gain + truth.readNoise * truth.readNoise + QuantisationVariance;
  // The master dark counts as the mean of the darks, so its variance falls with their number: 16
  // darks leave a sixteenth of one dark's. Without darks the term is 0.
  double master = truth.darks.empty() ? 0.0 : oneDark / static_cast<double>(truth.darks.size());
  // Shot noise in recorded counts is the level over the gain: 400 counts at a gain of 2 add a
  // variance of 200.
  return (signal + darkLight) / truth.gain + truth.readNoise * truth.readNoise + QuantisationVariance + master;
}

// Where a star of the canvas lies in the light: the light's placement undone.
void FramePosition(const SkyTruth& truth, std::size_t light, const SkyStar& star, double* u, double* v) {
  double angle = 0, dx = 0, dy = 0;
  TruePlacement(truth, light, &angle, &dx, &dy);
  const double turn = angle * std::numbers::pi / 180.0;
  const double cx = 0.5 * (truth.frameWidth - 1);
  const double cy = 0.5 * (truth.frameHeight - 1);
  // Adding the smallest shift turns canvas coordinates into the first light's; taking off the
  // centre and the light's shift leaves an offset that the lines below turn back by the opposite
  // angle. For an unturned light with dx 4 and a smallest shift of -3, canvas x 50 gives u = 50 -
  // 3 - 4 = 43.
  const double rx = star.x + truth.minShiftX - cx - dx;
  const double ry = star.y + truth.minShiftY - cy - dy;
  *u = cx + std::cos(turn) * rx + std::sin(turn) * ry;
  *v = cy - std::sin(turn) * rx + std::cos(turn) * ry;
}

}  // namespace

void TruePlacement(const SkyTruth& truth, std::size_t light, double* angle, double* dx, double* dy) {
  const SkyFrame& frame = truth.lights[light];
  *angle = frame.kind == LightFlipped ? 180.0 : (frame.kind == LightRotated ? frame.rotation : 0.0);
  *dx = frame.dx;
  *dy = frame.dy;
  // A flipped light is a half turn about its own frame's centre, which leaves dx and dy as they
  // stand. Only a turn about the canvas centre changes the shift.
  if (frame.kind != LightRotated) return;
  // The field turned about the canvas centre C: D = R (c + o - C) + C + m - c,
  // o the light's offset on the canvas, m the smallest shifts, c the frame's centre.
  const double turn = frame.rotation * std::numbers::pi / 180.0;
  const double cx = 0.5 * (truth.frameWidth - 1);
  const double cy = 0.5 * (truth.frameHeight - 1);
  const double canvasX = 0.5 * (truth.canvasWidth - 1);
  const double canvasY = 0.5 * (truth.canvasHeight - 1);
  const double px = cx + frame.dx - truth.minShiftX - canvasX;
  const double py = cy + frame.dy - truth.minShiftY - canvasY;
  *dx = std::cos(turn) * px - std::sin(turn) * py + canvasX + truth.minShiftX - cx;
  *dy = std::sin(turn) * px + std::cos(turn) * py + canvasY + truth.minShiftY - cy;
}

bool StarPositionBound(const SkyTruth& truth, std::size_t light, const SkyStar& star, double* varianceX,
                       double* varianceY) {
  double u = 0;
  double v = 0;
  FramePosition(truth, light, star, &u, &v);
  if (u < FrameMargin || v < FrameMargin || u > truth.frameWidth - 1 - FrameMargin ||
      v > truth.frameHeight - 1 - FrameMargin) {
    return false;
  }
  double sigma = truth.lights[light].psfSigma;
  // The window runs six sigmas or more to each side, where a Gaussian has practically nothing
  // left, with a pixel to spare because its middle is floor(u) and not u. A sigma of 1.5 gives a
  // reach of 10 and a side of 21.
  std::int32_t reach = static_cast<std::int32_t>(std::ceil(6.0 * sigma)) + 1;
  std::int32_t x0 = static_cast<std::int32_t>(std::floor(u)) - reach;
  std::int32_t y0 = static_cast<std::int32_t>(std::floor(v)) - reach;
  std::int32_t side = 2 * reach + 1;
  std::vector<double> sharesX, slopesX, sharesY, slopesY;
  SharesAndSlopes(u, sigma, x0, side, &sharesX, &slopesX);
  SharesAndSlopes(v, sigma, y0, side, &sharesY, &slopesY);
  double informationX = 0;
  double informationY = 0;
  // Vignetting and dust dim the star and the sky where the star falls on the
  // sensor; a flat's gain scales signal and noise alike and adds no information.
  double response = SensorResponseAt(truth, u, v);
  // A raw Bayer frame keeps one plane a photosite: only that plane's sample informs.
  const std::string pattern = MosaicPatternOf(truth.format);
  const bool mosaic = !pattern.empty();
  for (int p = 0; p < SkyPlanes; ++p) {
    double background = (truth.sky[p] + GlowAt(truth, p, star.x, star.y)) * response;
    double flux = star.flux[p] * response;
    double centre = flux * sharesX[static_cast<std::size_t>(reach)] * sharesY[static_cast<std::size_t>(reach)];
    // Index reach is the pixel at floor(u), floor(v). If its expected level in one plane comes
    // within a count of adcMax, the star is dropped for all planes, as a clipped pixel no longer
    // follows the star's position.
    if (truth.bias + background + truth.lightDarkScale * truth.darkCurrent + centre >= truth.adcMax - 1) return false;
    for (std::int32_t j = 0; j < side; ++j) {
      for (std::int32_t i = 0; i < side; ++i) {
        // The pattern's rows are counted from the opposite end to the window's, hence the mirrored
        // row.
        if (mosaic && MosaicPlane(pattern, x0 + i, truth.frameHeight - 1 - (y0 + j)) != p) continue;
        std::size_t a = static_cast<std::size_t>(i);
        std::size_t b = static_cast<std::size_t>(j);
        double variance = SampleVariance(truth, background + flux * sharesX[a] * sharesY[b]);
        double slopeX = flux * slopesX[a] * sharesY[b];
        double slopeY = flux * sharesX[a] * slopesY[b];
        // The information of independent pixels adds up: each gives the squared slope of its
        // expected level over its variance, so the steep flanks tell much about the position and
        // the flat peak little. The bound is the inverse of the sum.
        informationX += slopeX * slopeX / variance;
        informationY += slopeY * slopeY / variance;
      }
    }
  }
  *varianceX = 1.0 / informationX;
  *varianceY = 1.0 / informationY;
  return informationX > 0 && informationY > 0;
}

void LightShiftBound(const SkyTruth& truth, std::size_t light, ShiftBound* bound) {
  *bound = ShiftBound();
  double informationX = 0;
  double informationY = 0;
  for (const SkyStar& star : truth.stars) {
    double referenceX = 0, referenceY = 0, frameX = 0, frameY = 0;
    if (!StarPositionBound(truth, 0, star, &referenceX, &referenceY) ||
        !StarPositionBound(truth, light, star, &frameX, &frameY)) {
      continue;
    }
    // A shift is the difference of two positions, so their variances add before the inverse is
    // taken. Ten stars with a variance of 0.01 in each light give 10 / 0.02 = 500, and so a bound
    // of 0.002.
    informationX += 1.0 / (referenceX + frameX);
    informationY += 1.0 / (referenceY + frameY);
    ++bound->stars;
  }
  bound->varianceX = informationX > 0 ? 1.0 / informationX : INFINITY;
  bound->varianceY = informationY > 0 ? 1.0 / informationY : INFINITY;
}

void LightAngleBound(const SkyTruth& truth, std::size_t light, AngleBound* bound) {
  *bound = AngleBound();
  struct Measured {
    double x = 0, y = 0;  // on the reference
    double referenceX = 0, referenceY = 0, frameX = 0, frameY = 0;
  };
  std::vector<Measured> stars;
  for (const SkyStar& star : truth.stars) {
    Measured m;
    if (!StarPositionBound(truth, 0, star, &m.referenceX, &m.referenceY) ||
        !StarPositionBound(truth, light, star, &m.frameX, &m.frameY)) {
      continue;
    }
    FramePosition(truth, 0, star, &m.x, &m.y);
    stars.push_back(m);
  }
  // The centre about which the angle and the translation separate: the stars'
  // mean weighted by their positions' information.
  double weights = 0, sumX = 0, sumY = 0;
  for (const Measured& m : stars) {
    const double w = 2.0 / (m.referenceX + m.frameX + m.referenceY + m.frameY);
    weights += w;
    sumX += w * m.x;
    sumY += w * m.y;
  }
  if (!(weights > 0)) {
    bound->variance = bound->shared = INFINITY;
    return;
  }
  const double centreX = sumX / weights;
  const double centreY = sumY / weights;
  // A turn by a small angle t moves a star at distance r by r t across its
  // direction: each star's information on t is r^2 over its variance there.
  double information = 0, referenceShare = 0;
  for (const Measured& m : stars) {
    const double rx = m.x - centreX;
    const double ry = m.y - centreY;
    const double r2 = rx * rx + ry * ry;
    // A star on the centre itself says nothing of a turn and has no direction to divide out.
    if (!(r2 > 0)) continue;
    const double acrossX = ry * ry / r2;  // squared components of the unit vector across the direction
    const double acrossY = rx * rx / r2;
    const double reference = m.referenceX * acrossX + m.referenceY * acrossY;
    const double frame = m.frameX * acrossX + m.frameY * acrossY;
    const double w = r2 / (reference + frame);
    information += w;
    // The best angle averages the stars' own angles with weights w, so the reference's part of its
    // variance is the sum of w squared times reference / r2, over the squared sum of the weights.
    // With equal noise in both lights, shared comes to half of the variance.
    referenceShare += w * w * reference / r2;
    ++bound->stars;
  }
  const double degreesSquared = (180.0 / std::numbers::pi) * (180.0 / std::numbers::pi);
  bound->variance = information > 0 ? degreesSquared / information : INFINITY;
  bound->shared = information > 0 ? degreesSquared * referenceShare / (information * information) : INFINITY;
}

bool MeasureRegistration(const SkyTruth& truth, const std::vector<std::string>& names,
                         const std::vector<double>& shifts, std::size_t valuesPerLight, RegistrationFigures* figures) {
  *figures = RegistrationFigures();
  if (shifts.size() != valuesPerLight * names.size()) return false;
  const bool rotations = valuesPerLight == 3;
  double errorSquares = 0;
  double angleSquares = 0;
  double boundVariances = 0;
  std::size_t next = 0;
  for (std::size_t light = 0; light < truth.lights.size(); ++light) {
    const SkyFrame& frame = truth.lights[light];
    // Names are matched in one pass: next moves on only when its name is the current light's. An
    // unknown or misplaced name holds it there to the end, and the check after the loop then
    // returns false.
    bool given = next < names.size() && names[next] == frame.name;
    std::size_t entry = next;
    if (given) ++next;
    if (light == 0) continue;
    ++figures->lights;
    const bool turned = frame.kind == LightRotated || frame.kind == LightFlipped;
    if (frame.kind != LightOfTheField && !(rotations && turned)) {
      if (given) ++figures->wronglyGiven;
      continue;
    }
    ++figures->registrable;
    if (!given) continue;
    ++figures->registered;
    double angle = 0, dx = 0, dy = 0;
    TruePlacement(truth, light, &angle, &dx, &dy);
    double ex = shifts[valuesPerLight * entry] - dx;
    double ey = shifts[valuesPerLight * entry + 1] - dy;
    errorSquares += ex * ex + ey * ey;
    if (std::hypot(ex, ey) > figures->largestError) {
      figures->largestError = std::hypot(ex, ey);
      figures->largestErrorLight = frame.name;
    }
    if (rotations) {
      // The remainder takes the short way round: 179.5 measured against a true -179.5 is an error
      // of -1 degree, not 359.
      const double angleError = std::remainder(shifts[valuesPerLight * entry + 2] - angle, 360.0);
      angleSquares += angleError * angleError;
      figures->largestAngleError = std::max(figures->largestAngleError, std::abs(angleError));
    }
    ShiftBound bound;
    LightShiftBound(truth, light, &bound);
    boundVariances += bound.varianceX + bound.varianceY;
  }
  if (next != names.size()) return false;
  if (figures->registered > 0) {
    // Each light adds two squared coordinates, so the mean is over twice the lights. Errors of 3
    // and 4 pixels in a single light give sqrt(25 / 2), about 3.54.
    figures->rmsError = std::sqrt(errorSquares / (2.0 * figures->registered));
    figures->rmsAngleError = std::sqrt(angleSquares / figures->registered);
    figures->rmsBound = std::sqrt(boundVariances / (2.0 * figures->registered));
  }
  return true;
}

// Matches names in one pass as MeasureRegistration does. The list is filled on the way, so after a
// false return for a leftover name it can still hold the lights matched before it.
bool MeasureAngles(const SkyTruth& truth, const std::vector<std::string>& names, const std::vector<double>& shifts,
                   std::vector<LightAngle>* angles) {
  angles->clear();
  if (shifts.size() != 3 * names.size()) return false;
  std::size_t next = 0;
  for (std::size_t light = 0; light < truth.lights.size(); ++light) {
    const SkyFrame& frame = truth.lights[light];
    const bool given = next < names.size() && names[next] == frame.name;
    const std::size_t entry = next;
    if (given) ++next;
    const bool field = frame.kind == LightOfTheField || frame.kind == LightRotated || frame.kind == LightFlipped;
    if (light == 0 || !given || !field) continue;
    LightAngle measured;
    measured.name = frame.name;
    measured.kind = frame.kind;
    double dx = 0, dy = 0;
    TruePlacement(truth, light, &measured.angle, &dx, &dy);
    measured.error = std::remainder(shifts[3 * entry + 2] - measured.angle, 360.0);
    LightAngleBound(truth, light, &measured.bound);
    angles->push_back(measured);
  }
  return next == names.size();
}
