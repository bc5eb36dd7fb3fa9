/*
 * Each public function but CentralMedians fills the ImageSweep fields that its tile function
 * reads, then has SweepImage hand the image's rows out in tiles; the samples are changed in place.
 * CentralMedians reads the flat on the calling thread, and its levels are what NormaliseFlat
 * divides by. NormaliseFlat also writes its refusals into the dark mask. TurnFlatIntoGains has to
 * follow it, since it inverts responses and would otherwise invert raw levels.
 */
#include "flat_sweeps.h"

#include "calibration.h"
#include "pixel_arithmetic.h"
#include "robust_statistics.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// One set of arguments for all the tile functions, shared by the threads of a sweep. The pointers
// are borrowed, so what they point at must outlive the sweep. A field that a sweep does not set
// keeps its default, so a tile function that starts to read another field needs its caller to set
// it.
struct ImageSweep {
  std::int64_t count = 0;
  const FloatImage* other = nullptr;
  FloatImage* image = nullptr;
  FloatImage* darkMask = nullptr;
  const std::uint8_t* accepted = nullptr;
  CanvasArea sensor;
  const float* medians = nullptr;
  float floor = 0.0f;
  ColourFilter filter;
  float amount = 0.0f;
};

// The lower of the two middle values of an even count, the median of an odd
// one (NaN for none): the level a flat's plane is divided by. The median's
// upper middle value moved that level by one step of the flats' mean (1/16
// ADU in about 128) on 4 of 36 generated mosaic nights with flats, and took
// the stack's colours further from the truth on 3 of them. The values are
// reordered.
float LowerMiddleOf(float* values, std::size_t count) {
  const float median = MedianOf(values, count);
  if (count == 0 || count % 2 == 1) return median;
  // This relies on MedianOf leaving the count / 2 smallest values in front, in any order. Of 4, 1,
  // 3, 2 the front pair is then 1 and 2, and the greater of them, 2, is the lower middle.
  return *std::max_element(values, values + count / 2);
}

// A row is walked as one run of samples, the planes of a pixel side by side. The product is taken
// in 64 bits so that a very wide row cannot overflow it.
std::int64_t RowSamples(const FloatImage* image) { return static_cast<std::int64_t>(image->width) * PlaneCount; }

void TakeMeansOfTile(ImageSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* samples = PixelAt(sweep->image, 0, y);
    for (std::int64_t n = 0; n < RowSamples(sweep->image); ++n) samples[n] = DarkMean(samples[n], sweep->count);
  }
}

void SubtractTile(ImageSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* samples = PixelAt(sweep->image, 0, y);
    const float* subtracted = PixelAt(sweep->other, 0, y);
    for (std::int64_t n = 0; n < RowSamples(sweep->image); ++n) samples[n] = samples[n] - subtracted[n];
  }
}

void AddAmountTile(ImageSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    float* samples = PixelAt(sweep->image, 0, y);
    for (std::int64_t n = 0; n < RowSamples(sweep->image); ++n) samples[n] = samples[n] + sweep->amount;
  }
}

bool InsideArea(const CanvasArea& area, std::int32_t x, std::int32_t y) {
  return x >= area.firstColumn && x < area.endColumn && y >= area.firstRow && y < area.endRow;
}

// Whether plane p of canvas cell (x, y) of the sensor's area holds a sample:
// every plane does, except on a mosaic, where only the photosite's colour does.
bool HoldsSample(const ColourFilter& filter, const CanvasArea& sensor, std::int32_t x, std::int32_t y, int p) {
  // The filter's pattern is anchored at the sensor's corner, not the canvas's: with firstColumn 3,
  // canvas column 5 is looked up as column 2.
  return !filter.mosaic || FilterPlane(filter, x - sensor.firstColumn, y - sensor.firstRow) == p;
}

void NormaliseTile(ImageSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    for (std::int32_t x = 0; x < sweep->image->width; ++x) {
      float* response = PixelAt(sweep->image, x, y);
      if (!InsideArea(sweep->sensor, x, y)) {
        // A response of 1 is neutral: its gain is 1 as well, so cells the sensor does not cover
        // are left unscaled.
        std::fill(response, response + PlaneCount, 1.0f);
        continue;
      }
      bool accepted = true;
      for (int p = 0; p < PlaneCount; ++p) {
        if (!HoldsSample(sweep->filter, sweep->sensor, x, y, p)) {
          response[p] = 1.0f;
          continue;
        }
        // The division comes before the judgement, so floor is compared with a response relative
        // to the plane's level. It is also done for planes after a refused one, as accepted is
        // combined on the next line.
        response[p] = NormalisedFlat(response[p], sweep->medians[p]);
        accepted = accepted && FlatResponseAccepted(response[p], sweep->floor);
      }
      if (accepted) continue;
      float* level = PixelAt(sweep->darkMask, x, y);
      // One refused plane marks all three. A level already above the marker is kept, and a NaN
      // level, which fails the comparison, becomes the marker.
      for (int p = 0; p < PlaneCount; ++p) level[p] = level[p] > DefectMarker ? level[p] : DefectMarker;
    }
  }
}

