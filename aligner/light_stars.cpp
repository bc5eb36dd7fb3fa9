#include "light_stars.h"

#include "frame_rows.h"
#include "kernel_clones.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <new>

#define ROW_KERNEL KERNEL_CLONES

namespace {

// The rows a search over frames of up to height rows holds per thread: a
// strip's, and to read a raw mosaic's strip one row more on each side, which
// its demosaicing takes; never more than such a frame has. A frame too short
// for a strip is not searched and holds none.
struct SearchRows {
  std::int32_t peak = 0;
  std::int32_t strip = 0;
  std::int32_t read = 0;
};

SearchRows SearchRowsFor(std::int32_t height) {
  SearchRows rows;
  rows.peak = LongestStripPeakRows(height);
  if (rows.peak == 0) return rows;
  rows.strip = rows.peak + 2 * StripMargin;
  rows.read = std::min(rows.strip + 2, height);
  return rows;
}

// No more threads than the frame has strips: each holds a strip's rows.
std::int32_t SearchThreads(std::int32_t threadCount, std::int32_t height) {
  return std::clamp(StripCountFor(height), 1, std::max(threadCount, 1));
}

// The bytes a thread needs for decoding readRows FITS rows, from the
// geometry's figure for a sweep's tile (SweepTileRows + 3 rows, two more for
// a raw mosaic): that figure once for every SweepTileRows + 3 rows or part of
// them is never less.
std::int64_t SearchDecodingBytes(std::int64_t tileDecodingBytes, std::int32_t readRows) {
  constexpr std::int64_t TileReadRows = SweepTileRows + 3;
  return (std::int64_t{readRows} + TileReadRows - 1) / TileReadRows * std::max<std::int64_t>(tileDecodingBytes, 0);
}

// The calibrated planes summed; a refused pixel's sum is NaN, so that it is
// unusable, and a pixel with a sample at or above the clipping level is
// marked clipped (PixelMark). The choices are made on the bits, which the
// compiler turns into vector comparisons and masks where branches would keep
// the loop scalar.
template <typename Sample>
inline void SumCalibratedSamples(const Sample* __restrict stored, const float* __restrict calibrated,
                                 const std::uint8_t* __restrict accepted, std::int32_t width, float clippedLevel,
                                 float* __restrict values, std::uint8_t* __restrict marks) {
  const std::uint32_t refused = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
  for (std::int32_t x = 0; x < width; ++x) {
    const Sample* raw = stored + static_cast<std::size_t>(x) * PlaneCount;
    const float* planes = calibrated + static_cast<std::size_t>(x) * PlaneCount;
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(accepted[x] != 0);
    const float sum =
        std::bit_cast<float>((std::bit_cast<std::uint32_t>((planes[0] + planes[1]) + planes[2]) & keep) |
                             (refused & ~keep));
    const bool clipped = (static_cast<float>(raw[0]) >= clippedLevel) | (static_cast<float>(raw[1]) >= clippedLevel) |
                         (static_cast<float>(raw[2]) >= clippedLevel);
    values[x] = sum;
    marks[x] = PixelMark(sum, clipped);
  }
}

// Built for each processor as plain functions: a function built twice cannot be a template.
ROW_KERNEL void SumCalibrated(const std::uint8_t* stored, const float* calibrated, const std::uint8_t* accepted,
                              std::int32_t width, float clippedLevel, float* values, std::uint8_t* marks) {
  SumCalibratedSamples(stored, calibrated, accepted, width, clippedLevel, values, marks);
}

ROW_KERNEL void SumCalibrated(const float* stored, const float* calibrated, const std::uint8_t* accepted,
                              std::int32_t width, float clippedLevel, float* values, std::uint8_t* marks) {
  SumCalibratedSamples(stored, calibrated, accepted, width, clippedLevel, values, marks);
}

// The room of one thread for calibrating a row.
struct RowRoom {
  float* calibrated = nullptr;
  float* mosaic = nullptr;
  std::uint8_t* mosaicAccepted = nullptr;
};

// One stored row of image row y as summed values and marks; BMP rows hold
// bytes, the others floats; a raw mosaic's row is demosaiced with the rows
// around it after calibration. The frame's pixel (x, y) lies on the sensor's
// cell (x, y): lumalign places every frame at shift 0.
void SumRow(const StoredImage& image, const MosaicRows& rows, const LightCalibration& calibration, std::int32_t y,
            const RowRoom& room, float* values, std::uint8_t* marks) {
  const StoredLayout& layout = image.layout;
  const std::uint8_t* stored = rows.here;
  float* calibrated = room.calibrated;
  const std::uint8_t* accepted = AcceptedAt(calibration, 0, y);
  if (layout.filter.mosaic) {
    CalibrateMosaicRow(calibration, layout, rows, y, 0, y, 0, layout.width, room.mosaic, calibrated,
                       room.mosaicAccepted);
    accepted = room.mosaicAccepted;
  } else {
    CalibrateRow(calibration, layout, stored, 0, y, 0, layout.width, calibrated);
  }
  if (layout.sampleType == SampleType::Byte) {
    SumCalibrated(stored, calibrated, accepted, layout.width, layout.clippedLevel, values, marks);
  } else {
    SumCalibrated(reinterpret_cast<const float*>(stored), calibrated, accepted, layout.width, layout.clippedLevel,
                  values, marks);
  }
}

std::size_t StoredFloatsPerThread(const LightSearch& search) {
  return (static_cast<std::size_t>(search.storedRowBytes) * static_cast<std::size_t>(search.readRows) + sizeof(float) -
          1) /
         sizeof(float);
}

// Room for this frame's rows: more than the geometry said only when a file
// changed since; false when it cannot be counted or had.
bool MakeRoomForFrame(const StoredImage& image, LightSearch* search) {
  const std::int64_t decoding = StoredRowsScratchBytes(image, search->readRows);
  std::int64_t total = 0;
  if (decoding < 0 || image.layout.width > search->width ||
      __builtin_mul_overflow(std::max(decoding, search->decodingBytes), std::int64_t{search->threadCount}, &total)) {
    return false;
  }
  if (decoding > search->decodingBytes) {
    search->decoding.assign(static_cast<std::size_t>(total), 0);
    search->decodingBytes = decoding;
  }
  if (image.layout.rowBytes > search->storedRowBytes) {
    search->storedRowBytes = image.layout.rowBytes;
    std::int64_t floats = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(StoredFloatsPerThread(*search)),
                               std::int64_t{search->threadCount}, &floats)) {
      return false;
    }
    search->storedRows.assign(static_cast<std::size_t>(floats), 0.0f);
  }
  return true;
}

