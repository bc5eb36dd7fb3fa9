#include "frame_levels.h"

#include "robust_statistics.h"
#include "threads.h"

#include <algorithm>
#include <cmath>

namespace {

// Rows of a frame its background is measured on, and every how many pixels:
// every other pixel, or fewer where that would be more than the most
// samples a plane is measured on (frames over 16384 pixels wide: a frame of
// one row and millions of columns would otherwise be measured whole, twice).
constexpr std::int32_t BackgroundRows = 32;
constexpr std::int64_t MostBackgroundSamples = std::int64_t{1} << 18;

std::int32_t BackgroundColumnStep(const StoredLayout& layout) {
  const std::int64_t pixels = std::int64_t{layout.width} * std::min(layout.height, BackgroundRows);
  const std::int64_t step = (pixels + MostBackgroundSamples - 1) / MostBackgroundSamples;
  return static_cast<std::int32_t>(std::max<std::int64_t>(2, step));
}

// A background is measured without the samples farther than this many
// spreads from a first, provisional level: a star field's brightest pixels
// and, above all, an obstacle's shadow over part of a frame (a dome's edge,
// dew) would otherwise pull the median, and with it the level every other
// pixel of the frame is brought to.
constexpr float BackgroundClipSpreads = 3.0f;

// The median of a plane's samples and their spread about it: from the median
// absolute deviation, or, where more than half the samples are equal (8-bit
// frames of a quiet sky), from the mean absolute deviation. The samples are
// used up: they are left reordered and replaced by their deviations.
void MeasureSpread(std::vector<float>* values, float* level, float* noise) {
  *level = MedianOf(values->data(), values->size());
  double absolute = 0.0;
  for (const float value : *values) absolute += std::fabs(value - *level);
  const double meanAbsolute = absolute / static_cast<double>(values->size());
  const float sigma = static_cast<float>(MadSigmaAbout(values->data(), values->size(), *level));
  *noise = sigma > 0.0f ? sigma : static_cast<float>(meanAbsolute * 1.2533);
}

// A provisional level and spread, from some of a plane's samples (used up):
// the median, and the smaller of the spreads of the samples below it and of
// those above it, so that a shadow over much of the frame (all below) or a
// crowd of stars (all above) widens neither. 0 where both are 0.
void MeasureProvisional(std::vector<float>* values, float* level, float* noise) {
  *level = MedianOf(values->data(), values->size());
  const float centre = *level;
  const auto middle = std::partition(values->begin(), values->end(), [centre](float value) { return value < centre; });
  for (float& value : *values) value = std::fabs(value - centre);
  const std::size_t below = static_cast<std::size_t>(middle - values->begin());
  const std::size_t above = values->size() - below;
  const float low = below > 0 ? static_cast<float>(MadToSigma * MedianOf(values->data(), below)) : 0.0f;
  const float high = above > 0 ? static_cast<float>(MadToSigma * MedianOf(values->data() + below, above)) : 0.0f;
  *noise = low > 0.0f && high > 0.0f ? std::min(low, high) : std::max(low, high);
}

// Every how many samples the provisional measure takes, and the most rounds
// it takes: it only places the bounds of the samples the level is measured
// on (its rounds over every sample took 8 % of a rejecting run).
constexpr std::size_t ProvisionalSampleStep = 8;
constexpr std::int32_t MostProvisionalRounds = 5;

// The samples of values within spreads of the level, in their order.
void KeepNearLevel(float level, float noise, std::vector<float>* values) {
  const float low = level - BackgroundClipSpreads * noise;
  const float high = level + BackgroundClipSpreads * noise;
  values->erase(std::remove_if(values->begin(), values->end(),
                               [low, high](float value) { return value < low || value > high; }),
                values->end());
}

// A plane's background: the level and noise of its samples near a
// provisional level (samples used up). The provisional level is measured on
// some of the samples, again and again without those far from it, until
// none is; its median's own sample always stays, so the samples never run
// out. provisional and work are scratches with room for an eighth of the
// samples. A plane without samples has level and noise 0.
void MeasurePlane(std::vector<float>* values, std::vector<float>* provisional, std::vector<float>* work,
                  float* level, float* noise) {
  if (values->empty()) {
    *level = 0.0f;
    *noise = 0.0f;
    return;
  }
  provisional->clear();
  for (std::size_t k = 0; k < values->size(); k += ProvisionalSampleStep) provisional->push_back((*values)[k]);
  for (std::int32_t round = 0; round < MostProvisionalRounds; ++round) {
    work->assign(provisional->begin(), provisional->end());
    MeasureProvisional(work, level, noise);
    if (*noise <= 0.0f) break;
    const std::size_t before = provisional->size();
    KeepNearLevel(*level, *noise, provisional);
    if (provisional->size() == before) break;
  }
  if (*noise > 0.0f) KeepNearLevel(*level, *noise, values);
  MeasureSpread(values, level, noise);
}

// The stored rows image row y of the frame is loaded from: the row, and the
// rows around it that a raw mosaic's demosaicing takes.
void RowsToLoad(const PlacedFrame* frame, std::int32_t y, std::int32_t* first, std::int32_t* count) {
  const std::int32_t stored = StoredRowOfImageRow(frame, y);
  const std::int32_t margin = frame->image.layout.filter.mosaic ? 1 : 0;
  *first = std::max(stored - margin, 0);
  *count = std::min(stored + margin + 1, frame->image.layout.height) - *first;
}

// A thread's room for measuring backgrounds, sized on the calling thread
// for the largest frame of a batch, so that the measuring allocates nothing.
struct BackgroundRoom {
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> decoding;
  std::vector<float> samples[PlaneCount];
  std::vector<float> provisional;
  std::vector<float> work;
};

// Rows of a frame read at once for one background row: a mosaic's row and the rows around it.
constexpr std::int32_t MostBackgroundRows = 3;

// False when a frame's scratch does not fit 64 bits.
bool SizeBackgroundRoom(const PlacedFrame* frames, std::int32_t frameCount, BackgroundRoom* room) {
  std::size_t stored = 0;
  std::size_t decoding = 0;
  std::size_t samples = 0;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    const StoredLayout& layout = frames[f].image.layout;
    const std::int64_t scratchBytes = StoredRowsScratchBytes(frames[f].image, MostBackgroundRows);
    if (scratchBytes < 0) return false;
    stored = std::max(stored, static_cast<std::size_t>(layout.rowBytes) * MostBackgroundRows + sizeof(float));
    decoding = std::max(decoding, static_cast<std::size_t>(scratchBytes));
    const std::int32_t step = BackgroundColumnStep(layout);
    const std::size_t perRow = (static_cast<std::size_t>(layout.width) + step - 1) / static_cast<std::size_t>(step);
    samples = std::max(samples, perRow * static_cast<std::size_t>(std::min(layout.height, BackgroundRows)));
  }
  room->stored.resize(stored);
  room->decoding.resize(decoding);
  for (std::vector<float>& plane : room->samples) plane.reserve(samples);
  room->provisional.reserve(samples / ProvisionalSampleStep + 1);
  room->work.reserve(samples / ProvisionalSampleStep + 1);
  return true;
}

