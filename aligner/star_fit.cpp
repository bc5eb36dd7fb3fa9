#include "star_fit.h"

#include "linear_solve.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The fit: centre, amplitude, background and width free.
constexpr int FitParameters = 5;
constexpr double SmallestTrialSigma = 0.3;
constexpr double FarthestMove = 1.5;
constexpr int MostFitSteps = 40;
constexpr int MostDampingTries = 12;
constexpr double SettledStep = 1e-3;
// A sample the fit cannot explain: beyond 6 sigma of the background noise
// and a share of the star's own signal (its photon noise, its shape).
constexpr double OutlierSigmas = 6.0;
constexpr double OutlierShare = 0.3;
// A star's second moments are weighed by a circular Gaussian this many fitted
// sigmas wide, which keeps the window's noise out of them: wider lets more
// noise in, narrower leaves less of the star's own shape to undo the weight from.
constexpr double MomentWeightSigmas = 1.0;

// Parameters: centre x and y relative to the window's centre pixel, amplitude, background, sigma.
struct GaussianFit {
  double p[FitParameters] = {};
  double normal[FitParameters][FitParameters] = {};
  double gradient[FitParameters] = {};
  double squares = 0;
};

void ProfileAlongAxis(double centre, double sigma, double profile[FitSide], double offsets[FitSide]) {
  for (std::int32_t k = 0; k < FitSide; ++k) {
    offsets[k] = static_cast<double>(k - FitRadius) - centre;
    double d = offsets[k] / sigma;
    profile[k] = std::exp(-0.5 * d * d);
  }
}

// Sums over one axis of the window of products of the profile's factors:
// the Gaussian g, g times the offset o, g times o squared, and 1.
struct AxisSums {
  double gg = 0, go = 0, goo = 0, g = 0;  // g g, g (g o), g (g o o), g
  double oo = 0, ooo = 0, o = 0;           // (g o)(g o), (g o)(g o o), g o
  double oooo = 0, oo1 = 0;                // (g o o)(g o o), g o o
};

AxisSums SumAxis(const double profile[FitSide], const double offsets[FitSide], double weighted[FitSide],
                 double squared[FitSide]) {
  AxisSums sums;
  for (std::int32_t k = 0; k < FitSide; ++k) {
    const double g = profile[k];
    const double go = g * offsets[k];
    const double goo = go * offsets[k];
    weighted[k] = go;
    squared[k] = goo;
    sums.gg += g * g;
    sums.go += g * go;
    sums.goo += g * goo;
    sums.g += g;
    sums.oo += go * go;
    sums.ooo += go * goo;
    sums.o += go;
    sums.oooo += goo * goo;
    sums.oo1 += goo;
  }
  return sums;
}