struct StripSweep {
  const StoredImage* image = nullptr;
  const LightCalibration* calibration = nullptr;
  LightSearch* search = nullptr;
  std::atomic<bool> failed{false};
};

void SearchStrip(StripSweep* sweep, std::int32_t worker, std::size_t stripIndex) {
  LightSearch* search = sweep->search;
  const FrameStrip& strip = search->strips[stripIndex];
  const std::size_t thread = static_cast<std::size_t>(worker);
  const std::size_t width = static_cast<std::size_t>(search->width);
  std::uint8_t* stored = reinterpret_cast<std::uint8_t*>(search->storedRows.data() + thread * StoredFloatsPerThread(*search));
  std::uint8_t* decoding = search->decoding.data() + thread * static_cast<std::size_t>(search->decodingBytes);
  const std::size_t rowsHeld = static_cast<std::size_t>(search->stripRows);
  float* values = search->values.data() + thread * width * rowsHeld;
  std::uint8_t* marks = search->marks.data() + thread * width * rowsHeld;
  search->counts[stripIndex] = 0;
  const StoredImage& image = *sweep->image;
  const StoredLayout& layout = image.layout;
  const std::int32_t margin = layout.filter.mosaic ? 1 : 0;
  const std::int32_t firstRead = std::max(strip.firstRow - margin, 0);
  const std::int32_t endRead = std::min(strip.firstRow + strip.rowCount + margin, layout.height);
  if (!ReadStoredRows(image, firstRead, endRead - firstRead, stored, decoding)) {
    sweep->failed = true;
    return;
  }
  const std::size_t frameWidth = static_cast<std::size_t>(layout.width);
  RowRoom room;
  room.calibrated = search->calibrated.data() + thread * width * PlaneCount;
  room.mosaic = search->mosaic.data() + thread * MosaicScratchFloats(search->width);
  room.mosaicAccepted = search->mosaicAccepted.data() + thread * width;
  for (std::int32_t r = 0; r < strip.rowCount; ++r) {
    const std::int32_t y = strip.firstRow + r;
    MosaicRows rows;
    rows.here = StoredRowOf(layout, firstRead, endRead - firstRead, stored, y);
    if (y - 1 >= firstRead) rows.above = StoredRowOf(layout, firstRead, endRead - firstRead, stored, y - 1);
    if (y + 1 < endRead) rows.below = StoredRowOf(layout, firstRead, endRead - firstRead, stored, y + 1);
    SumRow(image, rows, *sweep->calibration, y, room, values + static_cast<std::size_t>(r) * frameWidth,
           marks + static_cast<std::size_t>(r) * frameWidth);
  }
  search->counts[stripIndex] = FindStarsInStrip(strip, values, marks, image.layout.width, layout.filter.mosaic, &search->rooms[thread],
                                                search->found.data() + stripIndex * StarsPerStrip);
}

