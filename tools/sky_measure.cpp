/*
 * Compares stacked sky images with the truth they were generated from, and predicts the noise
 * those comparisons should find. Truth becomes byte masks with one entry per canvas cell, and
 * robust medians then run over the cells a mask leaves. A caller builds the background mask with
 * MarkBackgroundCells, hands it to the noise and level measurements and to PredictBackgroundNoise,
 * and passes the resulting prediction on to MeasureBrightStars and MeasureDefectResidue. Sensor
 * coordinates become canvas coordinates by taking off the smallest shift and adding the light's
 * own. Measurements that return bool give false for images that do not fit together or for too
 * little data, and their outputs may then be partly filled.
 */
#include "sky_measure.h"

#include "sky_flat_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

namespace {

// For normally distributed values the median absolute deviation is about 0.6745 sigma, and 1 /
// 0.6745 = 1.4826.
constexpr double MadToSigma = 1.4826;
// Below this count the noise and level estimators return false rather than a figure that a handful
// of cells would decide.
constexpr std::size_t FewestBackgroundCells = 100;
// Star wings are excluded down to this level, far below any stack's noise.
constexpr double StarWingLevel = 0.05;
// Keep this a whole number: IterateCentroid truncates it for its loop bounds but compares
// distances with the full value, so a fraction could cut cells off the window.
constexpr double CentroidRadius = 5.0;
// The background ring starts beyond the centroid window, so a cell weighed as star light near the
// true position does not also set the background.
constexpr double AnnulusInner = 8.0;
constexpr double AnnulusOuter = 12.0;
// Half-side of the square that must be free of artefacts, and the radius searched for neighbours.
// The centroid search starts up to about 3 cells off and its window reaches 5 further, which stays
// inside 10.
constexpr std::int32_t StarClearance = 10;
// A neighbour is tolerated up to this share of the star's own peak: beside a star of peak 1000,
// one of 15 passes and one of 21 does not.
constexpr double NeighbourFraction = 0.02;
constexpr std::int32_t DefectMargin = 12;

// Lowest and highest whole-cell shift over the lights, both ends included. All four stay 0 when
// there are no lights.
struct ShiftSpan {
  std::int32_t lowX = 0;
  std::int32_t highX = 0;
  std::int32_t lowY = 0;
  std::int32_t highY = 0;
};

// Shifts are rounded down, not towards zero, because a sample lands on the cell below its position
// and on the next one. A shift of -1.25 counts as -2 and reaches cells -2 and -1.
void LightShiftSpan(const SkyTruth& truth, ShiftSpan* span) {
  *span = ShiftSpan();
  // The first light has to set the bounds by itself. Starting from the zeros instead would turn
  // shifts of 3 and 5 into a span of 0 to 5.
  bool first = true;
  for (const SkyFrame& frame : truth.lights) {
    std::int32_t x = static_cast<std::int32_t>(std::floor(static_cast<double>(frame.dx)));
    std::int32_t y = static_cast<std::int32_t>(std::floor(static_cast<double>(frame.dy)));
    span->lowX = first ? x : std::min(span->lowX, x);
    span->highX = first ? x : std::max(span->highX, x);
    span->lowY = first ? y : std::min(span->lowY, y);
    span->highY = first ? y : std::max(span->highY, y);
    first = false;
  }
}

// Masks run column by column: on a canvas 100 cells high, (2, 5) is entry 205. The sensor's
// refused table runs row by row, so the two indices must not be mixed. The cell must be on the
// canvas, since a negative coordinate would turn into a huge index.
std::size_t CellIndex(const SkyTruth& truth, std::int32_t x, std::int32_t y) {
  return static_cast<std::size_t>(x) * static_cast<std::size_t>(truth.canvasHeight) + static_cast<std::size_t>(y);
}

bool OnCanvas(const SkyTruth& truth, std::int32_t x, std::int32_t y) {
  return x >= 0 && y >= 0 && x < truth.canvasWidth && y < truth.canvasHeight;
}

// Both ends are included. Clipping lets callers pass rectangles that hang over the canvas or miss
// it altogether; those come out with x1 < x0 or y1 < y0 and mark nothing. Existing marks are kept.
void MarkRectangle(const SkyTruth& truth, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                   std::vector<std::uint8_t>* cells) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, truth.canvasWidth - 1);
  y1 = std::min(y1, truth.canvasHeight - 1);
  for (std::int32_t x = x0; x <= x1; ++x) {
    for (std::int32_t y = y0; y <= y1; ++y) (*cells)[CellIndex(truth, x, y)] = 1;
  }
}

// Cells a defect or the dead column can reach in some light (the trail of
// every whole shift and its bilinear neighbour), and the edges that some
// light leaves uncovered: 1 there.
void MarkArtefactCells(const SkyTruth& truth, std::vector<std::uint8_t>* cells) {
  // Wipes whatever the mask held, so this has to run before any function that adds marks to the
  // same mask.
  cells->assign(static_cast<std::size_t>(truth.canvasWidth) * static_cast<std::size_t>(truth.canvasHeight), 0);
  ShiftSpan span;
  LightShiftSpan(truth, &span);
  std::int32_t mx = truth.minShiftX;
  std::int32_t my = truth.minShiftY;
  // The light with the highest shift starts last, so it sets the first fully covered column, with
  // 3 cells of margin. With highX 4 and minShiftX -3 that is 4 + 3 + 3 = 10, and columns 0 to 9
  // are marked.
  std::int32_t firstX = span.highX - mx + 3;
  // The light with the lowest shift ends first. With lowX -3, minShiftX -3 and a frame 100 wide
  // this gives 97, and columns from 98 on are marked.
  std::int32_t lastX = span.lowX - mx + truth.frameWidth - 3;
  std::int32_t firstY = span.highY - my + 3;
  std::int32_t lastY = span.lowY - my + truth.frameHeight - 3;
  MarkRectangle(truth, 0, firstX - 1, 0, truth.canvasHeight - 1, cells);
  MarkRectangle(truth, lastX + 1, truth.canvasWidth - 1, 0, truth.canvasHeight - 1, cells);
  MarkRectangle(truth, 0, truth.canvasWidth - 1, 0, firstY - 1, cells);
  MarkRectangle(truth, 0, truth.canvasWidth - 1, lastY + 1, truth.canvasHeight - 1, cells);
  // A negative deadColumn means the sensor has none.
  if (truth.deadColumn >= 0) {
    std::int32_t x = truth.deadColumn - mx;
    // The column reaches x + lowX to x + highX + 1, the last being the bilinear neighbour; two
    // more columns on either side are margin.
    MarkRectangle(truth, x + span.lowX - 2, x + span.highX + 3, 0, truth.canvasHeight - 1, cells);
  }
  for (const SkyDefect& defect : truth.defects) {
    std::int32_t x = defect.x - mx;
    std::int32_t y = defect.y - my;
    // Sized for the largest defect, the 7 x 3 block of a very hot pixel: 3 cells to each side and
    // 1 up and down, one more on the high side for the bilinear neighbour, and one of margin all
    // round.
    MarkRectangle(truth, x + span.lowX - 4, x + span.highX + 5, y + span.lowY - 2, y + span.highY + 3, cells);
  }
  if (!NightIsFlatFielded(truth)) return;
  // Photosites the flat refuses (dust too dark, beside the dead column): their trails as a hot pixel's.
  SensorCalibration calibration;
  // The model is built after the early return, so nights without a flat do not pay for it.
  ModelSensorCalibration(truth, &calibration);
  for (std::int32_t sy = 0; sy < truth.frameHeight; ++sy) {
    for (std::int32_t sx = 0; sx < truth.frameWidth; ++sx) {
      std::size_t k = static_cast<std::size_t>(sy) * static_cast<std::size_t>(truth.frameWidth) +
                      static_cast<std::size_t>(sx);
      // The dead column's band is already marked above, over the full canvas height, so its
      // photosites need no rectangles of their own.
      if (sx == truth.deadColumn || calibration.refused[k] == 0) continue;
      // A single photosite: the trail of the shifts, the bilinear neighbour on the high side, and
      // one cell of margin.
      MarkRectangle(truth, sx - mx + span.lowX - 1, sx - mx + span.highX + 2, sy - my + span.lowY - 1,
                    sy - my + span.highY + 2, cells);
    }
  }
}

// Starts from the nominal sigma, so the result is not below it even when all frames are sharper,
// and is defined without any lights.
double SoftestSeeing(const SkyTruth& truth) {
  double sigma = truth.nominalPsfSigma;
  for (const SkyFrame& frame : truth.lights) sigma = std::max(sigma, frame.psfSigma);
  return sigma;
}

// Radius beyond which the star adds less than StarWingLevel in any frame;
// the peak grows by (nominal / sigma)^2 in a sharper frame, at most 1.3 here.
double StarReach(const SkyTruth& truth, const SkyStar& star) {
  // The factor is the largest peak growth allowed for in a sharper frame, while the width below
  // comes from the softest one. Pairing the two errs towards a larger radius.
  double peak = 1.3 * star.peak;
  // A fainter star would make the logarithm negative and its square root NaN.
  if (peak <= StarWingLevel) return 0;
  // Solves peak * exp(-r^2 / (2 sigma^2)) = StarWingLevel for r and adds 1.5 cells. A star of peak
  // 1000 gives 1300 / 0.05 = 26000, and with sigma 1.5 a radius of 1.5 * 4.51 + 1.5, about 8.3
  // cells.
  return SoftestSeeing(truth) * std::sqrt(2.0 * std::log(peak / StarWingLevel)) + 1.5;
}