// False when the file no longer holds the rows.
bool MeasureFrameBackground(const LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame,
                            BackgroundRoom* room, FrameBackground* background) {
  const StoredLayout& layout = frame->image.layout;
  const std::int32_t step = BackgroundColumnStep(layout);
  GatherRow row;
  GatherRow unused;
  WorkerGatherRows(sweep->scratch, worker, &row, &unused);
  for (std::vector<float>& plane : room->samples) plane.clear();
  const std::int32_t rowCount = std::min(layout.height, BackgroundRows);
  for (std::int32_t k = 0; k < rowCount; ++k) {
    // Rows and pixels of the image as it is placed, whatever the order of its storage.
    const std::int32_t y =
        static_cast<std::int32_t>((2 * static_cast<std::int64_t>(k) + 1) * layout.height / (2 * rowCount));
    std::int32_t firstStored = 0;
    std::int32_t storedCount = 0;
    RowsToLoad(frame, y, &firstStored, &storedCount);
    if (!ReadStoredRows(frame->image, firstStored, storedCount, room->stored.data(), room->decoding.data())) {
      return false;
    }
    const FrameTileRows rows{firstStored, storedCount, room->stored.data()};
    for (std::int32_t first = 0; first < layout.width; first += SweepSegmentColumns) {
      const std::int32_t count = std::min(layout.width - first, SweepSegmentColumns);
      LoadGatherRow(sweep, worker, frame, &rows, y, first, count, nullptr, &row);
      // Every step-th column of the frame, wherever the segment begins.
      for (std::int32_t i = (step - first % step) % step; i < count; i += step) {
        if (row.acceptance[i] == 0.0f) continue;
        for (int p = 0; p < PlaneCount; ++p) {
          const float value = row.values[static_cast<std::size_t>(i) * PlaneCount + p];
          if (std::isfinite(value)) room->samples[p].push_back(value);
        }
      }
    }
  }
  for (int p = 0; p < PlaneCount; ++p) {
    MeasurePlane(&room->samples[p], &room->provisional, &room->work, &background->level[p], &background->noise[p]);
  }
  return true;
}

}  // namespace

