/*
 * Predicts the level and noise that calibration and stacking leave in a cell of the background,
 * from the parameters of a simulated night. ModelSensorCalibration comes first and works out
 * response, gain and refusals for the sensor; GroupSharedSamples sorts the lights by the sensor
 * pixel they bring to a cell; ModelCell joins the two for one cell. The mixture functions then
 * turn many cells, each a Gaussian of its own, into one median and one robust sigma. They also
 * serve inside the calibration, for the median of the flat. Variances are carried throughout, and
 * roots are taken only where a sigma is needed.
 */
#include "sky_flat_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace {

// The variance of a rounding error spread evenly over one step of the converter.
constexpr double QuantisationVariance = 1.0 / 12.0;
constexpr double MadToSigma = 1.4826;
// A mixture's quantiles are sought between the means less and plus this many sigmas.
constexpr double MixtureReach = 10.0;

// Row by row, unlike the column order of SkyIndex.
std::size_t SensorIndex(const SkyTruth& truth, std::int32_t x, std::int32_t y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(truth.frameWidth) + static_cast<std::size_t>(x);
}

// Dark current of a normal pixel, none on the dead column.
double PixelDarkCurrent(const SkyTruth& truth, std::int32_t x) {
  return x == truth.deadColumn ? 0.0 : truth.darkCurrent;
}

// The flats' mean less the flat darks' mean at one pixel (without flat
// darks the flats keep their bias and dark current), and its variance.
void FlatAt(const SkyTruth& truth, int plane, std::int32_t x, double response, double* level, double* variance) {
  // Needs at least one flat, since the variance is divided by their number; ModelSensorCalibration
  // calls it only then.
  double light = truth.flatLevel * truth.flatTint[plane] * response;
  double dark = truth.flatExposure * PixelDarkCurrent(truth, x);
  double flats = static_cast<double>(truth.flats.size());
  double flatDarks = static_cast<double>(truth.flatDarks.size());
  *level = truth.flatDarks.empty() ? light + truth.bias + dark : light;
  *variance = SampleVariance(truth, light + dark) / flats;
  // Subtracting a mean removes its level but adds its noise. The dark current's shot noise
  // therefore counts twice, once in the flats and once in the flat darks.
  if (!truth.flatDarks.empty()) *variance += SampleVariance(truth, dark) / flatDarks;
}

double NormalCdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

double NormalDensity(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi); }

// The root of an increasing function between low and high: Newton steps,
// bisection whenever a step would leave the bracket. evaluate(x, &value, &slope).
template <typename Evaluate>
double SolveIncreasing(Evaluate evaluate, double low, double high, double start) {
  double x = std::clamp(start, low, high);
  for (int round = 0; round < 200; ++round) {
    double value = 0;
    double slope = 0;
    evaluate(x, &value, &slope);
    if (value < 0) {
      low = x;
    } else {
      high = x;
    }
    double next = slope > 0 ? x - value / slope : 0.5 * (low + high);
    // Written as a negation so that a NaN step also falls back to bisection.
    if (!(next > low && next < high)) next = 0.5 * (low + high);
    // The tolerance is relative for large x and absolute near zero.
    if (std::abs(next - x) <= 1e-12 * (1.0 + std::abs(x))) return next;
    x = next;
  }
  return x;
}

void MixtureSpan(const std::vector<double>& means, const std::vector<double>& sigmas, double* low, double* high) {
  *low = 0;
  *high = 0;
  // At ten sigmas beyond the outermost means the mixture's distribution is practically 0 or 1, so
  // its median lies inside the span. Without means both ends stay 0.
  for (std::size_t k = 0; k < means.size(); ++k) {
    double lowest = means[k] - MixtureReach * sigmas[k];
    double highest = means[k] + MixtureReach * sigmas[k];
    *low = k == 0 ? lowest : std::min(*low, lowest);
    *high = k == 0 ? highest : std::max(*high, highest);
  }
}

}  // namespace

bool NightHasOptics(const SkyTruth& truth) {
  return truth.vignetting > 0 || !truth.dust.empty() || NightIsFlatFielded(truth);
}

bool NightIsFlatFielded(const SkyTruth& truth) { return !truth.flats.empty(); }

double SampleVariance(const SkyTruth& truth, double signal) {
  // Shot noise in ADU has variance signal / gain when the gain is in electrons per ADU. With a
  // read noise of 3, a gain of 2 and a signal of 100 the sum is 9 + 50 + 0.083 = 59.083.
  return truth.readNoise * truth.readNoise + signal / truth.gain + QuantisationVariance;
}

double MasterDarkVariance(const SkyTruth& truth) {
  if (truth.darks.empty()) return 0;
  // Averaging n independent darks divides the variance of one by n.
  return SampleVariance(truth, truth.darkExposure * truth.darkCurrent) / static_cast<double>(truth.darks.size());
}