// Adds to the marks already there and does not size the mask; MarkBackgroundCells runs
// MarkArtefactCells first for that reason. A star too faint to matter has reach 0 and marks a cell
// only if it sits exactly on its centre.
void MarkStarCells(const SkyTruth& truth, std::vector<std::uint8_t>* cells) {
  for (const SkyStar& star : truth.stars) {
    double reach = StarReach(truth, star);
    std::int32_t x0 = static_cast<std::int32_t>(std::floor(star.x - reach));
    std::int32_t x1 = static_cast<std::int32_t>(std::ceil(star.x + reach));
    std::int32_t y0 = static_cast<std::int32_t>(std::floor(star.y - reach));
    std::int32_t y1 = static_cast<std::int32_t>(std::ceil(star.y + reach));
    for (std::int32_t x = std::max(x0, 0); x <= std::min(x1, truth.canvasWidth - 1); ++x) {
      for (std::int32_t y = std::max(y0, 0); y <= std::min(y1, truth.canvasHeight - 1); ++y) {
        double dx = x - star.x;
        double dy = y - star.y;
        if (dx * dx + dy * dy <= reach * reach) (*cells)[CellIndex(truth, x, y)] = 1;
      }
    }
  }
}

// Takes linear time on average by partly sorting the caller's vector, whose order is lost. The
// vector must not be empty, because the middle element is read without a check; callers test for
// that or ask for a minimum count first.
double Median(std::vector<double>* values) {
  std::size_t middle = values->size() / 2;
  std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(middle), values->end());
  double upper = (*values)[middle];
  if (values->size() % 2 == 1) return upper;
  // After nth_element nothing before the middle exceeds it, so the largest of that part is the
  // lower of the two middle values. For 4, 1, 3, 2 the upper is 3, the lower 2 and the result 2.5.
  double lower = *std::max_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(middle));
  return 0.5 * (lower + upper);
}

// Replaces the caller's values by their distances from the median, so the vector cannot be used
// for anything else afterwards. A few wild cells barely count: 1, 2, 3, 4, 100 has median 3,
// distances 2, 1, 0, 1, 97 with median 1, and a sigma of 1.48.
double RobustSigma(std::vector<double>* values) {
  double centre = Median(values);
  for (double& value : *values) value = std::abs(value - centre);
  return MadToSigma * Median(values);
}

bool MatchesCanvas(const SkyImage& image, const SkyTruth& truth) {
  return image.width == truth.canvasWidth && image.height == truth.canvasHeight;
}

// One light sample at the background, dark-subtracted but for the master
// dark's own noise: read noise, shot noise of dark current and sky, digitising.
double LightSampleVariance(const SkyTruth& truth, int plane, double glow) {
  // Dark current, sky and glow add up before the variance is taken, since shot noise follows the
  // total. PredictBackgroundNoise passes the mean glow of the usable cells, MeasureDefectResidue
  // the glow at the one cell it tests.
  double electrons = truth.lightDarkScale * truth.darkCurrent + truth.sky[plane] + glow;
  return SampleVariance(truth, electrons);
}

// Measured from the floor so that it agrees with the whole shift used beside it: -1.25 is -2 plus
// 0.75, not -1 minus 0.25.
float FractionOf(float shift) {
  double whole = std::floor(static_cast<double>(shift));
  return static_cast<float>(static_cast<double>(shift) - whole);
}

// The stacker spreads each light sample over four cells with the weights
// (1-fx)(1-fy), fx(1-fy), (1-fx)fy, fx fy; a cell is a weighted mean over
// the lights. Its light noise sums the squared weights of every frame; its
// master dark noise sums, per sensor pixel, the weights that came from it,
// squared, since every light reads the same master dark.
void SumSquaredWeights(const SkyTruth& truth, double* lightSum, double* darkSum) {
  *lightSum = 0;
  // Keyed by the sensor pixel's offset from the cell. Lights with the same whole shift, or
  // neighbouring ones, put weight on the same key, and those shares have to add up before they are
  // squared.
  std::map<std::pair<std::int64_t, std::int64_t>, double> perSensorPixel;
  for (const SkyFrame& frame : truth.lights) {
    double fx = FractionOf(frame.dx);
    double fy = FractionOf(frame.dy);
    // The squares of the four weights factor into a term for x and one for y. A light on whole
    // cells adds 1 to the sum; one shifted by half a cell both ways adds 0.5 * 0.5 = 0.25.
    double wx[2] = {1.0 - fx, fx};
    double wy[2] = {1.0 - fy, fy};
    *lightSum += (wx[0] * wx[0] + wx[1] * wx[1]) * (wy[0] * wy[0] + wy[1] * wy[1]);
    std::int64_t sx = static_cast<std::int64_t>(std::floor(static_cast<double>(frame.dx)));
    std::int64_t sy = static_cast<std::int64_t>(std::floor(static_cast<double>(frame.dy)));
    for (int ox = 0; ox < 2; ++ox) {
      for (int oy = 0; oy < 2; ++oy) perSensorPixel[{sx + ox, sy + oy}] += wx[ox] * wy[oy];
    }
  }
  *darkSum = 0;
  // Two lights with no shift give one key with weight 2, so the sum is 4 and, over 2 * 2 lights,
  // the dark noise does not average down. One whole cell apart they give two keys of weight 1 and
  // a sum of 2.
  for (const auto& entry : perSensorPixel) *darkSum += entry.second * entry.second;
}

// Mean over the mask's nonzero cells, or 0 if there are none. The mask must cover the whole
// canvas.
double MeanGlow(const SkyTruth& truth, int plane, const std::vector<std::uint8_t>& usable) {
  double sum = 0;
  std::size_t count = 0;
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      if (usable[CellIndex(truth, x, y)] == 0) continue;
      sum += GlowAt(truth, plane, x, y);
      ++count;
    }
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

// Background under a spot: the glow plus the median of the image minus the
// glow over the given cells.
double LocalBackgroundOffset(const SkyImage& image, const SkyTruth& truth, int plane,
                             const std::vector<std::pair<std::int32_t, std::int32_t>>& cells) {
  std::vector<double> values;
  for (const auto& cell : cells) {
    values.push_back(SkySample(image, plane, cell.first, cell.second) - GlowAt(truth, plane, cell.first, cell.second));
  }
  // Median cannot take an empty list; without cells the background is taken to be the glow alone.
  return values.empty() ? 0 : Median(&values);
}

// Adds the planes after each has lost its own glow and offset, so a difference in background
// between planes does not look like star light. It can be negative in the noise.
double StarSignal(const SkyImage& stack, const SkyTruth& truth, const double offset[SkyPlanes], std::int32_t x,
                  std::int32_t y) {
  double sum = 0;
  for (int p = 0; p < SkyPlanes; ++p) sum += SkySample(stack, p, x, y) - GlowAt(truth, p, x, y) - offset[p];
  return sum;
}

// Searches 7 x 7 cells around the given position. On a tie the cell met first wins, and if none is
// on the canvas the outputs stay as the caller set them, which is why MeasureCentroid fills them
// beforehand.
void BrightestCellNear(const SkyImage& stack, const SkyTruth& truth, const double offset[SkyPlanes], double x, double y,
                       double* bestX, double* bestY) {
  std::int32_t cx = static_cast<std::int32_t>(std::lround(x));
  std::int32_t cy = static_cast<std::int32_t>(std::lround(y));
  // Starts far below any real signal, so that a patch where every cell is negative still yields
  // its brightest cell.
  double best = -1e300;
  for (std::int32_t i = cx - 3; i <= cx + 3; ++i) {
    for (std::int32_t j = cy - 3; j <= cy + 3; ++j) {
      if (!OnCanvas(truth, i, j)) continue;
      double signal = StarSignal(stack, truth, offset, i, j);
      if (signal > best) {
        best = signal;
        *bestX = i;
        *bestY = j;
      }
    }
  }
}

// Centroid over the cells within CentroidRadius of the estimate, the window
// re-centred on each new estimate until it settles.
void IterateCentroid(const SkyImage& stack, const SkyTruth& truth, const double offset[SkyPlanes], double* x,
                     double* y) {
  // The cap ends the loop when the window keeps switching between two sets of cells and the
  // estimate never settles.
  for (int round = 0; round < 50; ++round) {
    double sum = 0;
    double sumX = 0;
    double sumY = 0;
    // From here the loops run 12 cells each way, enough to hold the circle at any fraction: at x =
    // 20.3 they cover 15 to 26, the circle 15.3 to 25.3. The distance test below decides which
    // cells count.
    std::int32_t x0 = static_cast<std::int32_t>(std::floor(*x - CentroidRadius));
    std::int32_t y0 = static_cast<std::int32_t>(std::floor(*y - CentroidRadius));
    for (std::int32_t i = x0; i <= x0 + 2 * static_cast<std::int32_t>(CentroidRadius) + 1; ++i) {
      for (std::int32_t j = y0; j <= y0 + 2 * static_cast<std::int32_t>(CentroidRadius) + 1; ++j) {
        double dx = i - *x;
        double dy = j - *y;
        if (!OnCanvas(truth, i, j) || dx * dx + dy * dy > CentroidRadius * CentroidRadius) continue;
        double signal = StarSignal(stack, truth, offset, i, j);
        sum += signal;
        sumX += signal * i;
        sumY += signal * j;
      }
    }
    // Without positive flux the weighted mean has no meaning, so the last estimate stands.
    if (sum <= 0) return;
    double nextX = sumX / sum;
    double nextY = sumY / sum;
    // Has to be evaluated before the old estimate is overwritten just below.
    bool settled = std::abs(nextX - *x) < 1e-7 && std::abs(nextY - *y) < 1e-7;
    *x = nextX;
    *y = nextY;
    if (settled) return;
  }
}