// The Gaussian's value is a product of one factor per axis, and so is each
// derivative (the width's, a sum of two): every entry of the normal matrix is
// a product of two sums over one axis, and the gradient needs the residuals
// weighed along the rows once.
void BuildNormalEquations(const double values[FitPixels], GaussianFit* fit) {
  const double* p = fit->p;
  double gx[FitSide];
  double gy[FitSide];
  double ox[FitSide];
  double oy[FitSide];
  double xo[FitSide];
  double xoo[FitSide];
  double yo[FitSide];
  double yoo[FitSide];
  ProfileAlongAxis(p[0], p[4], gx, ox);
  ProfileAlongAxis(p[1], p[4], gy, oy);
  const AxisSums x = SumAxis(gx, ox, xo, xoo);
  const AxisSums y = SumAxis(gy, oy, yo, yoo);
  const double inverseSquare = 1.0 / (p[4] * p[4]);
  const double inverseCube = inverseSquare / p[4];
  const double amplitude = p[2];
  const double background = p[3];
  const double k2 = amplitude * inverseSquare;
  const double k3 = amplitude * inverseCube;
  // Residuals weighed along each row by g, g o, g o o and 1, then down the rows.
  double byG = 0, byO = 0, byOO = 0, byOne = 0, byGy = 0, byGyOO = 0;
  double squares = 0;
  for (std::int32_t j = 0; j < FitSide; ++j) {
    double rowG = 0, rowO = 0, rowOO = 0, rowOne = 0;
    for (std::int32_t i = 0; i < FitSide; ++i) {
      const double residual = values[j * FitSide + i] - (background + amplitude * (gx[i] * gy[j]));
      rowG += gx[i] * residual;
      rowO += xo[i] * residual;
      rowOO += xoo[i] * residual;
      rowOne += residual;
      squares += residual * residual;
    }
    byO += gy[j] * rowO;
    byGy += yo[j] * rowG;
    byG += gy[j] * rowG;
    byOne += rowOne;
    byOO += gy[j] * rowOO;
    byGyOO += yoo[j] * rowG;
  }
  double normal[FitParameters][FitParameters] = {};
  normal[0][0] = k2 * k2 * x.oo * y.gg;
  normal[1][0] = k2 * k2 * x.go * y.go;
  normal[1][1] = k2 * k2 * x.gg * y.oo;
  normal[2][0] = k2 * x.go * y.gg;
  normal[2][1] = k2 * x.gg * y.go;
  normal[2][2] = x.gg * y.gg;
  normal[3][0] = k2 * x.o * y.g;
  normal[3][1] = k2 * x.g * y.o;
  normal[3][2] = x.g * y.g;
  normal[3][3] = static_cast<double>(FitPixels);
  normal[4][0] = k2 * k3 * (x.ooo * y.gg + x.go * y.goo);
  normal[4][1] = k2 * k3 * (x.goo * y.go + x.gg * y.ooo);
  normal[4][2] = k3 * (x.goo * y.gg + x.gg * y.goo);
  normal[4][3] = k3 * (x.oo1 * y.g + x.g * y.oo1);
  normal[4][4] = k3 * k3 * (x.oooo * y.gg + 2.0 * x.goo * y.goo + x.gg * y.oooo);
  const double gradient[FitParameters] = {k2 * byO, k2 * byGy, byG, byOne, k3 * (byOO + byGyOO)};
  for (int a = 0; a < FitParameters; ++a) {
    fit->gradient[a] = gradient[a];
    for (int b = 0; b <= a; ++b) fit->normal[a][b] = fit->normal[b][a] = normal[a][b];
  }
  fit->squares = squares;
}

// Levenberg-Marquardt steps until the centre settles; false when no step helps
// from the start or the fit leaves the window. The fit ends holding the normal
// equations at its parameters.
bool FitGaussian(const double values[FitPixels], GaussianFit* fit) {
  BuildNormalEquations(values, fit);
  double damping = 1e-3;
  bool settled = false;
  for (int step = 0; step < MostFitSteps && !settled; ++step) {
    bool improved = false;
    for (int attempt = 0; attempt < MostDampingTries && !improved; ++attempt) {
      double damped[FitParameters][FitParameters];
      for (int a = 0; a < FitParameters; ++a) {
        for (int b = 0; b < FitParameters; ++b) damped[a][b] = fit->normal[a][b];
        damped[a][a] += damping * fit->normal[a][a];
      }
      double change[FitParameters];
      if (SolveSymmetric<FitParameters>(damped, fit->gradient, change)) {
        GaussianFit trial;
        for (int a = 0; a < FitParameters; ++a) trial.p[a] = fit->p[a] + change[a];
        trial.p[4] = std::max(trial.p[4], SmallestTrialSigma);
        BuildNormalEquations(values, &trial);
        if (trial.squares < fit->squares) {
          settled = std::abs(trial.p[0] - fit->p[0]) < SettledStep && std::abs(trial.p[1] - fit->p[1]) < SettledStep &&
                    std::abs(trial.p[4] - fit->p[4]) < SettledStep;
          *fit = trial;
          damping = std::max(damping * 0.1, 1e-9);
          improved = true;
          continue;
        }
      }
      damping *= 10;
    }
    if (!improved) settled = true;
    if (std::abs(fit->p[0]) > FarthestMove || std::abs(fit->p[1]) > FarthestMove) return false;
  }
  return settled;
}

