#include "sky_registration.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// A star counts when its whole measuring window lies in the frame.
constexpr double FrameMargin = 6.0;
constexpr double QuantisationVariance = 1.0 / 12.0;

// Shares of a Gaussian on pixels first .. first + count - 1 and their
// derivatives with respect to the centre.
void SharesAndSlopes(double centre, double sigma, std::int32_t first, std::int32_t count, std::vector<double>* shares,
                     std::vector<double>* slopes) {
  shares->resize(static_cast<std::size_t>(count));
  slopes->resize(static_cast<std::size_t>(count));
  double scale = 1.0 / (sigma * std::sqrt(2.0));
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
  double master = truth.darks.empty() ? 0.0 : oneDark / static_cast<double>(truth.darks.size());
  return (signal + darkLight) / truth.gain + truth.readNoise * truth.readNoise + QuantisationVariance + master;
}

void FramePosition(const SkyTruth& truth, std::size_t light, const SkyStar& star, double* u, double* v) {
  const SkyFrame& frame = truth.lights[light];
  *u = star.x - (static_cast<double>(frame.dx) - truth.minShiftX);
  *v = star.y - (static_cast<double>(frame.dy) - truth.minShiftY);
}

}  // namespace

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
  for (int p = 0; p < SkyPlanes; ++p) {
    double background = (truth.sky[p] + GlowAt(truth, p, star.x, star.y)) * response;
    double flux = star.flux[p] * response;
    double centre = flux * sharesX[static_cast<std::size_t>(reach)] * sharesY[static_cast<std::size_t>(reach)];
    if (truth.bias + background + truth.lightDarkScale * truth.darkCurrent + centre >= truth.adcMax - 1) return false;
    for (std::int32_t j = 0; j < side; ++j) {
      for (std::int32_t i = 0; i < side; ++i) {
        std::size_t a = static_cast<std::size_t>(i);
        std::size_t b = static_cast<std::size_t>(j);
        double variance = SampleVariance(truth, background + flux * sharesX[a] * sharesY[b]);
        double slopeX = flux * slopesX[a] * sharesY[b];
        double slopeY = flux * sharesX[a] * slopesY[b];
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
    informationX += 1.0 / (referenceX + frameX);
    informationY += 1.0 / (referenceY + frameY);
    ++bound->stars;
  }
  bound->varianceX = informationX > 0 ? 1.0 / informationX : INFINITY;
  bound->varianceY = informationY > 0 ? 1.0 / informationY : INFINITY;
}

bool MeasureRegistration(const SkyTruth& truth, const std::vector<std::string>& names,
                         const std::vector<double>& shifts, RegistrationFigures* figures) {
  *figures = RegistrationFigures();
  if (shifts.size() != 2 * names.size()) return false;
  double errorSquares = 0;
  double boundVariances = 0;
  std::size_t next = 0;
  for (std::size_t light = 0; light < truth.lights.size(); ++light) {
    const SkyFrame& frame = truth.lights[light];
    bool given = next < names.size() && names[next] == frame.name;
    std::size_t entry = next;
    if (given) ++next;
    if (light == 0) continue;
    ++figures->lights;
    if (frame.kind != LightOfTheField) {
      if (given) ++figures->wronglyGiven;
      continue;
    }
    ++figures->registrable;
    if (!given) continue;
    ++figures->registered;
    double ex = shifts[2 * entry] - static_cast<double>(frame.dx);
    double ey = shifts[2 * entry + 1] - static_cast<double>(frame.dy);
    errorSquares += ex * ex + ey * ey;
    if (std::hypot(ex, ey) > figures->largestError) {
      figures->largestError = std::hypot(ex, ey);
      figures->largestErrorLight = frame.name;
    }
    ShiftBound bound;
    LightShiftBound(truth, light, &bound);
    boundVariances += bound.varianceX + bound.varianceY;
  }
  if (next != names.size()) return false;
  if (figures->registered > 0) {
    figures->rmsError = std::sqrt(errorSquares / (2.0 * figures->registered));
    figures->rmsBound = std::sqrt(boundVariances / (2.0 * figures->registered));
  }
  return true;
}