// Takes the background from a ring around the true position, moves to the brightest cell nearby,
// then refines from there. The offsets come first because both later steps subtract them.
void MeasureCentroid(const SkyImage& stack, const SkyTruth& truth, const SkyStar& star, double* x, double* y) {
  std::vector<std::pair<std::int32_t, std::int32_t>> annulus;
  // The cast truncates towards zero, so one extra cell is taken on each side and the radius test
  // picks the ring's real members.
  for (std::int32_t i = static_cast<std::int32_t>(star.x - AnnulusOuter) - 1; i <= star.x + AnnulusOuter + 1; ++i) {
    for (std::int32_t j = static_cast<std::int32_t>(star.y - AnnulusOuter) - 1; j <= star.y + AnnulusOuter + 1; ++j) {
      double r = std::hypot(i - star.x, j - star.y);
      if (OnCanvas(truth, i, j) && r >= AnnulusInner && r <= AnnulusOuter) annulus.push_back({i, j});
    }
  }
  double offset[SkyPlanes];
  for (int p = 0; p < SkyPlanes; ++p) offset[p] = LocalBackgroundOffset(stack, truth, p, annulus);
  *x = star.x;
  *y = star.y;
  // Starting from the brightest cell rather than from the truth lets a star that was stacked a few
  // cells off still be centred, so its displacement shows up in the error.
  BrightestCellNear(stack, truth, offset, star.x, star.y, x, y);
  IterateCentroid(stack, truth, offset, x, y);
}

// Noise of the centroid along one axis: the background noise weighted by
// the distance from the centre over the window, over the star's flux, and
// the star's own shot noise. The window is wide, so the noise that counts is
// the lights' before bilinear sharing smoothed it: stack sigma / sharing factor.
// Through the optics the star's light is scaled by the response where the
// reference light sees it and, flat-fielded, by the flat's gain there: its
// shot noise by the gain squared.
double CentroidSigma(const SkyTruth& truth, const NoisePrediction& prediction, const SkyStar& star) {
  double response = 1;
  double gain[SkyPlanes] = {1, 1, 1};
  if (NightHasOptics(truth)) {
    response = SensorResponseAt(truth, star.x + truth.minShiftX, star.y + truth.minShiftY);
    // Without a flat the gain stays 1 and the response alone dims the star. With one, gain times
    // response equals the flat's normalisation, so the flux comes out even across the frame.
    for (int p = 0; p < SkyPlanes && NightIsFlatFielded(truth); ++p) gain[p] = prediction.flatNormalisation[p] / response;
  }
  double flux = 0;
  double shotFlux = 0;
  double background = 0;
  for (int p = 0; p < SkyPlanes; ++p) {
    flux += star.flux[p] * response * gain[p];
    // A signal multiplied by a gain has its variance multiplied by the gain squared, hence one
    // more factor here than in the flux.
    shotFlux += star.flux[p] * response * gain[p] * gain[p];
    // Undoes the smoothing of the bilinear shares: a stack sigma of 4 with sharing factor 0.8
    // counts as 5. A factor of 0 means there is no prediction and adds no noise.
    double unshared = prediction.sharingFactor[p] > 0 ? prediction.stackSigma[p] / prediction.sharingFactor[p] : 0;
    background += unshared * unshared;
  }
  // An enormous sigma stands for no usable prediction, so that any error divided by it comes out
  // close to zero.
  if (flux <= 0 || truth.lights.empty()) return 1e300;
  // The sum of x squared over the cells of a disc, taken as an integral: pi * R^4 / 4, about 491
  // for a radius of 5. Noise far from the centre has the longest lever on the centroid.
  double distanceSquares = std::numbers::pi * std::pow(CentroidRadius, 4) / 4.0;
  // The centroid's shot variance is the seeing variance over the number of electrons collected.
  // With sigma 1.5 and 10000 electrons that is 2.25 / 10000, or 0.015 cells. The last factor
  // carries the flat's gain and is 1 without it.
  double shot = SoftestSeeing(truth) * SoftestSeeing(truth) /
                (flux * truth.gain * static_cast<double>(truth.lights.size())) * (shotFlux / flux);
  return std::sqrt(background * distanceSquares / (flux * flux) + shot);
}

// A star whose 21 x 21 surroundings leave the canvas counts as not clear, so stars near the border
// are passed over.
bool ClearOfArtefacts(const SkyTruth& truth, const std::vector<std::uint8_t>& artefacts, const SkyStar& star) {
  std::int32_t cx = static_cast<std::int32_t>(std::lround(star.x));
  std::int32_t cy = static_cast<std::int32_t>(std::lround(star.y));
  for (std::int32_t x = cx - StarClearance; x <= cx + StarClearance; ++x) {
    for (std::int32_t y = cy - StarClearance; y <= cy + StarClearance; ++y) {
      if (!OnCanvas(truth, x, y) || artefacts[CellIndex(truth, x, y)] != 0) return false;
    }
  }
  return true;
}

// Compares peaks within a circle of StarClearance cells. Brightness is relative to the star
// itself, so of a close pair the bright one can pass while the faint one fails.
bool ClearOfNeighbours(const SkyTruth& truth, std::size_t index) {
  const SkyStar& star = truth.stars[index];
  for (std::size_t k = 0; k < truth.stars.size(); ++k) {
    const SkyStar& other = truth.stars[k];
    if (k == index || std::hypot(other.x - star.x, other.y - star.y) > StarClearance) continue;
    if (other.peak > NeighbourFraction * star.peak) return false;
  }
  return true;
}

void AddCell(const SkyTruth& truth, std::int32_t x, std::int32_t y,
             std::vector<std::pair<std::int32_t, std::int32_t>>* cells) {
  // Dropping cells outside the canvas here lets users of these lists index masks and images
  // without checking again. Repeated cells are kept.
  if (OnCanvas(truth, x, y)) cells->push_back({x, y});
}

// The unshifted position of a refused defect (its 7 x 3 block for a very hot pixel).
void UnshiftedDefectCells(const SkyTruth& truth, const SkyDefect& defect,
                          std::vector<std::pair<std::int32_t, std::int32_t>>* cells) {
  // Sensor position less the smallest shift: column 50 with minShiftX -3 is canvas column 53. This
  // is where a light with zero shift would put it.
  std::int32_t cx = defect.x - truth.minShiftX;
  std::int32_t cy = defect.y - truth.minShiftY;
  std::int32_t halfX = defect.kind == DefectVeryHot ? 3 : 0;
  std::int32_t halfY = defect.kind == DefectVeryHot ? 1 : 0;
  for (std::int32_t x = cx - halfX; x <= cx + halfX; ++x) {
    for (std::int32_t y = cy - halfY; y <= cy + halfY; ++y) AddCell(truth, x, y, cells);
  }
}

// The canvas cells the mask refuses: the refused defects' unshifted
// positions and, flat-fielded, the photosites the flat refuses.
void MarkRefusedCells(const SkyTruth& truth, std::vector<std::uint8_t>* refused) {
  refused->assign(static_cast<std::size_t>(truth.canvasWidth) * static_cast<std::size_t>(truth.canvasHeight), 0);
  std::vector<std::pair<std::int32_t, std::int32_t>> cells;
  for (const SkyDefect& defect : truth.defects) {
    // Warm pixels are not refused, so they leave no cells in the mask.
    if (defect.kind == DefectWarm) continue;
    cells.clear();
    UnshiftedDefectCells(truth, defect, &cells);
    for (const auto& cell : cells) (*refused)[CellIndex(truth, cell.first, cell.second)] = 1;
  }
  if (!NightIsFlatFielded(truth)) return;
  SensorCalibration calibration;
  ModelSensorCalibration(truth, &calibration);
  for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
    for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
      // Reads the sensor table row by row, while the mask below is written column by column
      // through CellIndex.
      std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(truth.frameWidth) +
                      static_cast<std::size_t>(x);
      // The smallest shift can move a photosite off the canvas, and CellIndex does no checking.
      if (calibration.refused[k] != 0 && OnCanvas(truth, x - truth.minShiftX, y - truth.minShiftY)) {
        (*refused)[CellIndex(truth, x - truth.minShiftX, y - truth.minShiftY)] = 1;
      }
    }
  }
}

// Where each light would spread the defect's own sample if it were not refused.
void DefectTrailCells(const SkyTruth& truth, const SkyDefect& defect,
                      std::vector<std::pair<std::int32_t, std::int32_t>>* cells) {
  for (const SkyFrame& frame : truth.lights) {
    std::int32_t x = defect.x - truth.minShiftX + static_cast<std::int32_t>(std::floor(static_cast<double>(frame.dx)));
    std::int32_t y = defect.y - truth.minShiftY + static_cast<std::int32_t>(std::floor(static_cast<double>(frame.dy)));
    // The 2 x 2 cells that share a sample. Lights with equal whole shifts add the same cells
    // again.
    for (std::int32_t i = 0; i < 2; ++i) {
      for (std::int32_t j = 0; j < 2; ++j) AddCell(truth, x + i, y + j, cells);
    }
  }
}

