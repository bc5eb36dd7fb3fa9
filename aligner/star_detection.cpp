#include "star_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "kernel_clones.h"
#include "robust_statistics.h"
#include "star_fit.h"

// The loops over rows of samples are built for processors with AVX2 and for
// any other; both do the same float operations in the same order.
#define ROW_KERNEL KERNEL_CLONES

namespace {

// Background tiles: a robust level and noise from every fourth column of
// every eighth row of each tile of a strip, enough samples for a stable
// median at a small cost.
constexpr std::int32_t TileSide = 64;
constexpr std::int32_t TileStepX = 4;
constexpr std::int32_t TileStepY = 8;
constexpr std::int32_t TileSamples = (TileSide / TileStepX) * ((StripPeakRows + TileStepY - 1) / TileStepY);
// The mean absolute deviation of a normal distribution, in standard deviations.
constexpr double MeanDeviationToSigma = 1.2533;

// The matched filter: a Gaussian near the seeing of a good night.
constexpr double FilterSigma = 1.3;
constexpr std::int32_t FilterRadius = 3;
constexpr std::int32_t FilterTaps = 2 * FilterRadius + 1;
constexpr double DetectionSigmas = 5.0;

// The brightest peaks of a strip that are kept for fitting; the fits stop
// once the stars wanted of the strip are accepted.
constexpr std::int32_t CandidatesPerStrip = 160;
static_assert(MostStarsPerStrip <= CandidatesPerStrip, "a strip's stars are among its candidates");

// The fits of a candidate start at this width.
constexpr double StartSigma = 1.3;
constexpr double DuplicateDistance = 1.0;
constexpr double SigmaToFwhm = 2.3548200450309493;

static_assert(FitRadius >= FilterRadius + 1, "the filtered image's neighbours of a candidate lie inside the strip");
static_assert(StripMargin == FitRadius, "a strip holds the fitting windows of its peaks");
static_assert(FilterRadius == 3, "the filter loops are written out for seven taps");

struct Candidate {
  std::int32_t x = 0;
  std::int32_t y = 0;  // frame row
  float height = 0;    // filtered image above the background
};

// A strip as the search sees it: its rows, their marks, and its tiles' figures.
struct StripView {
  const FrameStrip* strip = nullptr;
  const float* values = nullptr;
  const std::uint8_t* marks = nullptr;
  std::int32_t width = 0;
  std::int32_t tileColumns = 0;
  const float* level = nullptr;      // background of one summed sample, per tile
  const float* noise = nullptr;      // standard deviation of one summed sample, per tile
  const float* threshold = nullptr;  // detection level of the filtered image, per tile
  bool correlatedNoise = false;      // neighbours' noise is shared (a demosaiced mosaic)
};

// Candidates ranked: higher first, then by row and column so that the order is total.
bool Brighter(const Candidate& a, const Candidate& b) {
  if (a.height != b.height) return a.height > b.height;
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

std::size_t StripOffset(const StripView& view, std::int32_t x, std::int32_t frameRow) {
  return static_cast<std::size_t>(frameRow - view.strip->firstRow) * static_cast<std::size_t>(view.width) +
         static_cast<std::size_t>(x);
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

// Robust level and noise of one tile over the strip's peak rows; NaN for
// both when too few of its samples may be used.
void MeasureTile(const StripView& view, std::int32_t tx, float* values, float* level, float* noise) {
  *level = std::numeric_limits<float>::quiet_NaN();
  *noise = std::numeric_limits<float>::quiet_NaN();
  std::int64_t x0 = std::int64_t{tx} * TileSide;
  std::int64_t x1 = std::min<std::int64_t>(view.width, x0 + TileSide);
  std::int32_t y0 = view.strip->peakFirst;
  std::int32_t y1 = view.strip->peakEnd;
  std::int32_t count = 0;
  // Stepped in 64 bits: a step past a last row or column near 2^31 - 1 must not overflow.
  for (std::int64_t y = y0; y < y1; y += TileStepY) {
    for (std::int64_t x = x0; x < x1; x += TileStepX) {
      std::size_t pixel = StripOffset(view, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      if ((view.marks[pixel] & UnusablePixel) != 0) continue;
      values[count++] = view.values[pixel];
    }
  }
  std::int32_t offered =
      static_cast<std::int32_t>(((y1 - y0 + TileStepY - 1) / TileStepY) * ((x1 - x0 + TileStepX - 1) / TileStepX));
  if (count == 0 || count * 4 < offered) return;
  const float median = MedianOf(values, static_cast<std::size_t>(count));
  // Summed in the median's order, before the spread reorders the values.
  double absoluteSum = 0;
  for (std::int32_t k = 0; k < count; ++k) absoluteSum += std::abs(values[k] - median);
  double sigma = MadSigmaAbout(values, static_cast<std::size_t>(count), median);
  if (!(sigma > 0)) sigma = MeanDeviationToSigma * absoluteSum / count;
  *level = median;
  *noise = static_cast<float>(std::max(sigma, static_cast<double>(std::numeric_limits<float>::min())));
}

// Tiles with too few usable samples take the median of the strip's others'
// figures; false when no tile was measured. scratch holds count floats.
bool FillUnmeasuredTiles(float* values, std::int32_t count, float* scratch) {
  std::int32_t measured = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    if (!std::isnan(values[k])) scratch[measured++] = values[k];
  }
  if (measured == 0) return false;
  const float median = MedianOf(scratch, static_cast<std::size_t>(measured));
  for (std::int32_t k = 0; k < count; ++k) {
    if (std::isnan(values[k])) values[k] = median;
  }
  return true;
}

bool MeasureBackground(StripView* view, StripRoom* room) {
  std::int32_t tiles = view->tileColumns;
  for (std::int32_t tx = 0; tx < tiles; ++tx) {
    MeasureTile(*view, tx, room->tileValues.data(), &room->tileLevel[static_cast<std::size_t>(tx)],
                &room->tileNoise[static_cast<std::size_t>(tx)]);
  }
  if (!FillUnmeasuredTiles(room->tileLevel.data(), tiles, room->tileValues.data()) ||
      !FillUnmeasuredTiles(room->tileNoise.data(), tiles, room->tileValues.data())) {
    return false;
  }
  double gain = DetectionSigmas * FilterNoiseGain();
  for (std::int32_t tx = 0; tx < tiles; ++tx) {
    std::size_t tile = static_cast<std::size_t>(tx);
    room->tileThreshold[tile] = static_cast<float>(room->tileLevel[tile] + gain * room->tileNoise[tile]);
  }
  view->level = room->tileLevel.data();
  view->noise = room->tileNoise.data();
  view->threshold = room->tileThreshold.data();
  return true;
}

// A tile figure at column x, interpolated between the tiles' centres.
double TileValueAt(const StripView& view, const float* values, double x) {
  double u = (x + 0.5) / TileSide - 0.5;
  double lower = std::floor(u);
  if (lower < 0) return values[0];
  if (lower >= view.tileColumns - 1) return values[view.tileColumns - 1];
  std::int32_t i = static_cast<std::int32_t>(lower);
  double fraction = u - lower;
  return values[i] + fraction * (static_cast<double>(values[i + 1]) - values[i]);
}

// Unusable samples of a run of the row take the level given.
ROW_KERNEL void ReplaceUnusable(const float* __restrict values, const std::uint8_t* __restrict marks, float level,
                                std::int32_t count, float* __restrict out) {
  for (std::int32_t x = 0; x < count; ++x) out[x] = (marks[x] & UnusablePixel) != 0 ? level : values[x];
}

// One row of the strip with every unusable pixel at its tile's level.
void FillRow(const StripView& view, std::int32_t frameRow, float* out) {
  std::size_t start = StripOffset(view, 0, frameRow);
  for (std::int32_t tx = 0; tx < view.tileColumns; ++tx) {
    std::int32_t x0 = tx * TileSide;
    std::int32_t count = std::min(TileSide, view.width - x0);
    ReplaceUnusable(view.values + start + static_cast<std::size_t>(x0), view.marks + start + static_cast<std::size_t>(x0),
                    view.level[tx], count, out + x0);
  }
}

// The kernel is symmetric: each pair of rows (or columns) at the same
// distance is added before it is scaled.
ROW_KERNEL void FilterColumns(const float* __restrict filledAbove, std::size_t stride, const float* taps,
                              std::int32_t count, float* __restrict out) {
  const float* row[FilterTaps];
  for (std::int32_t k = 0; k < FilterTaps; ++k) row[k] = filledAbove + static_cast<std::size_t>(k) * stride;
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

// The filtered row: the vertical pass over the filled rows around it, then the
// horizontal pass; columns within FilterRadius of an edge are never looked at.
void FilterRow(const float* filledAbove, std::int32_t width, const float taps[FilterTaps], float* vertical,
               float* out) {
  FilterColumns(filledAbove, static_cast<std::size_t>(width), taps, width, vertical);
  FilterRowAlong(vertical, taps, width - 2 * FilterRadius, out + FilterRadius);
}

// 1 where the filtered row exceeds the level and is a local peak of the
// filtered image: ties go to the first pixel in reading order, so a flat top
// gives one candidate. Columns 1 to count - 2 of the row.
ROW_KERNEL void MarkPeaks(const float* __restrict above, const float* __restrict row, const float* __restrict below,
                          float level, std::int32_t count, std::uint8_t* __restrict marks) {
  for (std::int32_t x = 1; x + 1 < count; ++x) {
    const float value = row[x];
    const bool peak = (value > level) & (value > row[x - 1]) & (value >= row[x + 1]) & (value > above[x - 1]) &
                      (value > above[x]) & (value > above[x + 1]) & (value >= below[x - 1]) & (value >= below[x]) &
                      (value >= below[x + 1]);
    marks[x] = peak ? 1 : 0;
  }
}

void KeepBrightest(const Candidate& candidate, Candidate* heap, std::int32_t* count) {
  if (*count < CandidatesPerStrip) {
    heap[(*count)++] = candidate;
    std::push_heap(heap, heap + *count, Brighter);
  } else if (Brighter(candidate, heap[0])) {
    std::pop_heap(heap, heap + *count, Brighter);
    heap[*count - 1] = candidate;
    std::push_heap(heap, heap + *count, Brighter);
  }
}

// Local peaks of the filtered image above the threshold.
void FindPeaksInRow(const StripView& view, std::int32_t y, const float* above, const float* row, const float* below,
                    std::uint8_t* marks, Candidate* heap, std::int32_t* count) {
  float lowest = std::numeric_limits<float>::infinity();
  for (std::int32_t i = 0; i < view.tileColumns; ++i) lowest = std::min(lowest, view.threshold[i]);
  MarkPeaks(above, row, below, lowest, view.width, marks);
  constexpr std::int32_t Block = 8;
  for (std::int32_t x = FitRadius; x < view.width - FitRadius; ++x) {
    if (x % Block == 0 && x + Block <= view.width) {
      std::uint64_t block = 0;
      std::memcpy(&block, marks + x, sizeof block);
      if (block == 0) {
        x += Block - 1;
        continue;
      }
    }
    if (marks[x] == 0) continue;
    float value = row[x];
    if (!(value > TileValueAt(view, view.threshold, x))) continue;
    Candidate candidate;
    candidate.x = x;
    candidate.y = y;
    candidate.height = static_cast<float>(value - TileValueAt(view, view.level, x));
    KeepBrightest(candidate, heap, count);
  }
}

// Demosaicing shares each photosite's noise between neighbours, so the
// filtered image is noisier than independent samples would make it: each
// tile's detection level is set from the filtered image's own robust spread
// over the strip's peak rows instead, where enough of it can be sampled.
void ThresholdOnFilteredNoise(const StripView& view, StripRoom* room) {
  const FrameStrip& strip = *view.strip;
  const std::size_t stride = static_cast<std::size_t>(view.width);
  float* values = room->tileValues.data();
  for (std::int32_t tx = 0; tx < view.tileColumns; ++tx) {
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{tx} * TileSide, FilterRadius);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{tx + 1} * TileSide, view.width - FilterRadius);
    std::int32_t count = 0;
    for (std::int64_t y = strip.peakFirst; y < strip.peakEnd; y += TileStepY) {
      const float* row = room->filtered.data() + static_cast<std::size_t>(y - strip.peakFirst + 1) * stride;
      for (std::int64_t x = x0; x < x1; x += TileStepX) values[count++] = row[x];
    }
    if (count < FitSide) continue;
    const float median = MedianOf(values, static_cast<std::size_t>(count));
    const double sigma = MadSigmaAbout(values, static_cast<std::size_t>(count), median);
    if (sigma > 0) room->tileThreshold[static_cast<std::size_t>(tx)] = static_cast<float>(median + DetectionSigmas * sigma);
  }
}

// The strip's brightest peaks, brightest first.
std::int32_t FindCandidates(const StripView& view, StripRoom* room, Candidate* heap) {
  double taps[FilterTaps];
  FilterTapsOf(taps);
  float floatTaps[FilterTaps];
  for (std::int32_t k = 0; k < FilterTaps; ++k) floatTaps[k] = static_cast<float>(taps[k]);
  const FrameStrip& strip = *view.strip;
  std::size_t stride = static_cast<std::size_t>(view.width);
  // Filled rows from peakFirst - 1 - FilterRadius; filtered rows from peakFirst - 1.
  std::int32_t filledFirst = strip.peakFirst - 1 - FilterRadius;
  std::int32_t filledRows = strip.peakEnd - strip.peakFirst + 2 + 2 * FilterRadius;
  for (std::int32_t r = 0; r < filledRows; ++r) {
    FillRow(view, filledFirst + r, room->filled.data() + static_cast<std::size_t>(r) * stride);
  }
  std::int32_t filteredRows = strip.peakEnd - strip.peakFirst + 2;
  for (std::int32_t r = 0; r < filteredRows; ++r) {
    FilterRow(room->filled.data() + static_cast<std::size_t>(r) * stride, view.width, floatTaps, room->vertical.data(),
              room->filtered.data() + static_cast<std::size_t>(r) * stride);
  }
  if (view.correlatedNoise) ThresholdOnFilteredNoise(view, room);
  std::int32_t count = 0;
  for (std::int32_t y = strip.peakFirst; y < strip.peakEnd; ++y) {
    const float* row = room->filtered.data() + static_cast<std::size_t>(y - strip.peakFirst + 1) * stride;
    FindPeaksInRow(view, y, row - stride, row, row + stride, room->above.data(), heap, &count);
  }
  std::sort(heap, heap + count, Brighter);
  return count;
}

// The window's summed samples; false when it holds a pixel that may not be measured.
bool GatherWindow(const StripView& view, std::int32_t cx, std::int32_t cy, double values[FitPixels]) {
  for (std::int32_t j = 0; j < FitSide; ++j) {
    std::size_t start = StripOffset(view, cx - FitRadius, cy - FitRadius + j);
    for (std::int32_t i = 0; i < FitSide; ++i) {
      if (view.marks[start + static_cast<std::size_t>(i)] != 0) return false;
      values[j * FitSide + i] = view.values[start + static_cast<std::size_t>(i)];
    }
  }
  return true;
}

bool MeasureCandidate(const StripView& view, const Candidate& candidate, Star* star) {
  double values[FitPixels];
  if (!GatherWindow(view, candidate.x, candidate.y, values)) return false;
  double level = TileValueAt(view, view.level, candidate.x);
  return MeasureWindow(values, candidate.x, candidate.y, 0.0, 0.0, level,
                       std::max(values[FitRadius * FitSide + FitRadius] - level, static_cast<double>(candidate.height)),
                       StartSigma, TileValueAt(view, view.noise, candidate.x), star);
}

bool DuplicatesKeptStar(const Star& star, const Star* kept, std::int32_t count) {
  for (std::int32_t k = 0; k < count; ++k) {
    double dx = kept[k].x - star.x;
    double dy = kept[k].y - star.y;
    if (dx * dx + dy * dy < DuplicateDistance * DuplicateDistance) return true;
  }
  return false;
}

// Stars ranked: higher flux first, then by row and column so that the order is total.
bool BrighterStar(const Star& a, const Star& b) {
  if (a.flux != b.flux) return a.flux > b.flux;
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

double MedianFwhm(const std::vector<Star>& stars) {
  if (stars.empty()) return 0;
  std::vector<double> sigmas;
  for (const Star& star : stars) sigmas.push_back(star.sigma);
  return SigmaToFwhm * MedianOf(sigmas.data(), sigmas.size());
}

// The median over the brightest third (rounded up) of the stars, brightest
// first, of those whose roundness was measured; 0 without any. Noise only
// ever stretches a star's moments, so a faint star reads less round than it
// is: over every star a round field reads about 0.85, over the brightest
// third about 0.92, while a trailed field reads the same either way.
double MedianRoundness(const std::vector<Star>& stars) {
  std::vector<double> measured;
  const std::size_t brightest = (stars.size() + 2) / 3;
  for (std::size_t k = 0; k < brightest; ++k) {
    if (std::isfinite(stars[k].roundness)) measured.push_back(stars[k].roundness);
  }
  return measured.empty() ? 0 : MedianOf(measured.data(), measured.size());
}

}  // namespace

void PlanStrips(std::int32_t width, std::int32_t height, std::vector<FrameStrip>* strips) {
  strips->clear();
  if (!FrameHoldsStrips(width, height)) return;
  // Strips of nearly equal heights, none much shorter than the others, so
  // that every strip's background rests on as many samples.
  const std::int64_t first = FitRadius;
  const std::int64_t rows = height - 2 * FitRadius;
  const std::int64_t count = StripCountFor(height);
  auto add = [&](std::int64_t index) {
    const std::int64_t a = first + rows * index / count;
    const std::int64_t b = first + rows * (index + 1) / count;
    strips->push_back(FrameStrip{static_cast<std::int32_t>(a - FitRadius), static_cast<std::int32_t>(b - a + 2 * FitRadius),
                                 static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)});
  };
  const std::int64_t middle = count / 2;
  add(middle);
  for (std::int64_t k = 1; k <= middle || middle + k < count; ++k) {
    if (middle + k < count) add(middle + k);
    if (middle - k >= 0) add(middle - k);
  }
}

bool FrameHoldsStrips(std::int32_t width, std::int32_t height) { return width >= FitSide && height >= FitSide; }

std::int32_t StripCountFor(std::int32_t height) {
  if (height < FitSide) return 0;
  const std::int64_t rows = std::int64_t{height} - 2 * FitRadius;
  return static_cast<std::int32_t>((rows + StripPeakRows - 1) / StripPeakRows);
}

std::int32_t ReferenceStarsPerStrip(std::int32_t height) {
  const std::int32_t strips = std::max(StripCountFor(height), 1);
  return std::clamp((ReferenceStarsWanted + strips - 1) / strips, StarsPerStrip, MostStarsPerStrip);
}

std::int64_t StarSlotsFor(std::int32_t height) {
  // A frame of s strips, s at most those of height rows, holds s strips of
  // the least of MostStarsPerStrip and ReferenceStarsWanted / s rounded up,
  // never fewer than StarsPerStrip: within ReferenceStarsWanted + s - 1, or
  // StarsPerStrip a strip once that is more.
  const std::int64_t strips = StripCountFor(height);
  if (strips == 0) return 0;
  return std::max(ReferenceStarsWanted + strips - 1, StarsPerStrip * strips);
}

std::int32_t LongestStripPeakRows(std::int32_t height) {
  if (height < FitSide) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(StripPeakRows, std::int64_t{height} - 2 * FitRadius));
}