std::int32_t StarsHeld(const LightSearch& search, std::size_t stripCount) {
  std::int32_t held = 0;
  for (std::size_t s = 0; s < stripCount; ++s) held += search.counts[s];
  return held;
}

}  // namespace

void CountLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height, std::int64_t storedRowBytes,
                      std::int64_t tileDecodingBytes, ByteTally* tally) {
  const std::int64_t threads = SearchThreads(threadCount, height);
  const std::int64_t columns = std::max(width, 0);
  const SearchRows rows = SearchRowsFor(height);
  ByteTally perThread;
  CountStripRoom(width, rows.peak, &perThread);
  AddBytes(&perThread, columns * rows.strip, sizeof(float) + 1);  // values and marks
  AddBytes(&perThread, columns, PlaneCount * sizeof(float) + 1);  // calibrated, mosaicAccepted
  AddBytes(&perThread, static_cast<std::int64_t>(MosaicScratchFloats(width)), sizeof(float));
  AddBytes(&perThread, rows.read, std::max<std::int64_t>(storedRowBytes, 0) + sizeof(float));
  AddBytes(&perThread, SearchDecodingBytes(tileDecodingBytes, rows.read), 1);
  if (perThread.overflowed) tally->overflowed = true;
  AddBytes(tally, threads, perThread.bytes);
  const std::int64_t strips = std::int64_t{std::max(height, 0)} / StripPeakRows + 2;
  AddBytes(tally, strips, StarsPerStrip * static_cast<std::int64_t>(sizeof(Star)) + sizeof(std::int32_t) +
                              static_cast<std::int64_t>(sizeof(FrameStrip)));
}