// Fills the response first, since the flats are computed from it, then treats the planes in turn.
// The refusal mask is shared: a pixel refused in one plane is refused in all.
void ModelSensorCalibration(const SkyTruth& truth, SensorCalibration* calibration) {
  std::size_t pixels = static_cast<std::size_t>(truth.frameWidth) * static_cast<std::size_t>(truth.frameHeight);
  calibration->response.assign(pixels, 0.0);
  calibration->refused.assign(pixels, 0);
  for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
    for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
      calibration->response[SensorIndex(truth, x, y)] = x == truth.deadColumn ? 0.0 : SensorResponseAt(truth, x, y);
    }
  }
  bool flats = NightIsFlatFielded(truth);
  for (int p = 0; p < SkyPlanes; ++p) {
    calibration->gain[p].assign(pixels, 1.0);
    calibration->flatRelativeVariance[p].assign(pixels, 0.0);
    calibration->normalisation[p] = 1.0;
    // Without flats the neutral values just assigned stand: gain 1, no added variance, no
    // refusals.
    if (!flats) continue;
    std::vector<double> level(pixels);
    std::vector<double> variance(pixels);
    for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
      for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
        std::size_t k = SensorIndex(truth, x, y);
        FlatAt(truth, p, x, calibration->response[k], &level[k], &variance[k]);
      }
    }
    // The stacker's median over the central third, of noisy flats: the median of their mixture.
    std::vector<double> means;
    std::vector<double> sigmas;
    std::int32_t width = truth.frameWidth;
    std::int32_t height = truth.frameHeight;
    // For a height of 100 this takes rows 33 to 66, the middle 34.
    for (std::int32_t y = height / 3; y < height - height / 3; ++y) {
      for (std::int32_t x = width / 3; x < width - width / 3; ++x) {
        means.push_back(level[SensorIndex(truth, x, y)]);
        sigmas.push_back(std::sqrt(variance[SensorIndex(truth, x, y)]));
      }
    }
    double median = means.empty() ? 0.0 : MixtureMedian(means, sigmas);
    calibration->normalisation[p] = median / (truth.flatLevel * truth.flatTint[p]);
    for (std::size_t k = 0; k < pixels; ++k) {
      double normalised = level[k] / median;
      // Kept relative, so that ModelCell can scale it by the square of whatever level the flat
      // divides. A level of 0 keeps the variance at 0 instead of dividing by it.
      if (level[k] > 0) calibration->flatRelativeVariance[p][k] = variance[k] / (level[k] * level[k]);
      // With a median of 20000, a level of 3000 gives 0.15 and is refused, while 16000 gives 0.8
      // and a gain of 1.25. The negated test refuses a NaN too, and the test against 0 protects
      // the division below.
      if (!(normalised >= FlatFloor && normalised > 0.0)) {
        calibration->refused[k] = 1;
        continue;
      }
      calibration->gain[p][k] = 1.0 / normalised;
    }
  }
}

void GroupSharedSamples(const SkyTruth& truth, const std::vector<std::size_t>& lights,
                        std::vector<SharedSamples>* groups) {
  // Keyed by whole offset: lights with the same key bring the same sensor pixel to a given cell,
  // which is what makes their calibration noise common.
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::pair<std::size_t, double>>> byOffset;
  for (std::size_t index : lights) {
    const SkyFrame& frame = truth.lights[index];
    // floor, not truncation, keeps the fraction in 0 to 1 for negative shifts. A dx of -1.25 gives
    // -2 and 0.75, so offset -2 weighs 0.25 and offset -1 weighs 0.75.
    double wholeX = std::floor(static_cast<double>(frame.dx));
    double wholeY = std::floor(static_cast<double>(frame.dy));
    double fx = static_cast<double>(frame.dx) - wholeX;
    double fy = static_cast<double>(frame.dy) - wholeY;
    double wx[2] = {1.0 - fx, fx};
    double wy[2] = {1.0 - fy, fy};
    for (int ox = 0; ox < 2; ++ox) {
      for (int oy = 0; oy < 2; ++oy) {
        double weight = wx[ox] * wy[oy];
        // A shift that is whole on both axes leaves a single offset of weight 1.
        if (weight == 0) continue;
        byOffset[{static_cast<std::int64_t>(wholeX) + ox, static_cast<std::int64_t>(wholeY) + oy}].push_back(
            {index, weight});
      }
    }
  }
  groups->clear();
  for (const auto& entry : byOffset) groups->push_back({entry.first.first, entry.first.second, entry.second});
}

