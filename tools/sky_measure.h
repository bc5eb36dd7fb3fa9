// Measurements on the stacker's results for a sample night whose truth is
// known: background noise against the sensor model, star centroids against
// the true positions, what is left at the defects, and the refused pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "sky_files.h"
#include "sky_truth.h"

// Per canvas cell (index x * canvasHeight + y): 1 where the measurement of
// the background may look, 0 on stars, defects and their trails, the dead
// column's trail and the edges that not every light covers.
void MarkBackgroundCells(const SkyTruth& truth, std::vector<std::uint8_t>* usable);

// Robust standard deviation per plane (1.4826 x the median absolute
// deviation) of the image minus the glow, over the usable cells. False when
// the image is not of the canvas size or too few cells are usable.
bool MeasureBackgroundNoise(const SkyImage& image, const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                            double sigma[SkyPlanes]);

// The same over areas of binSide x binSide cells (those wholly usable, on a
// grid from the canvas origin): the robust sigma of the areas' means, times
// binSide, so that for independent cells it equals the sigma of one cell.
bool MeasureBinnedNoise(const SkyImage& image, const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                        std::int32_t binSide, double sigma[SkyPlanes]);

// Median per plane of the image minus the glow over the usable cells: the
// background level. False as for the noise.
bool MeasureBackgroundLevel(const SkyImage& image, const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                            double level[SkyPlanes]);

// The background of a dark-subtracted light: the sky, and the dark current
// the lights gathered beyond the darks'; bias and dark current are gone.
double ExpectedBackgroundLevel(const SkyTruth& truth, int plane);

// The canvas cells that every light covers whole (columns x0 to x1, rows y0
// to y1); false when the lights leave none.
struct CanvasArea {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = -1;
  std::int32_t y1 = -1;
};

bool CommonLightArea(const SkyTruth& truth, CanvasArea* area);

// How flat a stack's sky is over the common area, the glow taken off:
// the medians of 24 x 24 blocks clear of every star brighter than the
// stack's noise (cells where the dead column passed left out), and the
// median of every column against the median of the 10 columns either side.
struct FlatnessFigures {
  std::int32_t blocks = 0;
  double skyLevel[SkyPlanes] = {0, 0, 0};        // the median of the block medians
  double blockDeviation[SkyPlanes] = {0, 0, 0};  // the largest |block / sky level - 1|, percent
  double columnDeviation[SkyPlanes] = {0, 0, 0}; // of the largest size, signed, percent
  std::int32_t worstColumn[SkyPlanes] = {0, 0, 0};
};

constexpr std::int32_t FlatnessBlockSide = 24;
constexpr std::int32_t FlatnessColumnReach = 10;

// False when the stack is not of the canvas size or holds no clear block.
bool MeasureFlatness(const SkyImage& stack, const SkyTruth& truth, FlatnessFigures* figures);

// Per canvas cell (index x * canvasHeight + y): 1 where a trail, a cosmic
// hit or an occluder of the truth can have reached the stack: a sensor
// pixel's sample lands on the four cells around its canvas position.
void MarkOutlierCells(const SkyTruth& truth, std::vector<std::uint8_t>* cells);

// Aperture photometry of the truth's stars in a stack against a reference
// stack: each star's flux within AperturePhotometryRadius of its true
// position, all planes together, over each plane's median in the annulus
// from AnnulusInnerRadius to AnnulusOuterRadius; the stars taken are those
// of more than FluxStarPeak ADU at their peak whose annulus lies within the
// cells every light covers and whose aperture and annulus no cell the dead
// column reaches touches, and with reached given, whose aperture holds a cell
// marked there. |flux(stack) / flux(reference) - 1| in percent.
constexpr double AperturePhotometryRadius = 8.0;
constexpr double AnnulusInnerRadius = 12.0;
constexpr double AnnulusOuterRadius = 16.0;
constexpr double FluxStarPeak = 20.0;

struct StarFluxFigures {
  std::int32_t stars = 0;
  double largestError = 0;  // percent
  double meanError = 0;     // the mean of |ratio - 1|, percent
  double meanSignedError = 0;
};

// False when an image is not of the canvas size.
bool MeasureStarFluxes(const SkyImage& stack, const SkyImage& reference, const SkyTruth& truth,
                       const std::vector<std::uint8_t>* reached, StarFluxFigures* figures);

// A stack with outliers against the stack of the same night without them:
// at every outlier cell and plane |stack - clean| over the clean stack's
// background noise (measured away from stars, defects and outliers), the
// same on the sky (beyond StarClearFwhms FWHM of every star brighter than
// the stack's noise, within the cells every light covers), the mean signed stack - clean per
// plane, the flux of the stars an outlier reached, and the two stacks'
// background noise; then the mean signed stack - clean per plane over the
// outlier cells within the cells every light covers and away from those the
// dead column reaches, in ADU and in units of the clean stack's noise: the
// edges that only a few lights reach cannot outweigh the rest there.
constexpr double StarClearFwhms = 4.0;