// Background around a defect: a margin of 12 cells around everything the
// defect can reach, less that region itself and the cells no weight reached.
void DefectSurroundings(const SkyTruth& truth, const SkyImage& weights, const SkyDefect& defect,
                        std::vector<std::pair<std::int32_t, std::int32_t>>* cells) {
  cells->clear();
  ShiftSpan span;
  LightShiftSpan(truth, &span);
  std::int32_t cx = defect.x - truth.minShiftX;
  std::int32_t cy = defect.y - truth.minShiftY;
  // The span is widened to include 0 because the unshifted position is tested too, even if no
  // light has zero shift. With shifts from 2 to 5 the excluded region runs from cx - 4 to cx + 10.
  std::int32_t nearX0 = cx + std::min(span.lowX, 0) - 4;
  std::int32_t nearX1 = cx + std::max(span.highX, 0) + 5;
  std::int32_t nearY0 = cy + std::min(span.lowY, 0) - 2;
  std::int32_t nearY1 = cy + std::max(span.highY, 0) + 3;
  for (std::int32_t x = nearX0 - DefectMargin; x <= nearX1 + DefectMargin; ++x) {
    for (std::int32_t y = nearY0 - DefectMargin; y <= nearY1 + DefectMargin; ++y) {
      bool near = x >= nearX0 && x <= nearX1 && y >= nearY0 && y <= nearY1;
      // A cell without weight holds no sample and would drag the median towards an empty value.
      // The first plane's weight is taken to speak for all of them.
      if (OnCanvas(truth, x, y) && !near && SkySample(weights, 0, x, y) > 0) cells->push_back({x, y});
    }
  }
}

// NaN needs its own test because comparing it with the limit gives false. Levels are truncated
// first, so with a limit of 3 a level of 2.9 counts as 2 and passes.
bool RefusedLevel(float level, std::int32_t refuseLevel) {
  return std::isnan(level) || std::trunc(static_cast<double>(level)) >= refuseLevel;
}

// Skips NaN cells and gives 0 and 0 for a plane that has nothing else. The flag keeps those zeros
// from acting as real values when a plane lies wholly above or below 0.
void PlaneRange(const SkyImage& image, int plane, double* low, double* high) {
  *low = 0;
  *high = 0;
  bool first = true;
  for (std::int32_t x = 0; x < image.width; ++x) {
    for (std::int32_t y = 0; y < image.height; ++y) {
      double value = SkySample(image, plane, x, y);
      if (std::isnan(value)) continue;
      *low = first ? value : std::min(*low, value);
      *high = first ? value : std::max(*high, value);
      first = false;
    }
  }
}

// Works on a copy, so the partial sorting inside Median does not touch the image.
double PlaneMedian(const SkyImage& image, int plane) {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  for (std::int32_t x = 0; x < image.width; ++x) {
    for (std::int32_t y = 0; y < image.height; ++y) values.push_back(SkySample(image, plane, x, y));
  }
  return values.empty() ? 0 : Median(&values);
}

// The noise of one cell from the differences of cells two columns apart,
// which share no light sample and feel no gradient; false for too few cells.
bool DifferenceNoise(const SkyImage& image, int plane, const CanvasArea& area, double* sigma) {
  std::vector<double> differences;
  // A steady slope adds the same amount to each difference, and RobustSigma removes it with the
  // median. The difference of two independent cells has twice the variance, hence the division by
  // the square root of 2: a spread of 2.83 means 2 per cell.
  for (std::int32_t x = area.x0; x + 2 <= area.x1; ++x) {
    for (std::int32_t y = area.y0; y <= area.y1; ++y) {
      differences.push_back(SkySample(image, plane, x + 2, y) - SkySample(image, plane, x, y));
    }
  }
  if (differences.size() < FewestBackgroundCells) return false;
  *sigma = RobustSigma(&differences) / std::sqrt(2.0);
  return true;
}

// Adds a disc to a mask that is already sized, clipped to the canvas. Distances are measured from
// the exact centre, not from the nearest cell.
void MarkDisc(const SkyTruth& truth, double cx, double cy, double reach, std::vector<std::uint8_t>* cells) {
  for (std::int32_t x = std::max(0, static_cast<std::int32_t>(std::floor(cx - reach)));
       x <= std::min(truth.canvasWidth - 1, static_cast<std::int32_t>(std::ceil(cx + reach))); ++x) {
    for (std::int32_t y = std::max(0, static_cast<std::int32_t>(std::floor(cy - reach)));
         y <= std::min(truth.canvasHeight - 1, static_cast<std::int32_t>(std::ceil(cy + reach))); ++y) {
      if (std::hypot(x - cx, y - cy) <= reach) (*cells)[CellIndex(truth, x, y)] = 1;
    }
  }
}

// Cells within reach of every source brighter than the noise: the stars by
// their peak, the galaxies by their discs.
void MarkSourcesAbove(const SkyTruth& truth, double noise, std::vector<std::uint8_t>* cells) {
  cells->assign(static_cast<std::size_t>(truth.canvasWidth) * static_cast<std::size_t>(truth.canvasHeight), 0);
  double seeing = SoftestSeeing(truth);
  for (const SkyStar& star : truth.stars) {
    double peak = 1.3 * star.peak;
    // The same radius as in StarReach, but down to the image's noise. The noise must be above 0,
    // or the radius would be infinite; MeasureFlatness makes sure by passing at least
    // StarWingLevel.
    if (peak > noise) MarkDisc(truth, star.x, star.y, seeing * std::sqrt(2.0 * std::log(peak / noise)) + 1.5, cells);
  }
  for (const SkyGalaxy& galaxy : truth.galaxies) {
    // Galaxies are marked whatever their brightness. Adding the seeing to the disc's sigma gives
    // more than their true combined width, so the mask errs on the wide side.
    MarkDisc(truth, galaxy.x, galaxy.y, 3.0 * (galaxy.discSigma + seeing) + 1.5, cells);
  }
}

// Cells nearer than StarClearFwhms FWHM of the softest seeing to a star
// brighter than the noise, or to a galaxy's disc.
void MarkNearStars(const SkyTruth& truth, double noise, std::vector<std::uint8_t>* cells) {
  cells->assign(static_cast<std::size_t>(truth.canvasWidth) * static_cast<std::size_t>(truth.canvasHeight), 0);
  double seeing = SoftestSeeing(truth);
  double reach = StarClearFwhms * FwhmPerSigma * seeing;
  for (const SkyStar& star : truth.stars) {
    // Unlike MarkSourcesAbove, the radius is the same for all stars that clear the noise, since it
    // is a distance in seeing widths and not a brightness limit.
    if (1.3 * star.peak > noise) MarkDisc(truth, star.x, star.y, reach, cells);
  }
  for (const SkyGalaxy& galaxy : truth.galaxies) {
    MarkDisc(truth, galaxy.x, galaxy.y, 3.0 * galaxy.discSigma + reach, cells);
  }
}

// The canvas cells an occluder's columns reach in its light: the rectangle
// their corners span, with the bilinear neighbour.
void MarkOccludedCells(const SkyTruth& truth, const SkyOccluder& occluder, std::vector<std::uint8_t>* cells) {
  // An empty column range means the occluder covers nothing; x1 is the first column past it.
  if (occluder.x1 <= occluder.x0) return;
  for (const SkyFrame& light : truth.lights) {
    // An occluder belongs to one light, found by name, so only that light's shift places it.
    if (light.name != occluder.light) continue;
    double ax = 0, ay = 0, bx = 0, by = 0;
    SensorToCanvas(truth, light, occluder.x0, 0, &ax, &ay);
    SensorToCanvas(truth, light, occluder.x1 - 1, truth.frameHeight - 1, &bx, &by);
    // Taking the smaller and larger coordinate puts the corners in order whichever way they were
    // mapped. The added 1 is the bilinear neighbour.
    MarkRectangle(truth, static_cast<std::int32_t>(std::floor(std::min(ax, bx))),
                  static_cast<std::int32_t>(std::floor(std::max(ax, bx))) + 1,
                  static_cast<std::int32_t>(std::floor(std::min(ay, by))),
                  static_cast<std::int32_t>(std::floor(std::max(ay, by))) + 1, cells);
  }
}

// Whether the star's annulus lies within the area.
bool ApertureInArea(const SkyStar& star, const CanvasArea& area) {
  // Once this holds for an area from CommonLightArea, ApertureFlux can read the annulus without
  // checking the canvas.
  return star.x - AnnulusOuterRadius >= area.x0 && star.x + AnnulusOuterRadius <= area.x1 &&
         star.y - AnnulusOuterRadius >= area.y0 && star.y + AnnulusOuterRadius <= area.y1;
}

// The cells about the star within the annulus's outer radius, each with its distance.
template <typename Visit>
void VisitAperture(const SkyStar& star, Visit visit) {
  std::int32_t x0 = static_cast<std::int32_t>(std::floor(star.x - AnnulusOuterRadius));
  std::int32_t x1 = static_cast<std::int32_t>(std::ceil(star.x + AnnulusOuterRadius));
  std::int32_t y0 = static_cast<std::int32_t>(std::floor(star.y - AnnulusOuterRadius));
  std::int32_t y1 = static_cast<std::int32_t>(std::ceil(star.y + AnnulusOuterRadius));
  for (std::int32_t x = x0; x <= x1; ++x) {
    // Visits the whole enclosing square, corners beyond the radius and cells off the canvas
    // included, so each visitor has to test the distance and, where needed, the canvas.
    for (std::int32_t y = y0; y <= y1; ++y) visit(x, y, std::hypot(x - star.x, y - star.y));
  }
}