Failure MeasureFrameBackgrounds(const PlacedFrame* frames, std::int32_t frameCount,
                                const LightCalibration& calibration, SweepScratch* scratch,
                                std::vector<FrameBackground>* backgrounds) {
  LightSweep sweep;
  sweep.calibration = &calibration;
  sweep.scratch = scratch;
  // The frames of the batch are shared among the threads, each in a room of its own.
  const std::int32_t threads = std::clamp(frameCount, 1, scratch->threadCount);
  std::vector<BackgroundRoom> rooms(static_cast<std::size_t>(threads));
  for (BackgroundRoom& room : rooms) {
    if (!SizeBackgroundRoom(frames, frameCount, &room)) return FailureOf(FileError::OutOfMemory, "");
  }
  std::vector<FrameBackground> measured(static_cast<std::size_t>(frameCount));
  std::vector<std::uint8_t> read(static_cast<std::size_t>(frameCount), 0);
  ForEachPart(frameCount, threads, [&](std::int32_t worker, std::int64_t f) {
    read[static_cast<std::size_t>(f)] = MeasureFrameBackground(&sweep, worker, &frames[f],
                                                               &rooms[static_cast<std::size_t>(worker)],
                                                               &measured[static_cast<std::size_t>(f)]);
  });
  for (std::int32_t f = 0; f < frameCount; ++f) {
    if (read[static_cast<std::size_t>(f)] == 0) return FailureOf(FileError::Truncated, frames[f].image.name.c_str());
    backgrounds->push_back(measured[static_cast<std::size_t>(f)]);
  }
  return Failure{};
}

void LevelsFromBackgrounds(const std::vector<FrameBackground>& backgrounds, Normalisation normalisation,
                           bool noiseWeights, std::vector<FrameLevels>* levels) {
  levels->assign(backgrounds.size(), FrameLevels{});
  if (backgrounds.empty()) return;
  const FrameBackground& reference = backgrounds[0];
  const auto usable = [](float value) { return std::isfinite(value) && value > 0.0f; };
  float referenceVariance = 0.0f;
  for (int p = 0; p < PlaneCount; ++p) referenceVariance += reference.noise[p] * reference.noise[p];
  for (std::size_t f = 0; f < backgrounds.size(); ++f) {
    const FrameBackground& background = backgrounds[f];
    FrameLevels* frame = &(*levels)[f];
    float variance = 0.0f;
    for (int p = 0; p < PlaneCount; ++p) {
      if (normalisation == Normalisation::Scale && usable(background.noise[p]) && usable(reference.noise[p])) {
        frame->planes.scale[p] = reference.noise[p] / background.noise[p];
      }
      if (normalisation != Normalisation::None) {
        frame->planes.offset[p] = reference.level[p] - background.level[p] * frame->planes.scale[p];
      }
      const float noise = background.noise[p] * frame->planes.scale[p];
      variance += noise * noise;
    }
    if (noiseWeights && usable(variance) && usable(referenceVariance)) frame->weight = referenceVariance / variance;
  }
}
