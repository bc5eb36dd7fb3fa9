#include "star_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "linear_solve.h"
#include "threads.h"

// The loops over rows of samples are built for processors with AVX2 and for
// any other; both do the same float operations in the same order.
#define ROW_KERNEL __attribute__((target_clones("avx2", "default")))

namespace {

// Background tiles: a robust level and noise from every fourth column of
// every eighth row of each tile, enough samples for a stable median at a small cost.
constexpr std::int32_t TileSide = 64;
constexpr std::int32_t TileStepX = 4;
constexpr std::int32_t TileStepY = 8;
constexpr std::int32_t TileSamples = (TileSide / TileStepX) * (TileSide / TileStepY);
constexpr double MadToSigma = 1.4826;
constexpr double MeanDeviationToSigma = 1.2533;

// The matched filter: a Gaussian near the seeing of a good night.
constexpr double FilterSigma = 1.3;
constexpr std::int32_t FilterRadius = 3;
constexpr std::int32_t FilterTaps = 2 * FilterRadius + 1;
constexpr double DetectionSigmas = 5.0;

constexpr std::int32_t BandRows = 32;
constexpr std::int32_t CandidatesPerBand = 1024;

// The Gaussian fit: an 11 x 11 window, centre, amplitude, background and width free.
constexpr std::int32_t FitRadius = 5;
constexpr std::int32_t FitSide = 2 * FitRadius + 1;
constexpr std::int32_t FitPixels = FitSide * FitSide;
constexpr int FitParameters = 5;
constexpr double StartSigma = 1.3;
constexpr double SmallestTrialSigma = 0.3;
constexpr double SharpestSigma = 0.5;  // a star's image is never sharper: a hot pixel or a cosmic ray is
constexpr double BroadestSigma = 4.0;
constexpr double FarthestMove = 1.5;
constexpr int MostFitSteps = 40;
constexpr int MostDampingTries = 12;
constexpr double SettledStep = 1e-4;
// A sample the fit cannot explain: beyond 6 sigma of the background noise
// and a share of the star's own signal (its photon noise, its shape).
constexpr double OutlierSigmas = 6.0;
constexpr double OutlierShare = 0.3;
constexpr double DuplicateDistance = 1.0;
constexpr double SigmaToFwhm = 2.3548200450309493;
// Candidates are measured brightest first in rounds of this many, until enough stars are kept.
constexpr std::int32_t CandidatesPerRound = 640;
constexpr std::int32_t CandidatesPerPart = 16;

static_assert(FitRadius >= FilterRadius + 1, "the filtered image's neighbours of a candidate lie inside the frame");

struct TileGrid {
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  std::vector<float> level;      // background of one summed sample
  std::vector<float> noise;      // standard deviation of one summed sample
  std::vector<float> threshold;  // detection level of the filtered image
};

struct Candidate {
  std::int32_t x = 0;
  std::int32_t y = 0;
  float height = 0;  // filtered image above the background
};

struct Measured {
  Star star;
  bool kept = false;
};

struct FrameView {
  const float* samples = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  const std::uint8_t* refused = nullptr;
  float saturationLevel = 0;
};

// Per-thread room: tile samples, the band's summed rows, filtered rows and a
// threshold per tile column.
struct WorkerRoom {
  std::vector<float> tileValues;
  std::vector<float> summed;
  std::vector<float> vertical;
  std::vector<float> filtered;
  std::vector<float> columnThreshold;
  std::vector<std::uint8_t> marks;
};

// Candidates ranked: higher first, then by row and column so that the order is total.
bool Brighter(const Candidate& a, const Candidate& b) {
  if (a.height != b.height) return a.height > b.height;
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

std::size_t PixelOffset(std::int32_t width, std::int32_t x, std::int32_t y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

float SummedSample(const float* pixel) { return (pixel[0] + pixel[1]) + pixel[2]; }

bool PixelRefused(const FrameView& frame, std::size_t pixel) {
  return frame.refused != nullptr && frame.refused[pixel] != 0;
}

void FilterTapsOf(double taps[FilterTaps]) {
  double sum = 0;
  for (std::int32_t k = 0; k < FilterTaps; ++k) {
    double d = static_cast<double>(k - FilterRadius) / FilterSigma;
    taps[k] = std::exp(-0.5 * d * d);
    sum += taps[k];
  }
  for (std::int32_t k = 0; k < FilterTaps; ++k) taps[k] /= sum;
}

// The filtered image's noise for independent samples of unit noise: the 2-D
// kernel is the product of two 1-D ones, so its squared sum is the square of theirs.
double FilterNoiseGain() {
  double taps[FilterTaps];
  FilterTapsOf(taps);
  double squares = 0;
  for (double tap : taps) squares += tap * tap;
  return squares;
}

float MedianInPlace(float* values, std::int32_t count) {
  float* middle = values + count / 2;
  std::nth_element(values, middle, values + count);
  return *middle;
}

// Robust level and noise of one tile; false when too few of its samples may be used.
bool MeasureTile(const FrameView& frame, std::int32_t tx, std::int32_t ty, float* values, float* level, float* noise) {
  std::int32_t x0 = tx * TileSide;
  std::int32_t y0 = ty * TileSide;
  std::int32_t x1 = std::min(frame.width, x0 + TileSide);
  std::int32_t y1 = std::min(frame.height, y0 + TileSide);
  std::int32_t count = 0;
  for (std::int32_t y = y0; y < y1; y += TileStepY) {
    for (std::int32_t x = x0; x < x1; x += TileStepX) {
      std::size_t pixel = PixelOffset(frame.width, x, y);
      float value = SummedSample(frame.samples + pixel * 3);
      if (PixelRefused(frame, pixel) || !std::isfinite(value)) continue;
      values[count++] = value;
    }
  }
  std::int32_t offered = ((y1 - y0 + TileStepY - 1) / TileStepY) * ((x1 - x0 + TileStepX - 1) / TileStepX);
  if (count == 0 || count * 4 < offered) return false;
  float median = MedianInPlace(values, count);
  double absoluteSum = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    values[k] = std::abs(values[k] - median);
    absoluteSum += values[k];
  }
  double sigma = MadToSigma * MedianInPlace(values, count);
  if (!(sigma > 0)) sigma = MeanDeviationToSigma * absoluteSum / count;
  *level = median;
  *noise = static_cast<float>(std::max(sigma, static_cast<double>(std::numeric_limits<float>::min())));
  return true;
}

// Tiles with too few usable samples take the median of the others' figures.
bool FillUnmeasuredTiles(std::vector<float>* values) {
  std::vector<float> measured;
  for (float value : *values) {
    if (!std::isnan(value)) measured.push_back(value);
  }
  if (measured.empty()) return false;
  float median = MedianInPlace(measured.data(), static_cast<std::int32_t>(measured.size()));
  for (float& value : *values) {
    if (std::isnan(value)) value = median;
  }
  return true;
}

bool MeasureBackground(const FrameView& frame, std::int32_t threadCount, std::vector<WorkerRoom>* rooms,
                       TileGrid* grid) {
  grid->columns = (frame.width + TileSide - 1) / TileSide;
  grid->rows = (frame.height + TileSide - 1) / TileSide;
  std::size_t tiles = static_cast<std::size_t>(grid->columns) * static_cast<std::size_t>(grid->rows);
  grid->level.assign(tiles, std::numeric_limits<float>::quiet_NaN());
  grid->noise.assign(tiles, std::numeric_limits<float>::quiet_NaN());
  ForEachPart(grid->rows, threadCount, [&](std::int32_t worker, std::int64_t part) {
    std::int32_t ty = static_cast<std::int32_t>(part);
    float* values = (*rooms)[static_cast<std::size_t>(worker)].tileValues.data();
    for (std::int32_t tx = 0; tx < grid->columns; ++tx) {
      std::size_t tile = static_cast<std::size_t>(ty) * static_cast<std::size_t>(grid->columns) +
                         static_cast<std::size_t>(tx);
      MeasureTile(frame, tx, ty, values, &grid->level[tile], &grid->noise[tile]);
    }
  });
  if (!FillUnmeasuredTiles(&grid->level) || !FillUnmeasuredTiles(&grid->noise)) return false;
  double gain = DetectionSigmas * FilterNoiseGain();
  grid->threshold.resize(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    grid->threshold[tile] = static_cast<float>(grid->level[tile] + gain * grid->noise[tile]);
  }
  return true;
}

// Position on the grid of tile centres: the tile below and the fraction toward the next.
void GridCoordinate(double position, std::int32_t count, std::int32_t* first, double* fraction) {
  double u = (position + 0.5) / TileSide - 0.5;
  double lower = std::floor(u);
  if (lower < 0) {
    *first = 0;
    *fraction = 0;
  } else if (lower >= count - 1) {
    *first = count - 1;
    *fraction = 0;
  } else {
    *first = static_cast<std::int32_t>(lower);
    *fraction = u - lower;
  }
}

double GridValueAt(const TileGrid& grid, const std::vector<float>& values, double x, double y) {
  std::int32_t i = 0;
  std::int32_t j = 0;
  double fx = 0;
  double fy = 0;
  GridCoordinate(x, grid.columns, &i, &fx);
  GridCoordinate(y, grid.rows, &j, &fy);
  std::int32_t i1 = std::min(i + 1, grid.columns - 1);
  std::int32_t j1 = std::min(j + 1, grid.rows - 1);
  auto at = [&](std::int32_t column, std::int32_t row) {
    return static_cast<double>(values[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.columns) +
                                      static_cast<std::size_t>(column)]);
  };
  double top = at(i, j) + fx * (at(i1, j) - at(i, j));
  double bottom = at(i, j1) + fx * (at(i1, j1) - at(i, j1));
  return top + fy * (bottom - top);
}

ROW_KERNEL void SumPlanes(const float* __restrict pixels, std::int32_t count, float* __restrict out) {
  for (std::int32_t x = 0; x < count; ++x) out[x] = SummedSample(pixels + static_cast<std::size_t>(x) * 3);
}

// Refused and unusable samples of a run of the row take the level given.
ROW_KERNEL void ReplaceUnusable(const std::uint8_t* __restrict refused, float level, std::int32_t count,
                                float* __restrict out) {
  for (std::int32_t x = 0; x < count; ++x) {
    bool unusable = (refused != nullptr && refused[x] != 0) || !(std::abs(out[x]) <= std::numeric_limits<float>::max());
    out[x] = unusable ? level : out[x];
  }
}

// One row of the three planes summed; a refused or unusable pixel takes its tile's level.
void SumRow(const FrameView& frame, const TileGrid& grid, std::int32_t y, float* out) {
  SumPlanes(frame.samples + PixelOffset(frame.width, 0, y) * 3, frame.width, out);
  std::size_t tileRow = static_cast<std::size_t>(y / TileSide) * static_cast<std::size_t>(grid.columns);
  for (std::int32_t tx = 0; tx < grid.columns; ++tx) {
    std::int32_t x0 = tx * TileSide;
    std::int32_t count = std::min(TileSide, frame.width - x0);
    const std::uint8_t* refused = frame.refused == nullptr ? nullptr : frame.refused + PixelOffset(frame.width, x0, y);
    ReplaceUnusable(refused, grid.level[tileRow + static_cast<std::size_t>(tx)], count, out + x0);
  }
}

// The kernel is symmetric: each pair of rows (or columns) at the same
// distance is added before it is scaled.
ROW_KERNEL void FilterColumns(const float* __restrict summedAbove, std::size_t stride, const float* taps,
                              std::int32_t count, float* __restrict out) {
  const float* row[FilterTaps];
  for (std::int32_t k = 0; k < FilterTaps; ++k) row[k] = summedAbove + static_cast<std::size_t>(k) * stride;
  float t0 = taps[0];
  float t1 = taps[1];
  float t2 = taps[2];
  float t3 = taps[3];
  for (std::int32_t x = 0; x < count; ++x) {
    out[x] = ((t0 * (row[0][x] + row[6][x]) + t1 * (row[1][x] + row[5][x])) + t2 * (row[2][x] + row[4][x])) +
             t3 * row[3][x];
  }
}

ROW_KERNEL void FilterRowAlong(const float* __restrict in, const float* taps, std::int32_t count,
                               float* __restrict out) {
  float t0 = taps[0];
  float t1 = taps[1];
  float t2 = taps[2];
  float t3 = taps[3];
  for (std::int32_t x = 0; x < count; ++x) {
    out[x] = ((t0 * (in[x] + in[x + 6]) + t1 * (in[x + 1] + in[x + 5])) + t2 * (in[x + 2] + in[x + 4])) + t3 * in[x + 3];
  }
}

static_assert(FilterRadius == 3, "the filter loops are written out for seven taps");

// The filtered row: the vertical pass over the summed rows around it, then the
// horizontal pass; columns within FilterRadius of an edge are never looked at.
void FilterRow(const float* summedAbove, std::int32_t width, const float taps[FilterTaps], float* vertical,
               float* out) {
  FilterColumns(summedAbove, static_cast<std::size_t>(width), taps, width, vertical);
  FilterRowAlong(vertical, taps, width - 2 * FilterRadius, out + FilterRadius);
}

// 1 where the filtered row exceeds the level, for a quick skip over the rest.
ROW_KERNEL void MarkAbove(const float* __restrict row, float level, std::int32_t count, std::uint8_t* __restrict marks) {
  for (std::int32_t x = 0; x < count; ++x) marks[x] = row[x] > level ? 1 : 0;
}

void KeepBrightest(const Candidate& candidate, Candidate* heap, std::int32_t* count) {
  if (*count < CandidatesPerBand) {
    heap[(*count)++] = candidate;
    std::push_heap(heap, heap + *count, Brighter);
  } else if (Brighter(candidate, heap[0])) {
    std::pop_heap(heap, heap + *count, Brighter);
    heap[*count - 1] = candidate;
    std::push_heap(heap, heap + *count, Brighter);
  }
}

// Local peaks of the filtered image above the threshold. Ties go to the
// first pixel in reading order, so a flat top gives one candidate.
void FindPeaksInRow(const FrameView& frame, const TileGrid& grid, std::int32_t y, const float* above,
                    const float* row, const float* below, float* columnThreshold, std::uint8_t* marks,
                    Candidate* heap, std::int32_t* count) {
  std::int32_t j = 0;
  double fy = 0;
  GridCoordinate(y, grid.rows, &j, &fy);
  std::int32_t j1 = std::min(j + 1, grid.rows - 1);
  float lowest = std::numeric_limits<float>::infinity();
  for (std::int32_t i = 0; i < grid.columns; ++i) {
    double top = grid.threshold[static_cast<std::size_t>(j) * static_cast<std::size_t>(grid.columns) +
                                static_cast<std::size_t>(i)];
    double bottom = grid.threshold[static_cast<std::size_t>(j1) * static_cast<std::size_t>(grid.columns) +
                                   static_cast<std::size_t>(i)];
    columnThreshold[i] = static_cast<float>(top + fy * (bottom - top));
    lowest = std::min(lowest, columnThreshold[i]);
  }
  MarkAbove(row, lowest, frame.width, marks);
  constexpr std::int32_t Block = 8;
  for (std::int32_t x = FitRadius; x < frame.width - FitRadius; ++x) {
    if (x % Block == 0 && x + Block <= frame.width) {
      std::uint64_t block = 0;
      std::memcpy(&block, marks + x, sizeof block);
      if (block == 0) {
        x += Block - 1;
        continue;
      }
    }
    float value = row[x];
    if (marks[x] == 0) continue;
    if (!(value > row[x - 1] && value >= row[x + 1] && value > above[x - 1] && value > above[x] &&
          value > above[x + 1] && value >= below[x - 1] && value >= below[x] && value >= below[x + 1])) {
      continue;
    }
    if (!(value > GridValueAt(grid, grid.threshold, x, y))) continue;
    Candidate candidate;
    candidate.x = x;
    candidate.y = y;
    candidate.height = static_cast<float>(value - GridValueAt(grid, grid.level, x, y));
    KeepBrightest(candidate, heap, count);
  }
}

void FindPeaksInBand(const FrameView& frame, const TileGrid& grid, std::int32_t band, WorkerRoom* room,
                     Candidate* heap, std::int32_t* count) {
  std::int32_t first = std::max(band * BandRows, FitRadius);
  std::int32_t last = std::min(band * BandRows + BandRows, frame.height - FitRadius);
  *count = 0;
  if (first >= last) return;
  double taps[FilterTaps];
  FilterTapsOf(taps);
  float floatTaps[FilterTaps];
  for (std::int32_t k = 0; k < FilterTaps; ++k) floatTaps[k] = static_cast<float>(taps[k]);
  std::size_t stride = static_cast<std::size_t>(frame.width);
  std::int32_t summedFirst = first - 1 - FilterRadius;
  std::int32_t summedRows = last - first + 2 + 2 * FilterRadius;
  for (std::int32_t r = 0; r < summedRows; ++r) {
    SumRow(frame, grid, summedFirst + r, room->summed.data() + static_cast<std::size_t>(r) * stride);
  }
  std::int32_t filteredRows = last - first + 2;
  for (std::int32_t r = 0; r < filteredRows; ++r) {
    FilterRow(room->summed.data() + static_cast<std::size_t>(r) * stride, frame.width, floatTaps,
              room->vertical.data(), room->filtered.data() + static_cast<std::size_t>(r) * stride);
  }
  for (std::int32_t y = first; y < last; ++y) {
    const float* row = room->filtered.data() + static_cast<std::size_t>(y - first + 1) * stride;
    FindPeaksInRow(frame, grid, y, row - stride, row, row + stride, room->columnThreshold.data(),
                   room->marks.data(), heap, count);
  }
}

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

void BuildNormalEquations(const double values[FitPixels], GaussianFit* fit) {
  const double* p = fit->p;
  double gx[FitSide];
  double gy[FitSide];
  double ox[FitSide];
  double oy[FitSide];
  ProfileAlongAxis(p[0], p[4], gx, ox);
  ProfileAlongAxis(p[1], p[4], gy, oy);
  double inverseSquare = 1.0 / (p[4] * p[4]);
  double inverseCube = inverseSquare / p[4];
  for (auto& row : fit->normal) {
    for (double& entry : row) entry = 0;
  }
  for (double& entry : fit->gradient) entry = 0;
  fit->squares = 0;
  for (std::int32_t j = 0; j < FitSide; ++j) {
    for (std::int32_t i = 0; i < FitSide; ++i) {
      double shape = gx[i] * gy[j];
      double signal = p[2] * shape;
      double residual = values[j * FitSide + i] - (p[3] + signal);
      double d[FitParameters] = {signal * ox[i] * inverseSquare, signal * oy[j] * inverseSquare, shape, 1.0,
                                 signal * (ox[i] * ox[i] + oy[j] * oy[j]) * inverseCube};
      for (int a = 0; a < FitParameters; ++a) {
        fit->gradient[a] += d[a] * residual;
        for (int b = 0; b <= a; ++b) fit->normal[a][b] += d[a] * d[b];
      }
      fit->squares += residual * residual;
    }
  }
  for (int a = 0; a < FitParameters; ++a) {
    for (int b = a + 1; b < FitParameters; ++b) fit->normal[a][b] = fit->normal[b][a];
  }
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

// The window's summed samples; false when it holds a refused pixel or a
// clipped or unusable sample.
bool GatherWindow(const FrameView& frame, std::int32_t cx, std::int32_t cy, double values[FitPixels]) {
  for (std::int32_t j = 0; j < FitSide; ++j) {
    std::int32_t y = cy - FitRadius + j;
    for (std::int32_t i = 0; i < FitSide; ++i) {
      std::size_t pixel = PixelOffset(frame.width, cx - FitRadius + i, y);
      const float* sample = frame.samples + pixel * 3;
      if (PixelRefused(frame, pixel)) return false;
      for (int p = 0; p < 3; ++p) {
        if (!(sample[p] < frame.saturationLevel) || !std::isfinite(sample[p])) return false;
      }
      float value = SummedSample(sample);
      if (!std::isfinite(value)) return false;
      values[j * FitSide + i] = value;
    }
  }
  return true;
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

void MeasureCandidate(const FrameView& frame, const TileGrid& grid, const Candidate& candidate, Measured* result) {
  result->kept = false;
  double values[FitPixels];
  if (!GatherWindow(frame, candidate.x, candidate.y, values)) return;
  GaussianFit fit;
  double level = GridValueAt(grid, grid.level, candidate.x, candidate.y);
  fit.p[2] = std::max(values[FitRadius * FitSide + FitRadius] - level, static_cast<double>(candidate.height));
  fit.p[3] = level;
  fit.p[4] = StartSigma;
  if (!FitGaussian(values, &fit)) return;
  double sigma = fit.p[4];
  if (!(fit.p[2] > 0) || !(sigma >= SharpestSigma) || !(sigma <= BroadestSigma)) return;
  if (!ExplainsEverySample(values, fit.p, GridValueAt(grid, grid.noise, candidate.x, candidate.y))) return;
  double error = 0;
  if (!CentreError(fit, &error)) return;
  result->star.x = candidate.x + fit.p[0];
  result->star.y = candidate.y + fit.p[1];
  result->star.flux = fit.p[2] * 2.0 * 3.14159265358979323846 * sigma * sigma;
  result->star.sigma = sigma;
  result->star.error = error;
  result->kept = true;
}

bool DuplicatesKeptStar(const Star& star, const std::vector<Star>& kept) {
  for (const Star& other : kept) {
    double dx = other.x - star.x;
    double dy = other.y - star.y;
    if (dx * dx + dy * dy < DuplicateDistance * DuplicateDistance) return true;
  }
  return false;
}

double MedianFwhm(const std::vector<Star>& stars) {
  if (stars.empty()) return 0;
  std::vector<double> sigmas;
  for (const Star& star : stars) sigmas.push_back(star.sigma);
  std::nth_element(sigmas.begin(), sigmas.begin() + static_cast<std::ptrdiff_t>(sigmas.size() / 2), sigmas.end());
  return SigmaToFwhm * sigmas[sigmas.size() / 2];
}

void AllocateRooms(const FrameView& frame, std::int32_t threadCount, std::vector<WorkerRoom>* rooms) {
  std::size_t width = static_cast<std::size_t>(frame.width);
  rooms->resize(static_cast<std::size_t>(threadCount));
  for (WorkerRoom& room : *rooms) {
    room.tileValues.resize(TileSamples);
    room.summed.resize(width * (BandRows + 2 + 2 * FilterRadius));
    room.vertical.resize(width);
    room.filtered.assign(width * (BandRows + 2), -std::numeric_limits<float>::infinity());
    room.marks.resize(width);
    room.columnThreshold.resize(static_cast<std::size_t>((frame.width + TileSide - 1) / TileSide));
  }
}

void FindCandidates(const FrameView& frame, const TileGrid& grid, std::int32_t threadCount,
                    std::vector<WorkerRoom>* rooms, std::vector<Candidate>* candidates) {
  std::int32_t bands = (frame.height + BandRows - 1) / BandRows;
  std::vector<Candidate> heaps(static_cast<std::size_t>(bands) * CandidatesPerBand);
  std::vector<std::int32_t> counts(static_cast<std::size_t>(bands), 0);
  ForEachPart(bands, threadCount, [&](std::int32_t worker, std::int64_t part) {
    FindPeaksInBand(frame, grid, static_cast<std::int32_t>(part), &(*rooms)[static_cast<std::size_t>(worker)],
                    heaps.data() + static_cast<std::size_t>(part) * CandidatesPerBand,
                    &counts[static_cast<std::size_t>(part)]);
  });
  candidates->clear();
  for (std::int32_t band = 0; band < bands; ++band) {
    const Candidate* heap = heaps.data() + static_cast<std::size_t>(band) * CandidatesPerBand;
    candidates->insert(candidates->end(), heap, heap + counts[static_cast<std::size_t>(band)]);
  }
  std::sort(candidates->begin(), candidates->end(), Brighter);
}

void MeasureCandidates(const FrameView& frame, const TileGrid& grid, const std::vector<Candidate>& candidates,
                       std::int32_t threadCount, StarList* stars) {
  std::vector<Measured> measured(static_cast<std::size_t>(CandidatesPerRound));
  std::size_t total = candidates.size();
  for (std::size_t first = 0; first < total && stars->stars.size() < MostStarsPerFrame; first += CandidatesPerRound) {
    std::size_t count = std::min<std::size_t>(CandidatesPerRound, total - first);
    std::int64_t parts = static_cast<std::int64_t>((count + CandidatesPerPart - 1) / CandidatesPerPart);
    ForEachPart(parts, threadCount, [&](std::int32_t, std::int64_t part) {
      std::size_t begin = static_cast<std::size_t>(part) * CandidatesPerPart;
      std::size_t end = std::min(count, begin + CandidatesPerPart);
      for (std::size_t k = begin; k < end; ++k) MeasureCandidate(frame, grid, candidates[first + k], &measured[k]);
    });
    for (std::size_t k = 0; k < count && stars->stars.size() < MostStarsPerFrame; ++k) {
      if (measured[k].kept && !DuplicatesKeptStar(measured[k].star, stars->stars)) {
        stars->stars.push_back(measured[k].star);
      }
    }
  }
}

bool FrameFitsMemory(std::int32_t width, std::int32_t height) {
  std::int64_t samples = 0;
  std::int64_t bytes = 0;
  return !__builtin_mul_overflow(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), &samples) &&
         !__builtin_mul_overflow(samples, static_cast<std::int64_t>(3 * sizeof(float)), &bytes);
}

}  // namespace

Failure FindStars(const float* samples, std::int32_t width, std::int32_t height, const std::uint8_t* refused,
                  float saturationLevel, std::int32_t threadCount, StarList* stars) {
  stars->stars.clear();
  stars->medianFwhm = 0;
  if (width < FitSide || height < FitSide) return Failure();
  if (!FrameFitsMemory(width, height)) return FailureOf(FileError::OutOfMemory, "");
  FrameView frame{samples, width, height, refused, saturationLevel};
  std::int32_t threads = std::max<std::int32_t>(1, threadCount);
  try {
    std::vector<WorkerRoom> rooms;
    AllocateRooms(frame, threads, &rooms);
    TileGrid grid;
    if (!MeasureBackground(frame, threads, &rooms, &grid)) return Failure();
    std::vector<Candidate> candidates;
    FindCandidates(frame, grid, threads, &rooms, &candidates);
    stars->stars.reserve(MostStarsPerFrame);
    MeasureCandidates(frame, grid, candidates, threads, stars);
  } catch (const std::bad_alloc&) {
    stars->stars.clear();
    return FailureOf(FileError::OutOfMemory, "");
  }
  stars->medianFwhm = MedianFwhm(stars->stars);
  return Failure();
}