// The flux above the annulus's median, all planes together; every cell of
// the annulus on the canvas (the caller keeps it within the lights' area).
double ApertureFlux(const SkyImage& image, const SkyStar& star) {
  double flux = 0;
  for (int p = 0; p < SkyPlanes; ++p) {
    std::vector<double> annulus;
    double sum = 0;
    double cells = 0;
    VisitAperture(star, [&](std::int32_t x, std::int32_t y, double r) {
      if (r >= AnnulusInnerRadius && r <= AnnulusOuterRadius) annulus.push_back(SkySample(image, p, x, y));
      if (r <= AperturePhotometryRadius) {
        sum += SkySample(image, p, x, y);
        cells += 1;
      }
    });
    // Takes the background off each cell of the aperture: 50 cells adding up to 6000 over a ring
    // median of 100 leave 1000. A NaN inside the aperture makes the flux NaN, which
    // MeasureStarFluxes filters out.
    flux += sum - cells * Median(&annulus);
  }
  return flux;
}

// Whether a marked cell lies within the radius of the star (at most the annulus's outer one).
bool MarkedCellWithin(const SkyTruth& truth, const std::vector<std::uint8_t>& marked, const SkyStar& star,
                      double radius) {
  bool any = false;
  VisitAperture(star, [&](std::int32_t x, std::int32_t y, double r) {
    if (r <= radius && OnCanvas(truth, x, y) && marked[CellIndex(truth, x, y)] != 0) any = true;
  });
  return any;
}

// The canvas columns the dead column reaches in some light: its own and the
// next, where the bilinear share takes it.
void MarkDeadColumnCells(const SkyTruth& truth, std::vector<std::uint8_t>* cells) {
  cells->assign(static_cast<std::size_t>(truth.canvasWidth) * static_cast<std::size_t>(truth.canvasHeight), 0);
  if (truth.deadColumn < 0) return;
  for (const SkyFrame& light : truth.lights) {
    double cx = 0;
    double cy = 0;
    SensorToCanvas(truth, light, truth.deadColumn, 0, &cx, &cy);
    std::int32_t x = static_cast<std::int32_t>(std::floor(cx));
    // Covers the mapped column and its bilinear neighbour, with one more column on the low side as
    // margin.
    MarkRectangle(truth, x - 1, x + 1, 0, truth.canvasHeight - 1, cells);
  }
}

// Signed: 102 against 100 gives 2, and 98 gives -2. The reference must not be 0.
double DeviationPercent(double value, double reference) { return 100.0 * (value / reference - 1.0); }

// The median of image minus glow over the cells of the rectangle not marked; false when none is left.
bool RectangleMedian(const SkyImage& image, const SkyTruth& truth, int plane, const CanvasArea& rectangle,
                     const std::vector<std::uint8_t>& excluded, double glowScale, double* median) {
  std::vector<double> values;
  for (std::int32_t x = rectangle.x0; x <= rectangle.x1; ++x) {
    for (std::int32_t y = rectangle.y0; y <= rectangle.y1; ++y) {
      // The rectangle has to lie on the canvas, because CellIndex does no checking; the callers
      // cut theirs from the area common to all lights.
      if (excluded[CellIndex(truth, x, y)] != 0) continue;
      values.push_back(SkySample(image, plane, x, y) - glowScale * GlowAt(truth, plane, x, y));
    }
  }
  if (values.empty()) return false;
  *median = Median(&values);
  return true;
}

// A single marked cell rules the block out, so the faint light of a star cannot raise a block's
// median.
bool BlockIsClear(const SkyTruth& truth, const CanvasArea& block, const std::vector<std::uint8_t>& sources) {
  for (std::int32_t x = block.x0; x <= block.x1; ++x) {
    for (std::int32_t y = block.y0; y <= block.y1; ++y) {
      if (sources[CellIndex(truth, x, y)] != 0) return false;
    }
  }
  return true;
}

void MeasureBlocks(const SkyImage& stack, const SkyTruth& truth, const CanvasArea& area,
                   const std::vector<std::uint8_t>& sources, const std::vector<std::uint8_t>& deadColumn,
                   const double glowScale[SkyPlanes], FlatnessFigures* figures) {
  std::vector<double> medians[SkyPlanes];
  // Steps in whole blocks; a strip narrower than a block at the far edges is left out. An area 100
  // cells wide with blocks of 32 would use 96 of them.
  for (std::int32_t x = area.x0; x + FlatnessBlockSide - 1 <= area.x1; x += FlatnessBlockSide) {
    for (std::int32_t y = area.y0; y + FlatnessBlockSide - 1 <= area.y1; y += FlatnessBlockSide) {
      CanvasArea block = {x, y, x + FlatnessBlockSide - 1, y + FlatnessBlockSide - 1};
      if (!BlockIsClear(truth, block, sources)) continue;
      double median[SkyPlanes];
      bool measured = true;
      for (int p = 0; p < SkyPlanes; ++p) {
        // A block counts for all planes or for none. That keeps the lists equally long, so the
        // size of the first is the block count for each. Dead column cells are merely skipped
        // within the block, where sources rule it out.
        measured = measured && RectangleMedian(stack, truth, p, block, deadColumn, glowScale[p], &median[p]);
      }
      if (!measured) continue;
      for (int p = 0; p < SkyPlanes; ++p) medians[p].push_back(median[p]);
    }
  }
  figures->blocks = static_cast<std::int32_t>(medians[0].size());
  for (int p = 0; p < SkyPlanes && figures->blocks > 0; ++p) {
    std::vector<double> sorted = medians[p];
    figures->skyLevel[p] = Median(&sorted);
    for (double median : medians[p]) {
      double deviation = std::abs(DeviationPercent(median, figures->skyLevel[p]));
      // Keeps the larger of the old and new value, so the figures must start from zero;
      // MeasureFlatness resets them before the second pass.
      figures->blockDeviation[p] = std::max(figures->blockDeviation[p], deviation);
    }
  }
}

void MeasureColumns(const SkyImage& stack, const SkyTruth& truth, const CanvasArea& area,
                    const std::vector<std::uint8_t>& sources, const double glowScale[SkyPlanes],
                    FlatnessFigures* figures) {
  for (int p = 0; p < SkyPlanes; ++p) {
    std::vector<double> columns;
    std::vector<bool> measured;
    for (std::int32_t x = area.x0; x <= area.x1; ++x) {
      double median = 0;
      // A column without a clear cell is still stored, as unmeasured, so that index k always
      // stands for canvas column area.x0 + k. The dead column is not excluded here, so any trace
      // it leaves can show up as the worst column.
      measured.push_back(RectangleMedian(stack, truth, p, {x, area.y0, x, area.y1}, sources, glowScale[p], &median));
      columns.push_back(median);
    }
    figures->columnDeviation[p] = 0;
    figures->worstColumn[p] = -1;
    std::int32_t count = static_cast<std::int32_t>(columns.size());
    for (std::int32_t k = 0; k < count; ++k) {
      if (!measured[static_cast<std::size_t>(k)]) continue;
      std::vector<double> beside;
      // The column itself is left out of its reference, otherwise a bad column would hide part of
      // its own deviation. Near the edges the window is one-sided.
      for (std::int32_t j = std::max(0, k - FlatnessColumnReach); j <= std::min(count - 1, k + FlatnessColumnReach);
           ++j) {
        if (j != k && measured[static_cast<std::size_t>(j)]) beside.push_back(columns[static_cast<std::size_t>(j)]);
      }
      // Too few measured neighbours give no dependable reference. Were the reach 10, a column
      // would need at least 5 of its up to 20.
      if (beside.size() < FlatnessColumnReach / 2) continue;
      double deviation = DeviationPercent(columns[static_cast<std::size_t>(k)], Median(&beside));
      // The largest size wins but the sign is kept, so dark and bright columns can be told apart.
      // The second test records the first measured column even when it deviates by nothing.
      if (std::abs(deviation) > std::abs(figures->columnDeviation[p]) || figures->worstColumn[p] < 0) {
        figures->columnDeviation[p] = deviation;
        figures->worstColumn[p] = area.x0 + k;
      }
    }
  }
}

// Every light, or the reference light alone.
std::vector<std::size_t> LightIndices(const SkyTruth& truth, bool referenceAlone) {
  std::vector<std::size_t> lights;
  // The first light is the reference. Without lights the list is empty in either case.
  for (std::size_t k = 0; k < (referenceAlone ? std::min<std::size_t>(1, truth.lights.size()) : truth.lights.size());
       ++k) {
    lights.push_back(k);
  }
  return lights;
}

// The background's robust sigma and median over the usable cells as the
// per-cell model of the calibrated frames predicts them.
void PredictFromCells(const SkyTruth& truth, const SensorCalibration& calibration,
                      const std::vector<std::uint8_t>& usable, bool referenceAlone, double sigma[SkyPlanes],
                      double level[SkyPlanes]) {
  // Grouping depends on the lights alone, so it is done once before the loop over the cells.
  std::vector<SharedSamples> groups;
  GroupSharedSamples(truth, LightIndices(truth, referenceAlone), &groups);
  std::vector<double> levels[SkyPlanes];
  std::vector<double> sigmas[SkyPlanes];
  CellModel cell;
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      if (usable[CellIndex(truth, x, y)] == 0) continue;
      ModelCell(truth, calibration, groups, x, y, &cell);
      // Written as a negation so that a NaN weight is skipped as well as zero.
      if (!(cell.weight > 0)) continue;
      for (int p = 0; p < SkyPlanes; ++p) {
        levels[p].push_back(cell.level[p]);
        sigmas[p].push_back(std::sqrt(cell.variance[p]));
      }
    }
  }
  for (int p = 0; p < SkyPlanes; ++p) {
    level[p] = levels[p].empty() ? 0 : MixtureMedian(levels[p], sigmas[p]);
    // Needs the level computed just above, since the robust sigma is taken about that median.
    sigma[p] = levels[p].empty() ? 0 : MixtureRobustSigma(levels[p], sigmas[p], level[p]);
  }
}