struct OutlierFigures {
  std::int64_t cells = 0;
  double largestDeviation = 0;  // in units of the clean stack's noise
  double meanDeviation = 0;
  double largestSkyDeviation = 0;            // the same, away from the stars
  double meanOffset[SkyPlanes] = {0, 0, 0};  // ADU
  StarFluxFigures starFlux;
  double cleanNoise[SkyPlanes] = {0, 0, 0};
  double noiseRatio[SkyPlanes] = {0, 0, 0};  // stack / clean
  std::int64_t coveredCells = 0;
  double coveredOffset[SkyPlanes] = {0, 0, 0};       // ADU
  double coveredOffsetSigma[SkyPlanes] = {0, 0, 0};  // in units of the clean stack's noise
};

// False when an image is not of the canvas size or the background is too small to measure.
bool MeasureOutliers(const SkyImage& stack, const SkyImage& clean, const SkyTruth& truth, OutlierFigures* figures);

// The share of the weight a rejection refused: sum(rejected) / (sum(kept) +
// sum(rejected)) over the canvas, per plane and over the three, in percent,
// from the weights kept ("nbmoy.ima") and refused ("rejet.ima"). False when
// the two differ in size or hold no weight.
struct RefusedShare {
  double plane[SkyPlanes] = {0, 0, 0};
  double overall = 0;
};

bool MeasureRefusedShare(const SkyImage& kept, const SkyImage& rejected, RefusedShare* share);

// What the sensor model predicts for the background, per plane. Through
// vignetting or dust, or flat-fielded (optics), one light is a calibrated
// frame whose cells differ in level and noise: the sigmas and the stack's
// level are then the robust sigma and median of the mixture of the cells'
// modelled Gaussians over the usable cells, the figures the measurements'
// estimators give; the bilinear sharing's factor is their ratio.
struct NoisePrediction {
  double lightVariance[SkyPlanes];  // one light sample after dark subtraction, the master dark aside
  double masterDarkVariance;        // one sample of the master dark
  double lightWeightSquares;        // sum over the lights of a frame's squared bilinear weights
  double darkWeightSquares;         // sum over sensor pixels of (weights that came from it)^2
  double singleSigma[SkyPlanes];    // one dark-subtracted frame
  double sharingFactor[SkyPlanes];  // stack sigma = single sigma x sharingFactor / sqrt(lights)
  double stackSigma[SkyPlanes];
  bool optics = false;
  double stackLevel[SkyPlanes] = {0, 0, 0};         // with optics: the stack's background level as measured
  double flatNormalisation[SkyPlanes] = {1, 1, 1};  // with flats: the median response over the sensor's central third
};

void PredictBackgroundNoise(const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                            NoisePrediction* prediction);

struct StarCentroid {
  std::size_t star = 0;  // index into truth.stars
  double trueX = 0;
  double trueY = 0;
  double x = 0;  // intensity-weighted centroid, all planes together
  double y = 0;
  double error = 0;
  double expectedSigma = 0;  // the sensor model's noise of x and of y
};

// The count brightest stars that lie clear of the edges, the defects and
// other bright stars, each with its centroid measured around the truth.
void MeasureBrightStars(const SkyImage& stack, const SkyTruth& truth, const NoisePrediction& prediction,
                        std::size_t count, std::vector<StarCentroid>* centroids);

struct DefectResidue {
  std::int32_t checkedCells = 0;
  double worstExcess = 0;  // largest (value - local background) / sigma over every checked cell and plane
  std::int32_t worstX = -1;
  std::int32_t worstY = -1;
};

// Looks at every cell a refused defect (a very hot pixel with its 7 x 3
// block, or a hot pixel) can reach: its unshifted canvas position and, in
// every light, the four cells its sample is spread over. The noise of a cell
// is bounded from the weight that reached it ("nbmoy.ima"): refused shares
// only lower the squared weights, so sigma <= stack sigma x lights / weight.
void MeasureDefectResidue(const SkyImage& stack, const SkyImage& weights, const SkyTruth& truth,
                          const NoisePrediction& prediction, DefectResidue* residue);

// Canvas cells the stacker refuses by this mask: a NaN level in some plane,
// or one whose truncation reaches the refusal level.
std::int64_t CountRefusedCells(const SkyImage& mask, std::int32_t refuseLevel);

// Cells of the refused defects' unshifted positions (and, flat-fielded, of
// the photosites the flat refuses) that hold anything but 0 in some plane.
// In a light stacked alone at shift 0, nothing reaches a refused cell, so
// every one of them is exactly 0.
std::int64_t CountRefusedCellsWithSignal(const SkyImage& image, const SkyTruth& truth);

// What the sensor model makes of the same: the very hot pixels' 7 x 3
// blocks and the hot pixels, on the canvas, and on a flat-fielded night the
// photosites the flat refuses. Those alone:
std::int64_t ExpectedRefusedCells(const SkyTruth& truth);
void CountFlatRefusedPhotosites(const SkyTruth& truth, std::int64_t* photosites, std::int64_t* onDeadColumn);

// Mapping values for the converter: the darkest plane's background sits a
// little above 0, and the width comes from the reference's range (its widest
// plane's, as the converter reports it), so that two images given the same
// reference show the same contrast.
void ChooseDisplayRange(const SkyImage& image, const SkyImage& reference, double* low, double* high);