Failure AllocateLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height,
                            std::int64_t storedRowBytes, LightSearch* search) {
  search->threadCount = SearchThreads(threadCount, height);
  search->width = std::max(width, 0);
  const SearchRows rows = SearchRowsFor(height);
  search->stripRows = rows.strip;
  search->readRows = rows.read;
  search->storedRowBytes = 0;
  search->decodingBytes = 0;
  const std::int64_t threads = search->threadCount;
  std::int64_t stripPixels = 0;
  std::int64_t stripCount = 0;
  std::int64_t foundCount = 0;
  if (__builtin_mul_overflow(std::int64_t{rows.strip} * threads, std::int64_t{search->width}, &stripPixels) ||
      __builtin_add_overflow(std::int64_t{height} / StripPeakRows, 2, &stripCount) ||
      __builtin_mul_overflow(stripCount, std::int64_t{StarsPerStrip}, &foundCount)) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  try {
    search->rooms.resize(static_cast<std::size_t>(threads));
    for (StripRoom& room : search->rooms) {
      if (!AllocateStripRoom(search->width, rows.peak, &room)) return FailureOf(FileError::OutOfMemory, "");
    }
    search->values.assign(static_cast<std::size_t>(stripPixels), 0.0f);
    search->calibrated.assign(static_cast<std::size_t>(threads) * static_cast<std::size_t>(search->width) * PlaneCount,
                              0.0f);
    search->marks.assign(static_cast<std::size_t>(stripPixels), 0);
    search->mosaic.assign(static_cast<std::size_t>(threads) * MosaicScratchFloats(search->width), 0.0f);
    search->mosaicAccepted.assign(static_cast<std::size_t>(threads) * static_cast<std::size_t>(search->width), 0);
    search->found.resize(static_cast<std::size_t>(foundCount));
    search->counts.assign(static_cast<std::size_t>(stripCount), 0);
    search->strips.reserve(static_cast<std::size_t>(stripCount));
    StoredImage sized;
    sized.layout.rowBytes = storedRowBytes;
    if (!MakeRoomForFrame(sized, search)) return FailureOf(FileError::OutOfMemory, "");
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure{};
}

Failure FindLightStars(const StoredImage& image, const LightCalibration& calibration, bool everyStrip,
                       LightSearch* search, StarList* stars) {
  if (image.layout.width > calibration.darkLevels->width || image.layout.height > calibration.darkLevels->height ||
      image.layout.height / StripPeakRows + 2 > static_cast<std::int64_t>(search->counts.size())) {
    return FailureOf(FileError::Truncated, image.name.c_str());
  }
  if (!MakeRoomForFrame(image, search)) return FailureOf(FileError::OutOfMemory, "");
  PlanStrips(image.layout.width, image.layout.height, &search->strips);
  StripSweep sweep;
  sweep.image = &image;
  sweep.calibration = &calibration;
  sweep.search = search;
  const std::size_t stripCount = search->strips.size();
  std::size_t searched = 0;
  while (searched < stripCount && (everyStrip || StarsHeld(*search, searched) < StarsWantedPerFrame)) {
    const std::size_t round = everyStrip ? stripCount : std::min<std::size_t>(StripsPerRound, stripCount - searched);
    ForEachPart(static_cast<std::int64_t>(round), search->threadCount, [&](std::int32_t worker, std::int64_t part) {
      SearchStrip(&sweep, worker, searched + static_cast<std::size_t>(part));
    });
    searched += round;
    if (sweep.failed) return FailureOf(FileError::Truncated, image.name.c_str());
  }
  CollectStars(search->found.data(), search->counts.data(), static_cast<std::int32_t>(searched), stars);
  return Failure{};
}

Failure FindNamedLightStars(const std::string& name, const LightCalibration& calibration, bool everyStrip,
                            LightSearch* search, StarList* stars, StoredLayout* layout) {
  StoredImage image;
  Failure failure = OpenStoredMosaic(name.c_str(), &image);
  if (Failed(failure)) return failure;
  failure = FindLightStars(image, calibration, everyStrip, search, stars);
  *layout = image.layout;
  CloseStoredImage(&image);
  return failure;
}

Failure RegisterLightFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                          bool rotations, const StarList& reference, Registration* result) {
  StarList stars;
  StoredLayout layout;
  const Failure failure = FindNamedLightStars(name, calibration, false, search, &stars, &layout);
  if (Failed(failure)) return failure;
  if (rotations) return MatchRotation(reference, stars, layout.width, layout.height, result);
  return MatchTranslation(reference, stars, layout.width, layout.height, result);
}

Failure MeasureReferenceFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                             StarList* reference, Registration* result) {
  StoredLayout layout;
  const Failure failure = FindNamedLightStars(name, calibration, true, search, reference, &layout);
  if (Failed(failure)) return failure;
  *result = Registration();
  result->starsFound = static_cast<std::int32_t>(reference->stars.size());
  result->matched = result->starsFound;
  result->medianFwhm = reference->medianFwhm;
  result->outcome = reference->stars.size() < 3 ? RegistrationOutcome::TooFewStars : RegistrationOutcome::Registered;
  return Failure{};
}