void GainsOfTile(ImageSweep* sweep, std::int32_t, std::int32_t firstRow, std::int32_t endRow) {
  for (std::int32_t y = firstRow; y < endRow; ++y) {
    // The flags hold one byte per canvas pixel, not per sample, so one flag decides all the planes
    // of a pixel.
    const std::uint8_t* accepted = sweep->accepted + PixelIndex(sweep->image->width, 0, y);
    for (std::int32_t x = 0; x < sweep->image->width; ++x) {
      float* response = PixelAt(sweep->image, x, y);
      for (int p = 0; p < PlaneCount; ++p) response[p] = accepted[x] != 0 ? FlatGain(response[p]) : 1.0f;
    }
  }
}

void SweepImage(SweepScratch* scratch, ImageSweep* sweep,
                void (*work)(ImageSweep*, std::int32_t, std::int32_t, std::int32_t)) {
  ForEachRowTile(sweep->image->height, SweepTileRows, scratch->threadCount, sweep, work);
}

}  // namespace

void TakeMeans(std::int64_t count, SweepScratch* scratch, FloatImage* sums) {
  // Without this a count of 0 would reach DarkMean as the divisor.
  if (count <= 0) return;
  ImageSweep sweep;
  sweep.count = count;
  sweep.image = sums;
  SweepImage(scratch, &sweep, TakeMeansOfTile);
}

void AddToSamples(float amount, SweepScratch* scratch, FloatImage* image) {
  ImageSweep sweep;
  sweep.amount = amount;
  sweep.image = image;
  SweepImage(scratch, &sweep, AddAmountTile);
}

void SubtractMeans(const FloatImage& subtracted, SweepScratch* scratch, FloatImage* image) {
  ImageSweep sweep;
  sweep.other = &subtracted;
  sweep.image = image;
  SweepImage(scratch, &sweep, SubtractTile);
}

void CentralMedians(const FloatImage& flat, const CanvasArea& sensor, const ColourFilter& filter,
                    float medians[PlaneCount]) {
  const std::int32_t width = sensor.endColumn - sensor.firstColumn;
  const std::int32_t height = sensor.endRow - sensor.firstRow;
  std::vector<float> samples;
  for (int p = 0; p < PlaneCount; ++p) {
    samples.clear();
    // The thirds are rounded down and the remainder goes to the middle: a height of 10 skips 3
    // rows at each end and takes 4. A side shorter than 3 is taken whole.
    for (std::int32_t y = sensor.firstRow + height / 3; y < sensor.firstRow + height - height / 3; ++y) {
      for (std::int32_t x = sensor.firstColumn + width / 3; x < sensor.firstColumn + width - width / 3; ++x) {
        const float sample = PixelAt(&flat, x, y)[p];
        // NaN has no place in an ordering and would upset the median, so it is left out here, as
        // are the mosaic cells that hold no sample of this plane.
        if (!std::isnan(sample) && HoldsSample(filter, sensor, x, y, p)) samples.push_back(sample);
      }
    }
    medians[p] = LowerMiddleOf(samples.data(), samples.size());
  }
}

void NormaliseFlat(const float medians[PlaneCount], float floor, const CanvasArea& sensor, const ColourFilter& filter,
                   SweepScratch* scratch, FloatImage* flat, FloatImage* darkMask) {
  ImageSweep sweep;
  sweep.filter = filter;
  sweep.image = flat;
  sweep.darkMask = darkMask;
  sweep.sensor = sensor;
  sweep.medians = medians;
  sweep.floor = floor;
  SweepImage(scratch, &sweep, NormaliseTile);
}

void TurnFlatIntoGains(const std::uint8_t* accepted, SweepScratch* scratch, FloatImage* flat) {
  ImageSweep sweep;
  sweep.image = flat;
  sweep.accepted = accepted;
  SweepImage(scratch, &sweep, GainsOfTile);
}
