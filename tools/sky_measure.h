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

// Per canvas cell (index x * canvasHeight + y): 1 where a trail or a cosmic
// hit of the truth can have reached the stack: a sensor pixel's sample
// lands on the four cells around its canvas position.
void MarkOutlierCells(const SkyTruth& truth, std::vector<std::uint8_t>* cells);

// A stack with outliers against the stack of the same night without them:
// at every outlier cell and plane |stack - clean| over the clean stack's
// background noise (measured away from stars, defects and outliers), and
// the two stacks' background noise there.
struct OutlierFigures {
  std::int64_t cells = 0;
  double largestDeviation = 0;  // in units of the clean stack's noise
  double meanDeviation = 0;
  double cleanNoise[SkyPlanes] = {0, 0, 0};
  double noiseRatio[SkyPlanes] = {0, 0, 0};  // stack / clean
};

// False when an image is not of the canvas size or the background is too small to measure.
bool MeasureOutliers(const SkyImage& stack, const SkyImage& clean, const SkyTruth& truth, OutlierFigures* figures);

// What the sensor model predicts for the background, per plane.
struct NoisePrediction {
  double lightVariance[SkyPlanes];  // one light sample after dark subtraction, the master dark aside
  double masterDarkVariance;        // one sample of the master dark
  double lightWeightSquares;        // sum over the lights of a frame's squared bilinear weights
  double darkWeightSquares;         // sum over sensor pixels of (weights that came from it)^2
  double singleSigma[SkyPlanes];    // one dark-subtracted frame
  double sharingFactor[SkyPlanes];  // stack sigma = single sigma x sharingFactor / sqrt(lights)
  double stackSigma[SkyPlanes];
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

// Cells of the refused defects' unshifted positions that hold anything but
// 0 in some plane. In a light stacked alone at shift 0, nothing reaches a
// refused cell, so every one of them is exactly 0.
std::int64_t CountRefusedCellsWithSignal(const SkyImage& image, const SkyTruth& truth);

// What the sensor model makes of the same: the very hot pixels' 7 x 3
// blocks and the hot pixels, on the canvas.
std::int64_t ExpectedRefusedCells(const SkyTruth& truth);

// Mapping values for the converter: the darkest plane's background sits a
// little above 0, and the width comes from the reference's range (its widest
// plane's, as the converter reports it), so that two images given the same
// reference show the same contrast.
void ChooseDisplayRange(const SkyImage& image, const SkyImage& reference, double* low, double* high);