// A cell sums, over the lights, the calibrated samples of the sensor pixels
// that reach it with their weights; the master dark and the master flat are
// the same in every light, so a sensor pixel's share of their noise adds up
// over the lights that brought it before it is squared.
void ModelCell(const SkyTruth& truth, const SensorCalibration& calibration, const std::vector<SharedSamples>& groups,
               std::int32_t x, std::int32_t y, CellModel* cell) {
  *cell = CellModel();
  double weighted[SkyPlanes] = {0, 0, 0};
  double darkVariance = MasterDarkVariance(truth);
  double glow[SkyPlanes];
  // The glow belongs to the canvas cell, not to the sensor pixel, so one value serves all groups.
  for (int p = 0; p < SkyPlanes; ++p) glow[p] = GlowAt(truth, p, x, y);
  for (const SharedSamples& group : groups) {
    // With x 10, minShiftX -3 and offsetX -2, the sensor column is 10 - 3 + 2 = 9.
    std::int64_t sx = x + truth.minShiftX - group.offsetX;
    std::int64_t sy = y + truth.minShiftY - group.offsetY;
    // Near the canvas edges some lights do not cover the cell; they bring neither signal nor
    // weight, as with refused pixels below.
    if (sx < 0 || sy < 0 || sx >= truth.frameWidth || sy >= truth.frameHeight) continue;
    std::size_t k = SensorIndex(truth, static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy));
    if (calibration.refused[k] != 0) continue;
    double response = calibration.response[k];
    double darkCurrent = PixelDarkCurrent(truth, static_cast<std::int32_t>(sx));
    double groupWeight = 0;
    for (const auto& share : group.shares) groupWeight += share.second;
    cell->weight += groupWeight;
    for (int p = 0; p < SkyPlanes; ++p) {
      double gain = calibration.gain[p][k];
      double groupLevel = 0;
      for (const auto& share : group.shares) {
        double signal = (SkyLevelOfLight(truth, p, share.first) + glow[p]) * response +
                        truth.lightDarkScale * darkCurrent;
        // The signal is counted above the bias, so only dark current is subtracted. The gain
        // multiplies what remains.
        double level = gain * (signal - truth.darkExposure * darkCurrent);
        groupLevel += share.second * level;
        // Noise of the light itself is independent from light to light, so its weights are squared
        // one by one.
        cell->variance[p] += share.second * share.second * gain * gain * SampleVariance(truth, signal);
      }
      weighted[p] += groupLevel;
      // Two lights of weight 0.5 in one group give 1 * 1 = 1 times the master dark's variance,
      // where independent noise would give 0.25 + 0.25 = 0.5.
      cell->variance[p] += gain * gain * darkVariance * groupWeight * groupWeight +
                           groupLevel * groupLevel * calibration.flatRelativeVariance[p][k];
    }
  }
  // A cell that no accepted pixel reaches keeps level, variance and weight at 0.
  if (cell->weight <= 0) return;
  for (int p = 0; p < SkyPlanes; ++p) {
    cell->level[p] = weighted[p] / cell->weight - glow[p];
    // The mean divides by the weight, hence its variance by the weight squared.
    cell->variance[p] /= cell->weight * cell->weight;
  }
}

// Finds the point where the averaged distribution functions reach one half, starting from the mean
// of the means. The slope handed to the solver is the mixture's density, the exact derivative.
double MixtureMedian(const std::vector<double>& means, const std::vector<double>& sigmas) {
  double low = 0;
  double high = 0;
  MixtureSpan(means, sigmas, &low, &high);
  double count = static_cast<double>(means.size());
  double start = 0;
  for (double mean : means) start += mean / count;
  auto evaluate = [&](double c, double* value, double* slope) {
    double cdf = 0;
    double density = 0;
    for (std::size_t k = 0; k < means.size(); ++k) {
      // Each sigma must be above 0.
      double z = (c - means[k]) / sigmas[k];
      cdf += NormalCdf(z);
      density += NormalDensity(z) / sigmas[k];
    }
    *value = cdf / count - 0.5;
    *slope = density / count;
  };
  return SolveIncreasing(evaluate, low, high, start);
}

// Looks for the half-width t for which median - t to median + t holds half of the mixture; that t
// is the median absolute deviation. The median must be that of the same mixture.
double MixtureRobustSigma(const std::vector<double>& means, const std::vector<double>& sigmas, double median) {
  double low = 0;
  double high = 0;
  MixtureSpan(means, sigmas, &low, &high);
  double count = static_cast<double>(means.size());
  double meanVariance = 0;
  for (double sigma : sigmas) meanVariance += sigma * sigma / count;
  auto evaluate = [&](double t, double* value, double* slope) {
    double inside = 0;
    double density = 0;
    for (std::size_t k = 0; k < means.size(); ++k) {
      double upper = (median + t - means[k]) / sigmas[k];
      double lower = (median - t - means[k]) / sigmas[k];
      inside += NormalCdf(upper) - NormalCdf(lower);
      // Both ends of the interval move with t, so both densities add to the slope.
      density += (NormalDensity(upper) + NormalDensity(lower)) / sigmas[k];
    }
    *value = inside / count - 0.5;
    *slope = density / count;
  };
  // The farther end of the span, so that the widest interval covers the whole mixture.
  double reach = std::max(high - median, median - low);
  // The start is exact for a single Gaussian: a sigma of 10 gives t = 6.745, and 1.4826 times that
  // is 10 again.
  return MadToSigma * SolveIncreasing(evaluate, 0.0, reach, std::sqrt(meanVariance) / MadToSigma);
}