// Through the optics and the flat, cells differ in level and noise: the
// robust sigma and the median of the mixture of the cells' models stand for
// what the measurements' estimators find over the same cells.
void PredictCalibratedBackground(const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                                 NoisePrediction* prediction) {
  SensorCalibration calibration;
  ModelSensorCalibration(truth, &calibration);
  double singleLevel[SkyPlanes];
  PredictFromCells(truth, calibration, usable, true, prediction->singleSigma, singleLevel);
  // Both predictions run over the same usable cells, so the ratio of their sigmas reflects the
  // stacking and not a different choice of sky.
  PredictFromCells(truth, calibration, usable, false, prediction->stackSigma, prediction->stackLevel);
  double lights = static_cast<double>(truth.lights.size());
  for (int p = 0; p < SkyPlanes; ++p) {
    prediction->flatNormalisation[p] = calibration.normalisation[p];
    // The stack's noise against plain averaging. With 4 lights, a single sigma of 10 and a stack
    // sigma of 4, averaging alone would give 5, so the factor is 0.8.
    prediction->sharingFactor[p] =
        prediction->singleSigma[p] > 0 ? prediction->stackSigma[p] * std::sqrt(lights) / prediction->singleSigma[p] : 0;
  }
}

// The 2 x 2 cells that share a sample at a fractional position: (4.3, 7.8) reaches columns 4 and
// 5, rows 7 and 8.
void MarkCellsAround(const SkyTruth& truth, double x, double y, std::vector<std::uint8_t>* cells) {
  std::int32_t cx = static_cast<std::int32_t>(std::floor(x));
  std::int32_t cy = static_cast<std::int32_t>(std::floor(y));
  MarkRectangle(truth, cx, cx + 1, cy, cy + 1, cells);
}

}  // namespace

// Finds the rectangle that all lights cover, both ends included. False means there are no lights,
// with the area untouched, or that their frames share no cell.
bool CommonLightArea(const SkyTruth& truth, CanvasArea* area) {
  if (truth.lights.empty()) return false;
  ShiftSpan span;
  LightShiftSpan(truth, &span);
  // A light's first cell takes only a share of its first column's samples.
  area->x0 = span.highX - truth.minShiftX + 1;
  area->y0 = span.highY - truth.minShiftY + 1;
  // The lowest shift ends first: with lowX and minShiftX both -3 and a frame 100 wide the last
  // common column is 99.
  area->x1 = span.lowX - truth.minShiftX + truth.frameWidth - 1;
  area->y1 = span.lowY - truth.minShiftY + truth.frameHeight - 1;
  return area->x0 <= area->x1 && area->y0 <= area->y1;
}

bool MeasureFlatness(const SkyImage& stack, const SkyTruth& truth, FlatnessFigures* figures) {
  *figures = FlatnessFigures();
  CanvasArea area;
  if (!MatchesCanvas(stack, truth) || !CommonLightArea(truth, &area)) return false;
  // The quietest plane sets the limit for sources, so a star hidden by the noise of one plane but
  // visible in another is still masked.
  double noise = 1e300;
  for (int p = 0; p < SkyPlanes; ++p) {
    double sigma = 0;
    if (!DifferenceNoise(stack, p, area, &sigma)) return false;
    noise = std::min(noise, sigma);
  }
  std::vector<std::uint8_t> sources;
  // The lower bound keeps the star radius finite when the image has almost no noise.
  MarkSourcesAbove(truth, std::max(noise, StarWingLevel), &sources);
  std::vector<std::uint8_t> deadColumn;
  MarkDeadColumnCells(truth, &deadColumn);
  // A flat-fielded stack holds the sky and the glow scaled alike (by the flat's
  // normalisation): the glow taken off is scaled as the sky came out, so that
  // a scale alone does not pass for a sky that is not flat.
  double glowScale[SkyPlanes] = {1, 1, 1};
  MeasureBlocks(stack, truth, area, sources, deadColumn, glowScale, figures);
  // Has to come before the scale is derived, since skyLevel is not measured without blocks.
  if (figures->blocks == 0) return false;
  // The first pass took the glow off unscaled, only to learn how the sky came out. A sky of 300
  // where 200 is expected gives a scale of 1.5 for the glow in the second pass.
  for (int p = 0; p < SkyPlanes; ++p) glowScale[p] = figures->skyLevel[p] / ExpectedBackgroundLevel(truth, p);
  *figures = FlatnessFigures();
  MeasureBlocks(stack, truth, area, sources, deadColumn, glowScale, figures);
  MeasureColumns(stack, truth, area, sources, glowScale, figures);
  return true;
}

void MarkOutlierCells(const SkyTruth& truth, std::vector<std::uint8_t>* cells) {
  cells->assign(static_cast<std::size_t>(truth.canvasWidth) * static_cast<std::size_t>(truth.canvasHeight), 0);
  for (const SkyTrail& trail : truth.trails) {
    // As far as the generator draws it, and the bilinear share beyond.
    double reach = TrailReachSigmas * trail.width / FwhmPerSigma + 1.5;
    // A trail can cross the whole canvas at any angle, so each cell is tested by its distance to
    // the trail.
    for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
      for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
        if (DistanceToTrail(trail, x, y) <= reach) (*cells)[CellIndex(truth, x, y)] = 1;
      }
    }
  }
  for (const SkyCosmic& hit : truth.cosmics) {
    for (const SkyFrame& light : truth.lights) {
      if (light.name != hit.light) continue;
      // A hit is a run of sensor pixels, down a column when upright and along a row otherwise.
      // Each pixel is mapped through its own light, because the other lights did not record it.
      for (std::int32_t k = 0; k < hit.length; ++k) {
        double x = 0;
        double y = 0;
        SensorToCanvas(truth, light, hit.x + (hit.upright ? 0 : k), hit.y + (hit.upright ? k : 0), &x, &y);
        MarkCellsAround(truth, x, y, cells);
      }
    }
  }
  for (const SkyOccluder& occluder : truth.occluders) MarkOccludedCells(truth, occluder, cells);
}

// With a null mask all suitable stars are compared; otherwise just those with a marked cell inside
// the photometry aperture. The figures are errors in percent of the reference flux.
bool MeasureStarFluxes(const SkyImage& stack, const SkyImage& reference, const SkyTruth& truth,
                       const std::vector<std::uint8_t>* reached, StarFluxFigures* figures) {
  *figures = StarFluxFigures();
  if (!MatchesCanvas(stack, truth) || !MatchesCanvas(reference, truth)) return false;
  CanvasArea area;
  // No common area means no star to compare, which is a valid result with zero stars and not a
  // failure.
  if (!CommonLightArea(truth, &area)) return true;
  // Where the dead column passed, a plain mean holds its empty samples and a
  // two-sided rejection leaves them out: a star whose aperture or annulus it
  // reached differs between the two by the mean's fault, and is not compared.
  std::vector<std::uint8_t> deadColumn;
  MarkDeadColumnCells(truth, &deadColumn);
  double sum = 0;
  double signedSum = 0;
  for (const SkyStar& star : truth.stars) {
    if (star.peak <= FluxStarPeak || !ApertureInArea(star, area)) continue;
    if (MarkedCellWithin(truth, deadColumn, star, AnnulusOuterRadius)) continue;
    if (reached != nullptr && !MarkedCellWithin(truth, *reached, star, AperturePhotometryRadius)) continue;
    double referenceFlux = ApertureFlux(reference, star);
    // The negation also skips a NaN flux; a flux of zero or less cannot serve as a reference.
    if (!(referenceFlux > 0)) continue;
    // 990 against 1000 gives -1. The signed mean shows a systematic loss or gain of light, while
    // the absolute mean also counts errors that cancel out.
    double error = 100.0 * (ApertureFlux(stack, star) / referenceFlux - 1.0);
    if (!std::isfinite(error)) continue;  // a refused cell in the aperture
    ++figures->stars;
    figures->largestError = std::max(figures->largestError, std::abs(error));
    sum += std::abs(error);
    signedSum += error;
  }
  if (figures->stars > 0) {
    figures->meanError = sum / figures->stars;
    figures->meanSignedError = signedSum / figures->stars;
  }
  return true;
}