namespace {

// The rows of the strip room's filled and filtered images.
std::size_t FilledRows(std::int32_t peakRows) { return static_cast<std::size_t>(peakRows) + 2 + 2 * FilterRadius; }
std::size_t FilteredRows(std::int32_t peakRows) { return static_cast<std::size_t>(peakRows) + 2; }
std::size_t TileCount(std::int32_t width) { return (static_cast<std::size_t>(width) + TileSide - 1) / TileSide; }

}  // namespace

void CountStripRoom(std::int32_t width, std::int32_t peakRows, ByteTally* tally) {
  const std::int64_t columns = std::max(width, 0);
  const std::int64_t tiles = static_cast<std::int64_t>(TileCount(std::max(width, 0)));
  const std::int64_t floatBytes = sizeof(float);
  AddBytes(tally, std::max<std::int64_t>(TileSamples, tiles) + 3 * tiles, floatBytes);
  AddBytes(tally, columns, floatBytes * static_cast<std::int64_t>(FilledRows(peakRows) + FilteredRows(peakRows) + 1));
  AddBytes(tally, columns, 1);
  AddBytes(tally, CandidatesPerStrip, sizeof(Candidate));
}

bool AllocateStripRoom(std::int32_t width, std::int32_t peakRows, StripRoom* room) {
  try {
    std::size_t columns = static_cast<std::size_t>(width);
    std::size_t tiles = TileCount(width);
    room->tileValues.assign(std::max<std::size_t>(TileSamples, tiles), 0.0f);
    room->tileLevel.assign(tiles, 0.0f);
    room->tileNoise.assign(tiles, 0.0f);
    room->tileThreshold.assign(tiles, 0.0f);
    room->filled.assign(columns * FilledRows(peakRows), 0.0f);
    room->vertical.assign(columns, 0.0f);
    room->filtered.assign(columns * FilteredRows(peakRows), -std::numeric_limits<float>::infinity());
    room->above.assign(columns, 0);
    room->candidates.assign(sizeof(Candidate) * CandidatesPerStrip, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::int32_t FindStarsInStrip(const FrameStrip& strip, const float* values, const std::uint8_t* marks,
                              std::int32_t width, bool correlatedNoise, std::int32_t mostStars, StripRoom* room,
                              Star* stars) {
  if (width < FitSide || strip.peakFirst >= strip.peakEnd) return 0;
  StripView view;
  view.correlatedNoise = correlatedNoise;
  view.strip = &strip;
  view.values = values;
  view.marks = marks;
  view.width = width;
  view.tileColumns = (width + TileSide - 1) / TileSide;
  if (!MeasureBackground(&view, room)) return 0;
  Candidate* candidates = reinterpret_cast<Candidate*>(room->candidates.data());
  std::int32_t candidateCount = FindCandidates(view, room, candidates);
  std::int32_t kept = 0;
  const std::int32_t wanted = std::clamp(mostStars, 0, MostStarsPerStrip);
  for (std::int32_t k = 0; k < candidateCount && kept < wanted; ++k) {
    Star star;
    if (MeasureCandidate(view, candidates[k], &star) && !DuplicatesKeptStar(star, stars, kept)) stars[kept++] = star;
  }
  return kept;
}

void CollectStars(const Star* found, const std::int32_t* counts, std::int32_t stripCount, std::int32_t starsPerStrip,
                  StarList* stars) {
  stars->stars.clear();
  for (std::int32_t s = 0; s < stripCount; ++s) {
    const Star* first = found + static_cast<std::size_t>(s) * static_cast<std::size_t>(starsPerStrip);
    stars->stars.insert(stars->stars.end(), first, first + counts[s]);
  }
  std::sort(stars->stars.begin(), stars->stars.end(), BrighterStar);
  stars->medianFwhm = MedianFwhm(stars->stars);
  stars->medianRoundness = MedianRoundness(stars->stars);
}

bool MeasureStarInWindow(const float* values, const std::uint8_t* marks, const Star& expected, Star* star) {
  const std::int32_t cx = static_cast<std::int32_t>(std::lround(expected.x));
  const std::int32_t cy = static_cast<std::int32_t>(std::lround(expected.y));
  double window[FitPixels];
  float border[4 * (FitSide - 1)];
  std::int32_t borderCount = 0;
  for (std::int32_t j = 0; j < FitSide; ++j) {
    for (std::int32_t i = 0; i < FitSide; ++i) {
      const std::int32_t k = j * FitSide + i;
      if (marks[k] != 0) return false;
      window[k] = values[k];
      if (i == 0 || j == 0 || i == FitSide - 1 || j == FitSide - 1) border[borderCount++] = values[k];
    }
  }
  const float level = MedianOf(border, static_cast<std::size_t>(borderCount));
  const double noise = std::max(MadSigmaAbout(border, static_cast<std::size_t>(borderCount), level), 1e-12);
  return MeasureWindow(window, cx, cy, expected.x - cx, expected.y - cy, level,
                       window[FitRadius * FitSide + FitRadius] - level,
                       std::clamp(expected.sigma, SharpestSigma, BroadestSigma), noise, star);
}
