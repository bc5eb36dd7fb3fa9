// The calibrated background of a night seen through vignetting optics and
// dust, and flat-fielded when it has flats: each light sample, less the
// master dark, is multiplied by the master flat's gain (its plane's central
// median over the flats' mean less the flat darks' mean), and the stacker
// refuses the photosites whose normalised flat response is below the floor.
// Pixels then differ in level and noise, so the model is worked out cell by
// cell and summed up by the estimators the measurements use.
#pragma once

#include <cstdint>
#include <vector>

#include "sky_truth.h"

// The stacker's flat floor unless --flat-min says otherwise.
constexpr double FlatFloor = 0.2;

// True when the truth has vignetting, dust or flats.
bool NightHasOptics(const SkyTruth& truth);

// True when the night has flats, which the stacker is taken to have been given.
bool NightIsFlatFielded(const SkyTruth& truth);

// The variance of one raw sample holding this signal (ADU above the bias):
// read noise, shot noise and digitising.
double SampleVariance(const SkyTruth& truth, double signal);

// One sample of the master dark.
double MasterDarkVariance(const SkyTruth& truth);

// What calibration does at each sensor pixel (index y * frameWidth + x).
struct SensorCalibration {
  std::vector<double> response;  // light the optics let through; 0 on the dead column
  std::vector<double> gain[SkyPlanes];                  // the master flat's; 1 without flats
  std::vector<double> flatRelativeVariance[SkyPlanes];  // of the master flat; 0 without flats or light
  std::vector<std::uint8_t> refused;                    // 1 where the flat refuses the photosite
  // The master flat's normalisation: its central median over the flat light,
  // i.e. the median response over the central third of the sensor; 1 without flats.
  double normalisation[SkyPlanes] = {1, 1, 1};
};

void ModelSensorCalibration(const SkyTruth& truth, SensorCalibration* calibration);

// Which lights reach a canvas cell from which sensor pixel: the lights
// whose whole shift plus bilinear offset is (offsetX, offsetY) bring the
// sensor pixel (cell + minShift - offset) with their weights.
struct SharedSamples {
  std::int64_t offsetX = 0;
  std::int64_t offsetY = 0;
  std::vector<std::pair<std::size_t, double>> shares;  // light index, weight
};

// For the given lights (indices into truth.lights; the reference alone is {0}).
void GroupSharedSamples(const SkyTruth& truth, const std::vector<std::size_t>& lights,
                        std::vector<SharedSamples>* groups);

// One cell of the stack of those lights: its mean less the glow (as the
// measurements take the glow off), its variance and the weight it receives.
struct CellModel {
  double level[SkyPlanes] = {0, 0, 0};
  double variance[SkyPlanes] = {0, 0, 0};
  double weight = 0;
};

void ModelCell(const SkyTruth& truth, const SensorCalibration& calibration, const std::vector<SharedSamples>& groups,
               std::int32_t x, std::int32_t y, CellModel* cell);

// The median, and the robust sigma (1.4826 x the median absolute deviation),
// of the mixture of the Gaussians of these means and sigmas: what the
// measurements' estimators give over that many cells of those levels and noises.
double MixtureMedian(const std::vector<double>& means, const std::vector<double>& sigmas);
double MixtureRobustSigma(const std::vector<double>& means, const std::vector<double>& sigmas, double median);