// Compares a stack of a night with trails, cosmic hits or occluders with a clean stack of the same
// sky. Taking the difference cell by cell removes stars and glow, leaving what the outliers added
// and what their rejection cost.
bool MeasureOutliers(const SkyImage& stack, const SkyImage& clean, const SkyTruth& truth, OutlierFigures* figures) {
  *figures = OutlierFigures();
  if (!MatchesCanvas(stack, truth) || !MatchesCanvas(clean, truth)) return false;
  std::vector<std::uint8_t> outliers;
  MarkOutlierCells(truth, &outliers);
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  // Both noises are measured away from the outliers, so the ratio shows the price of the rejection
  // in ordinary sky and not the residue itself.
  for (std::size_t k = 0; k < usable.size(); ++k) usable[k] = outliers[k] != 0 ? 0 : usable[k];
  double stackNoise[SkyPlanes];
  if (!MeasureBackgroundNoise(clean, truth, usable, figures->cleanNoise) ||
      !MeasureBackgroundNoise(stack, truth, usable, stackNoise)) {
    return false;
  }
  // The sky figure leaves out the stars' surroundings, the edges that not
  // every light covers, where a cell holds too few samples to judge any, and
  // the cells the dead column reaches, whose empty samples a two-sided
  // rejection leaves out where the clean mean keeps them; the covered mean
  // leaves out the same edges and dead column's cells, not the stars.
  std::vector<std::uint8_t> nearStars;
  MarkNearStars(truth, *std::min_element(stackNoise, stackNoise + SkyPlanes), &nearStars);
  std::vector<std::uint8_t> deadColumn;
  MarkDeadColumnCells(truth, &deadColumn);
  CanvasArea common;
  if (!CommonLightArea(truth, &common)) return false;
  double sum = 0;
  double offsetSum[SkyPlanes] = {0, 0, 0};
  double coveredSum[SkyPlanes] = {0, 0, 0};
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      std::size_t cell = CellIndex(truth, x, y);
      if (outliers[cell] == 0) continue;
      ++figures->cells;
      // Cells inside the area all lights cover and clear of the dead column; stars are dealt with
      // separately just below.
      bool covered = deadColumn[cell] == 0 && x >= common.x0 && x <= common.x1 && y >= common.y0 && y <= common.y1;
      if (covered) ++figures->coveredCells;
      for (int p = 0; p < SkyPlanes; ++p) {
        double offset = SkySample(stack, p, x, y) - SkySample(clean, p, x, y);
        // In units of the clean stack's noise, plane by plane, so that planes with different noise
        // can share one maximum and one mean.
        double deviation = std::abs(offset) / figures->cleanNoise[p];
        figures->largestDeviation = std::max(figures->largestDeviation, deviation);
        if (covered && nearStars[cell] == 0) {
          figures->largestSkyDeviation = std::max(figures->largestSkyDeviation, deviation);
        }
        sum += deviation;
        offsetSum[p] += offset;
        if (covered) coveredSum[p] += offset;
      }
    }
  }
  if (figures->cells > 0) {
    // The sum holds one deviation per plane for each cell, hence the extra factor.
    figures->meanDeviation = sum / (static_cast<double>(figures->cells) * SkyPlanes);
    for (int p = 0; p < SkyPlanes; ++p) figures->meanOffset[p] = offsetSum[p] / static_cast<double>(figures->cells);
  }
  for (int p = 0; p < SkyPlanes && figures->coveredCells > 0; ++p) {
    figures->coveredOffset[p] = coveredSum[p] / static_cast<double>(figures->coveredCells);
    figures->coveredOffsetSigma[p] = figures->coveredOffset[p] / figures->cleanNoise[p];
  }
  // 1 means the rejection cost nothing in plain sky; 1.1 means the stack is ten percent noisier
  // than the clean one.
  for (int p = 0; p < SkyPlanes; ++p) figures->noiseRatio[p] = stackNoise[p] / figures->cleanNoise[p];
  // The outlier mask is passed on so that the flux check looks at stars an outlier actually
  // reached.
  return MeasureStarFluxes(stack, clean, truth, &outliers, &figures->starFlux);
}

// Gives the rejected part of the total in percent, per plane and overall: 95 kept and 5 rejected
// is 5. Cells that are not finite are left out of either sum.
bool MeasureRefusedShare(const SkyImage& kept, const SkyImage& rejected, RefusedShare* share) {
  *share = RefusedShare();
  if (kept.width != rejected.width || kept.height != rejected.height || kept.samples.size() != rejected.samples.size()) {
    return false;
  }
  double keptAll = 0;
  double rejectedAll = 0;
  for (int p = 0; p < SkyPlanes; ++p) {
    double keptSum = 0;
    double rejectedSum = 0;
    for (std::int32_t x = 0; x < kept.width; ++x) {
      for (std::int32_t y = 0; y < kept.height; ++y) {
        double k = SkySample(kept, p, x, y);
        double r = SkySample(rejected, p, x, y);
        if (std::isfinite(k)) keptSum += k;
        if (std::isfinite(r)) rejectedSum += r;
      }
    }
    // Without a positive total the share is undefined; the negation catches NaN too.
    if (!(keptSum + rejectedSum > 0)) return false;
    share->plane[p] = 100.0 * rejectedSum / (keptSum + rejectedSum);
    keptAll += keptSum;
    rejectedAll += rejectedSum;
  }
  // Computed from the sums, so a plane with more total weight counts for more than it would in a
  // mean of the percentages.
  share->overall = 100.0 * rejectedAll / (keptAll + rejectedAll);
  return true;
}

void MarkBackgroundCells(const SkyTruth& truth, std::vector<std::uint8_t>* usable) {
  std::vector<std::uint8_t> excluded;
  // This order is needed: the first call sizes and clears the mask, the second adds to it. The
  // result is then inverted, so that 1 means usable here where it meant excluded before.
  MarkArtefactCells(truth, &excluded);
  MarkStarCells(truth, &excluded);
  usable->resize(excluded.size());
  for (std::size_t k = 0; k < excluded.size(); ++k) (*usable)[k] = excluded[k] == 0 ? 1 : 0;
}

bool MeasureBackgroundNoise(const SkyImage& image, const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                            double sigma[SkyPlanes]) {
  // The mask must have one entry per canvas cell, which is compared with the image's samples per
  // plane.
  if (!MatchesCanvas(image, truth) || usable.size() != image.samples.size() / SkyPlanes) return false;
  for (int p = 0; p < SkyPlanes; ++p) {
    std::vector<double> residuals;
    for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
      for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
        if (usable[CellIndex(truth, x, y)] == 0) continue;
        // Taking off the known glow keeps its slope across the canvas from being counted as noise.
        residuals.push_back(SkySample(image, p, x, y) - GlowAt(truth, p, x, y));
      }
    }
    if (residuals.size() < FewestBackgroundCells) return false;
    sigma[p] = RobustSigma(&residuals);
  }
  return true;
}

// A bin counts only if all its cells are usable, so each mean covers the same number of cells. The
// bin must lie on the canvas.
bool BinIsUsable(const SkyTruth& truth, const std::vector<std::uint8_t>& usable, std::int32_t x0, std::int32_t y0,
                 std::int32_t binSide) {
  for (std::int32_t x = x0; x < x0 + binSide; ++x) {
    for (std::int32_t y = y0; y < y0 + binSide; ++y) {
      if (usable[CellIndex(truth, x, y)] == 0) return false;
    }
  }
  return true;
}

double BinMean(const SkyImage& image, const SkyTruth& truth, int plane, std::int32_t x0, std::int32_t y0,
               std::int32_t binSide) {
  double sum = 0;
  for (std::int32_t x = x0; x < x0 + binSide; ++x) {
    for (std::int32_t y = y0; y < y0 + binSide; ++y) sum += SkySample(image, plane, x, y) - GlowAt(truth, plane, x, y);
  }
  return sum / (static_cast<double>(binSide) * binSide);
}

bool MeasureBinnedNoise(const SkyImage& image, const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                        std::int32_t binSide, double sigma[SkyPlanes]) {
  if (!MatchesCanvas(image, truth) || usable.size() != image.samples.size() / SkyPlanes || binSide < 1) return false;
  for (int p = 0; p < SkyPlanes; ++p) {
    std::vector<double> means;
    // Bins do not overlap, and a remainder narrower than a bin at the far edges is left out.
    for (std::int32_t x = 0; x + binSide <= truth.canvasWidth; x += binSide) {
      for (std::int32_t y = 0; y + binSide <= truth.canvasHeight; y += binSide) {
        if (BinIsUsable(truth, usable, x, y, binSide)) means.push_back(BinMean(image, truth, p, x, y, binSide));
      }
    }
    if (means.size() < FewestBackgroundCells) return false;
    // The mean of n x n independent cells has 1 / n of a cell's sigma, so multiplying by n brings
    // it back: sigma 10 in bins of 4 gives means of 2.5 and a result of 10. Noise that
    // neighbouring cells share does not average out this way, so it pushes the result above the
    // single-cell figure.
    sigma[p] = RobustSigma(&means) * binSide;
  }
  return true;
}

bool MeasureBackgroundLevel(const SkyImage& image, const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                            double level[SkyPlanes]) {
  if (!MatchesCanvas(image, truth) || usable.size() != image.samples.size() / SkyPlanes) return false;
  for (int p = 0; p < SkyPlanes; ++p) {
    std::vector<double> values;
    for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
      for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
        // With the glow removed, what is left is the sky and any dark current not subtracted, the
        // quantity ExpectedBackgroundLevel gives.
        if (usable[CellIndex(truth, x, y)] != 0) values.push_back(SkySample(image, p, x, y) - GlowAt(truth, p, x, y));
      }
    }
    if (values.size() < FewestBackgroundCells) return false;
    level[p] = Median(&values);
  }
  return true;
}

// What the background should read once the glow is off. A ramp of 0.2 on a sky of 100 gives 110 in
// the mean.
double ExpectedBackgroundLevel(const SkyTruth& truth, int plane) {
  // A linear ramp's mean is its middle.
  double sky = truth.skyRamp == 0 ? truth.sky[plane] : truth.sky[plane] * (1.0 + 0.5 * truth.skyRamp);
  // The dark current that remains when light and dark are not scaled alike: at scale 1.2 against a
  // dark exposure of 1, a current of 10 leaves 2.
  return sky + (truth.lightDarkScale - truth.darkExposure) * truth.darkCurrent;
}