bool ExplainsEverySample(const double values[FitPixels], const double p[FitParameters], double noise) {
  double gx[FitSide];
  double gy[FitSide];
  double ox[FitSide];
  double oy[FitSide];
  ProfileAlongAxis(p[0], p[4], gx, ox);
  ProfileAlongAxis(p[1], p[4], gy, oy);
  for (std::int32_t j = 0; j < FitSide; ++j) {
    for (std::int32_t i = 0; i < FitSide; ++i) {
      double signal = p[2] * gx[i] * gy[j];
      double residual = values[j * FitSide + i] - (p[3] + signal);
      if (std::abs(residual) > OutlierSigmas * noise + OutlierShare * std::abs(signal)) return false;
    }
  }
  return true;
}

// Standard error of the centre: the residuals' variance times the inverse
// normal matrix's entries for x and y.
bool CentreError(const GaussianFit& fit, double* error) {
  double variance = fit.squares / (FitPixels - FitParameters);
  double diagonal[2];
  for (int axis = 0; axis < 2; ++axis) {
    double unit[FitParameters] = {};
    unit[axis] = 1;
    double column[FitParameters];
    if (!SolveSymmetric<FitParameters>(fit.normal, unit, column)) return false;
    diagonal[axis] = column[axis];
  }
  *error = std::sqrt(variance * 0.5 * (diagonal[0] + diagonal[1]));
  return std::isfinite(*error) && *error > 0;
}

// The minor over the major axis of the star's image, from its second moments
// about the fitted centre, the fitted background taken off. The moments are
// weighed by a circular Gaussian of variance w: for a Gaussian star of
// covariance C the weighed moments M are the inverse of C^-1 + 1/w, so C^-1
// is M^-1 less 1/w on its diagonal, and the axes' ratio is the square root of
// the ratio of its eigenvalues. NaN when the moments show no ellipse (noise).
double Roundness(const double values[FitPixels], const double p[FitParameters]) {
  const double weightVariance = MomentWeightSigmas * MomentWeightSigmas * p[4] * p[4];
  double sum = 0, xx = 0, yy = 0, xy = 0;
  for (std::int32_t j = 0; j < FitSide; ++j) {
    const double dy = static_cast<double>(j - FitRadius) - p[1];
    for (std::int32_t i = 0; i < FitSide; ++i) {
      const double dx = static_cast<double>(i - FitRadius) - p[0];
      const double weight = std::exp(-0.5 * (dx * dx + dy * dy) / weightVariance);
      const double signal = weight * (values[j * FitSide + i] - p[3]);
      sum += signal;
      xx += signal * dx * dx;
      yy += signal * dy * dy;
      xy += signal * dx * dy;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(sum > 0)) return nan;
  xx /= sum;
  yy /= sum;
  xy /= sum;
  const double determinant = xx * yy - xy * xy;
  if (!(determinant > 0)) return nan;
  const double a = yy / determinant - 1.0 / weightVariance;
  const double b = -xy / determinant;
  const double c = xx / determinant - 1.0 / weightVariance;
  const double half = 0.5 * (a + c);
  const double spread = std::hypot(0.5 * (a - c), b);
  const double larger = half + spread;
  const double smaller = half - spread;
  if (!(smaller > 0) || !(larger > 0)) return nan;
  return std::sqrt(smaller / larger);
}

}  // namespace

bool MeasureWindow(const double values[FitPixels], std::int32_t cx, std::int32_t cy, double startX, double startY,
                   double level, double amplitude, double startSigma, double noise, Star* star) {
  GaussianFit fit;
  fit.p[0] = startX;
  fit.p[1] = startY;
  fit.p[2] = amplitude;
  fit.p[3] = level;
  fit.p[4] = startSigma;
  if (!FitGaussian(values, &fit)) return false;
  double sigma = fit.p[4];
  if (!(fit.p[2] > 0) || !(sigma >= SharpestSigma) || !(sigma <= BroadestSigma)) return false;
  if (!ExplainsEverySample(values, fit.p, noise)) return false;
  double error = 0;
  if (!CentreError(fit, &error)) return false;
  star->x = cx + fit.p[0];
  star->y = cy + fit.p[1];
  star->flux = fit.p[2] * 2.0 * 3.14159265358979323846 * sigma * sigma;
  star->sigma = sigma;
  star->error = error;
  star->roundness = Roundness(values, fit.p);
  return true;
}