// Derives the noise in closed form from the weights, assuming one level for the whole background.
// With optics the sigmas and sharing factors are then replaced by figures from the cell model,
// which allows for cells that differ.
void PredictBackgroundNoise(const SkyTruth& truth, const std::vector<std::uint8_t>& usable,
                            NoisePrediction* prediction) {
  double lightSum = 0;
  double darkSum = 0;
  SumSquaredWeights(truth, &lightSum, &darkSum);
  double lights = static_cast<double>(truth.lights.size());
  prediction->masterDarkVariance = MasterDarkVariance(truth);
  for (int p = 0; p < SkyPlanes; ++p) {
    double light = LightSampleVariance(truth, p, MeanGlow(truth, p, usable));
    // A single calibrated light carries its own noise and the master dark's, and the two are
    // independent, so the variances add.
    double single = light + prediction->masterDarkVariance;
    // For two unshifted lights with light variance 100 and dark variance 10 this is (100 * 2 + 10
    // * 4) / 4 = 60. One whole cell apart the dark averages as well, and it is (200 + 20) / 4 =
    // 55.
    double stack = lights > 0 ? (light * lightSum + prediction->masterDarkVariance * darkSum) / (lights * lights) : 0;
    prediction->lightVariance[p] = light;
    prediction->lightWeightSquares = lightSum;
    prediction->darkWeightSquares = darkSum;
    prediction->singleSigma[p] = std::sqrt(single);
    prediction->stackSigma[p] = std::sqrt(stack);
    // 1 means the noise fell with the square root of the number of lights. Bilinear sharing pushes
    // it below 1, a master dark common to all lights pushes it up.
    prediction->sharingFactor[p] = lights > 0 ? std::sqrt(stack * lights / single) : 0;
  }
  prediction->optics = NightHasOptics(truth);
  // Has to come last, because it overwrites singleSigma, stackSigma and sharingFactor from the
  // loop above.
  if (prediction->optics) PredictCalibratedBackground(truth, usable, prediction);
}

// Measures up to count stars, brightest first. Fewer come back when not enough of them stand
// clear, and none when the stack does not match the canvas.
void MeasureBrightStars(const SkyImage& stack, const SkyTruth& truth, const NoisePrediction& prediction,
                        std::size_t count, std::vector<StarCentroid>* centroids) {
  centroids->clear();
  if (!MatchesCanvas(stack, truth)) return;
  std::vector<std::uint8_t> artefacts;
  MarkArtefactCells(truth, &artefacts);
  std::vector<std::size_t> order(truth.stars.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Sorts indices and not stars, so that centroid.star still points into truth.stars. Stars of
  // equal peak keep their order, which makes the choice repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&truth](std::size_t a, std::size_t b) { return truth.stars[a].peak > truth.stars[b].peak; });
  for (std::size_t index : order) {
    if (centroids->size() == count) break;
    const SkyStar& star = truth.stars[index];
    if (!ClearOfArtefacts(truth, artefacts, star) || !ClearOfNeighbours(truth, index)) continue;
    StarCentroid centroid;
    centroid.star = index;
    centroid.trueX = star.x;
    centroid.trueY = star.y;
    MeasureCentroid(stack, truth, star, &centroid.x, &centroid.y);
    centroid.error = std::hypot(centroid.x - star.x, centroid.y - star.y);
    centroid.expectedSigma = CentroidSigma(truth, prediction, star);
    centroids->push_back(centroid);
  }
}

// Looks for light that refused defects left behind, both at their unshifted position and along the
// trail the lights would have drawn. The result is the largest excess over the local background in
// units of the cell's expected noise.
void MeasureDefectResidue(const SkyImage& stack, const SkyImage& weights, const SkyTruth& truth,
                          const NoisePrediction& prediction, DefectResidue* residue) {
  *residue = DefectResidue();
  if (!MatchesCanvas(stack, truth) || !MatchesCanvas(weights, truth)) return;
  double lights = static_cast<double>(truth.lights.size());
  std::vector<std::pair<std::int32_t, std::int32_t>> cells;
  std::vector<std::pair<std::int32_t, std::int32_t>> surroundings;
  SensorCalibration calibration;
  std::vector<SharedSamples> groups;
  // The calibration and the sample groups serve the cell model alone, so nights without optics
  // skip building them.
  if (prediction.optics) {
    ModelSensorCalibration(truth, &calibration);
    GroupSharedSamples(truth, LightIndices(truth, false), &groups);
  }
  CellModel model;
  for (const SkyDefect& defect : truth.defects) {
    if (defect.kind == DefectWarm) continue;
    // The two functions that follow append to the list, so it must be emptied for each defect;
    // DefectSurroundings clears its own.
    cells.clear();
    UnshiftedDefectCells(truth, defect, &cells);
    DefectTrailCells(truth, defect, &cells);
    DefectSurroundings(truth, weights, defect, &surroundings);
    residue->checkedCells += static_cast<std::int32_t>(cells.size());
    for (int p = 0; p < SkyPlanes; ++p) {
      double offset = LocalBackgroundOffset(stack, truth, p, surroundings);
      for (const auto& cell : cells) {
        double weight = SkySample(weights, p, cell.first, cell.second);
        // Where no sample landed there is no value to judge, and dividing by the weight would
        // fail.
        if (!(weight > 0)) continue;
        double glow = GlowAt(truth, p, cell.first, cell.second);
        double sigma = 0;
        if (prediction.optics) {
          ModelCell(truth, calibration, groups, cell.first, cell.second, &model);
          if (!(model.weight > 0)) continue;
          // The model's sigma assumes its own full weight; a cell that lost samples to the refusal
          // has less and is allowed more noise in proportion.
          sigma = std::sqrt(model.variance[p]) * model.weight / weight;
        } else {
          double stackVariance = (LightSampleVariance(truth, p, glow) * prediction.lightWeightSquares +
                                  prediction.masterDarkVariance * prediction.darkWeightSquares) /
                                 (lights * lights);
          // With 4 lights and a weight of 2 in this cell, the expected sigma is twice that of a
          // full cell.
          sigma = std::sqrt(stackVariance) * lights / weight;
        }
        double excess = (SkySample(stack, p, cell.first, cell.second) - glow - offset) / sigma;
        // Signed, so a cell that is too dark does not count as residue. The second test takes the
        // first cell checked whatever its excess, which fixes a position even if all are below the
        // background.
        if (excess > residue->worstExcess || residue->worstX < 0) {
          residue->worstExcess = excess;
          residue->worstX = cell.first;
          residue->worstY = cell.second;
        }
      }
    }
  }
}

std::int64_t CountRefusedCells(const SkyImage& mask, std::int32_t refuseLevel) {
  std::int64_t count = 0;
  for (std::int32_t x = 0; x < mask.width; ++x) {
    for (std::int32_t y = 0; y < mask.height; ++y) {
      bool refused = false;
      // A cell counts once, however many of its planes reach the limit.
      for (int p = 0; p < SkyPlanes; ++p) refused = refused || RefusedLevel(SkySample(mask, p, x, y), refuseLevel);
      if (refused) ++count;
    }
  }
  return count;
}

std::int64_t CountRefusedCellsWithSignal(const SkyImage& image, const SkyTruth& truth) {
  // -1 tells a size mismatch apart from a count of 0, which is the good result.
  if (!MatchesCanvas(image, truth)) return -1;
  std::vector<std::uint8_t> refused;
  MarkRefusedCells(truth, &refused);
  std::int64_t count = 0;
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      if (refused[CellIndex(truth, x, y)] == 0) continue;
      bool empty = true;
      // The test is for exactly 0, so the smallest remainder counts as signal, and so does NaN,
      // which equals nothing.
      for (int p = 0; p < SkyPlanes; ++p) empty = empty && SkySample(image, p, x, y) == 0.0f;
      if (!empty) ++count;
    }
  }
  return count;
}

// Counts photosites on the sensor, not canvas cells, so nothing is lost at the canvas edge. Those
// on the dead column are in both counts. Without a flat both are 0.
void CountFlatRefusedPhotosites(const SkyTruth& truth, std::int64_t* photosites, std::int64_t* onDeadColumn) {
  *photosites = 0;
  *onDeadColumn = 0;
  if (!NightIsFlatFielded(truth)) return;
  SensorCalibration calibration;
  ModelSensorCalibration(truth, &calibration);
  for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
    for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
      if (calibration.refused[static_cast<std::size_t>(y) * static_cast<std::size_t>(truth.frameWidth) +
                              static_cast<std::size_t>(x)] == 0) {
        continue;
      }
      ++*photosites;
      *onDeadColumn += x == truth.deadColumn ? 1 : 0;
    }
  }
}

std::int64_t ExpectedRefusedCells(const SkyTruth& truth) {
  std::vector<std::uint8_t> refused;
  MarkRefusedCells(truth, &refused);
  // Counting marks in the mask, and not defects, makes cells claimed by several defects or by the
  // flat as well count once.
  return std::count(refused.begin(), refused.end(), 1);
}

// Chooses the black and white points for showing an image. The contrast comes from the reference,
// so images shown against the same reference get the same stretch and differ only in where it
// sits.
void ChooseDisplayRange(const SkyImage& image, const SkyImage& reference, double* low, double* high) {
  int widest = 0;
  double widestSpan = -1;
  double top[SkyPlanes] = {0, 0, 0};
  for (int p = 0; p < SkyPlanes; ++p) {
    double bottom = 0;
    PlaneRange(reference, p, &bottom, &top[p]);
    // Starts from a span of -1, so that the first plane is taken even if it is flat.
    if (top[p] - bottom > widestSpan) {
      widestSpan = top[p] - bottom;
      widest = p;
    }
  }
  // From the median and not from the darkest cell, so one very low cell cannot stretch the range.
  // With a top of 1100 and a median of 100 the span is 1000; image medians of 100 for the darkest
  // plane and 120 for the widest give a range of 0 to 520.
  double span = top[widest] - PlaneMedian(reference, widest);
  double darkest = PlaneMedian(image, 0);
  for (int p = 1; p < SkyPlanes; ++p) darkest = std::min(darkest, PlaneMedian(image, p));
  *low = darkest - 0.1 * span;
  *high = PlaneMedian(image, widest) + 0.4 * span;
}
