#include "light_stars.h"

#include "frame_rows.h"
#include "kernel_clones.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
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

// A star's window and, for a raw mosaic, the pixel around it that its
// demosaicing takes: the stored rows are read from an even column, so that
// each pixel keeps its colour's place in the filter's pattern.
constexpr std::int32_t WindowSpanPixels = StarWindowSide + 3;
constexpr std::int32_t WindowSpanRows = StarWindowSide + 2;
constexpr std::size_t WindowStoredFloats = static_cast<std::size_t>(WindowSpanRows) * WindowSpanPixels * PlaneCount;
// A thread's floats for a window: its stored rows, one row's calibrated
// samples, and the demosaicing's scratch.
std::size_t WindowRoomFloats() {
  return WindowStoredFloats + PlaneCount * static_cast<std::size_t>(StarWindowSide) +
         MosaicScratchFloats(StarWindowSide);
}

// What became of a place: its window outside the frame, its star refused, or measured.
enum PlaceMeasure : std::uint8_t { NotInFrame, Refused, Measured };

// Asks the processor's cache for the master dark's, flat's and acceptance's
// cells of count pixels from (x, y).
void PrefetchMasters(const LightCalibration& calibration, std::int32_t x, std::int32_t y, std::int32_t count) {
  constexpr std::size_t Line = 64;
  const auto prefetch = [](const void* first, std::size_t bytes) {
    const char* start = static_cast<const char*>(first);
    for (std::size_t at = 0; at < bytes; at += Line) __builtin_prefetch(start + at);
    __builtin_prefetch(start + bytes - 1);
  };
  const std::size_t floats = static_cast<std::size_t>(count) * PlaneCount * sizeof(float);
  prefetch(MasterAt(calibration, calibration.darkLevels, x, y), floats);
  if (calibration.flatGains != nullptr) prefetch(MasterAt(calibration, calibration.flatGains, x, y), floats);
  prefetch(AcceptedAt(calibration, x, y), static_cast<std::size_t>(count));
}

// The window of StarWindowSide pixels a side whose top left pixel is
// (left, top), which lies in the frame with a pixel more on every side for a
// raw mosaic: its rows read, calibrated and their planes summed as SumRow
// does. False when the file no longer holds them.
bool ReadStarWindow(const StoredImage& image, const LightCalibration& calibration, std::int32_t left,
                    std::int32_t top, float* room, std::uint8_t* scratch, std::uint8_t* mosaicAccepted, float* values,
                    std::uint8_t* marks) {
  const StoredLayout& layout = image.layout;
  const bool mosaic = layout.filter.mosaic;
  const std::int32_t margin = mosaic ? 1 : 0;
  const std::int32_t spanFirst = mosaic ? (left - 1) & ~1 : left;
  const std::int32_t spanPixels = left + StarWindowSide + margin - spanFirst;
  const std::size_t pixelBytes = PlaneCount * (layout.sampleType == SampleType::Byte ? 1 : sizeof(float));
  const std::size_t spanBytes = static_cast<std::size_t>(spanPixels) * pixelBytes;
  std::uint8_t* stored = reinterpret_cast<std::uint8_t*>(room);
  float* calibrated = room + WindowStoredFloats;
  float* mosaicScratch = calibrated + PlaneCount * static_cast<std::size_t>(StarWindowSide);
  const std::int32_t firstRow = top - margin;
  // The masters' rows of the window are far apart in memory: asked for
  // before the file's rows are read, they arrive while the reads wait.
  for (std::int32_t y = firstRow; y < top + StarWindowSide + margin; ++y) {
    PrefetchMasters(calibration, spanFirst, y, spanPixels);
  }
  for (std::int32_t y = firstRow; y < top + StarWindowSide + margin; ++y) {
    if (!ReadStoredSpan(image, y, spanFirst, spanPixels, stored + static_cast<std::size_t>(y - firstRow) * spanBytes,
                        scratch)) {
      return false;
    }
  }
  // The spans as a frame of their own, whose column 0 lies on sensor column spanFirst.
  StoredLayout spanLayout = layout;
  spanLayout.width = spanPixels;
  spanLayout.rowBytes = static_cast<std::int64_t>(spanBytes);
  const std::size_t windowOffset = static_cast<std::size_t>(left - spanFirst) * pixelBytes;
  for (std::int32_t j = 0; j < StarWindowSide; ++j) {
    const std::int32_t y = top + j;
    const std::uint8_t* here = stored + static_cast<std::size_t>(y - firstRow) * spanBytes;
    const std::uint8_t* accepted = nullptr;
    if (mosaic) {
      const MosaicRows rows{here - spanBytes, here, here + spanBytes};
      CalibrateMosaicRow(calibration, spanLayout, rows, y, spanFirst, y, left - spanFirst, StarWindowSide,
                         mosaicScratch, calibrated, mosaicAccepted);
      accepted = mosaicAccepted;
    } else {
      CalibrateRow(calibration, layout, here, left, y, 0, StarWindowSide, calibrated);
      accepted = AcceptedAt(calibration, left, y);
    }
    float* rowValues = values + static_cast<std::size_t>(j) * StarWindowSide;
    std::uint8_t* rowMarks = marks + static_cast<std::size_t>(j) * StarWindowSide;
    if (layout.sampleType == SampleType::Byte) {
      SumCalibrated(here + windowOffset, calibrated, accepted, StarWindowSide, layout.clippedLevel, rowValues,
                    rowMarks);
    } else {
      SumCalibrated(reinterpret_cast<const float*>(here + windowOffset), calibrated, accepted, StarWindowSide,
                    layout.clippedLevel, rowValues, rowMarks);
    }
  }
  return true;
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
  AddBytes(&perThread, static_cast<std::int64_t>(WindowRoomFloats()), sizeof(float));
  AddBytes(&perThread, 1, FitsSpanScratchBytes(WindowSpanPixels) + StarWindowSide);
  AddBytes(&perThread, StarWindowSide * StarWindowSide, sizeof(float) + 1);
  if (perThread.overflowed) tally->overflowed = true;
  AddBytes(tally, threads, perThread.bytes);
  // Each strip's stars; the reference's, measured in each frame: a slot and a
  // star for every one, and the frame's stars twice over (found, measured).
  const std::int64_t strips = std::int64_t{std::max(height, 0)} / StripPeakRows + 2;
  AddBytes(tally, strips, StarsPerStrip * static_cast<std::int64_t>(4 * sizeof(Star) + 1) + sizeof(std::int32_t) +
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
    const std::size_t windowPixels = static_cast<std::size_t>(StarWindowSide) * StarWindowSide;
    search->windowRoom.assign(static_cast<std::size_t>(threads) * WindowRoomFloats(), 0.0f);
    search->windowScratch.assign(static_cast<std::size_t>(threads * FitsSpanScratchBytes(WindowSpanPixels)), 0);
    search->windowAccepted.assign(static_cast<std::size_t>(threads) * StarWindowSide, 0);
    search->windowValues.assign(static_cast<std::size_t>(threads) * windowPixels, 0.0f);
    search->windowMarks.assign(static_cast<std::size_t>(threads) * windowPixels, 0);
    StoredImage sized;
    sized.layout.rowBytes = storedRowBytes;
    if (!MakeRoomForFrame(sized, search)) return FailureOf(FileError::OutOfMemory, "");
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure{};
}

Failure FindLightStars(const StoredImage& image, const LightCalibration& calibration, std::int32_t starsWanted,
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
  const bool everyStrip = starsWanted == EveryStar;
  while (searched < stripCount && StarsHeld(*search, searched) < starsWanted) {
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

Failure FindNamedLightStars(const std::string& name, const LightCalibration& calibration, std::int32_t starsWanted,
                            LightSearch* search, StarList* stars, StoredLayout* layout) {
  StoredImage image;
  Failure failure = OpenStoredMosaic(name.c_str(), &image);
  if (Failed(failure)) return failure;
  failure = FindLightStars(image, calibration, starsWanted, search, stars);
  *layout = image.layout;
  CloseStoredImage(&image);
  return failure;
}

Failure MeasureStarsAtPlaces(const StoredImage& image, const LightCalibration& calibration, const StarList& places,
                             LightSearch* search, StarList* measured, std::int32_t* placesInFrame) {
  measured->stars.clear();
  measured->medianFwhm = 0;
  *placesInFrame = 0;
  const StoredLayout& layout = image.layout;
  if (places.stars.empty()) return Failure{};
  if (image.layout.width > calibration.darkLevels->width || image.layout.height > calibration.darkLevels->height) {
    return FailureOf(FileError::Truncated, image.name.c_str());
  }
  const std::size_t count = places.stars.size();
  std::vector<Star> stars;
  std::vector<std::uint8_t> taken;
  try {
    stars.resize(count);
    taken.assign(count, NotInFrame);
    measured->stars.reserve(count);
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  // Taken in row order, so that the windows being read at one time lie near
  // one another in the file and in the masters.
  std::vector<std::size_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&places](std::size_t a, std::size_t b) {
    const Star& p = places.stars[a];
    const Star& q = places.stars[b];
    return p.y != q.y ? p.y < q.y : (p.x != q.x ? p.x < q.x : a < b);
  });
  const std::size_t windowPixels = static_cast<std::size_t>(StarWindowSide) * StarWindowSide;
  const std::size_t scratchBytes = static_cast<std::size_t>(FitsSpanScratchBytes(WindowSpanPixels));
  // The window and, for a mosaic, its demosaicing's pixel all round in the frame.
  const std::int32_t reach = StarWindowRadius + (layout.filter.mosaic ? 1 : 0);
  std::atomic<bool> failed{false};
  ForEachPart(static_cast<std::int64_t>(count), search->threadCount, [&](std::int32_t worker, std::int64_t part) {
    const std::size_t k = order[static_cast<std::size_t>(part)];
    const Star& place = places.stars[k];
    if (!(place.x >= 0 && place.x <= layout.width && place.y >= 0 && place.y <= layout.height)) return;
    const std::int32_t cx = static_cast<std::int32_t>(std::lround(place.x));
    const std::int32_t cy = static_cast<std::int32_t>(std::lround(place.y));
    if (cx < reach || cx >= layout.width - reach || cy < reach || cy >= layout.height - reach) return;
    const std::size_t thread = static_cast<std::size_t>(worker);
    float* values = search->windowValues.data() + thread * windowPixels;
    std::uint8_t* marks = search->windowMarks.data() + thread * windowPixels;
    if (!ReadStarWindow(image, calibration, cx - StarWindowRadius, cy - StarWindowRadius,
                        search->windowRoom.data() + thread * WindowRoomFloats(),
                        search->windowScratch.data() + thread * scratchBytes,
                        search->windowAccepted.data() + thread * StarWindowSide, values, marks)) {
      failed = true;
      return;
    }
    taken[k] = MeasureStarInWindow(values, marks, place, &stars[k]) ? Measured : Refused;
  });
  if (failed) return FailureOf(FileError::Truncated, image.name.c_str());
  for (std::size_t k = 0; k < count; ++k) {
    if (taken[k] != NotInFrame) ++*placesInFrame;
    if (taken[k] == Measured) measured->stars.push_back(stars[k]);
  }
  return Failure{};
}

Failure RefineOnReferenceStars(const StoredImage& image, const LightCalibration& calibration, const StarList& reference,
                               bool rotations, LightSearch* search, Registration* result) {
  if (result->outcome != RegistrationOutcome::Registered) return Failure{};
  const std::int32_t width = image.layout.width;
  const std::int32_t height = image.layout.height;
  StarList measured;
  std::int32_t placesInFrame = 0;
  Failure failure = MeasureStarsAtPlaces(image, calibration, ReferenceStarsInFrame(reference, *result, width, height),
                                         search, &measured, &placesInFrame);
  if (!Failed(failure)) {
    failure = RefineOnMeasuredStars(reference, measured, placesInFrame, width, height, rotations, result);
  }
  if (!Failed(failure)) result->starsFound = std::max<std::int32_t>(result->starsFound, measured.stars.size());
  return failure;
}

Failure RegisterLightFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                          bool rotations, const StarList& reference, Registration* result) {
  StoredImage image;
  Failure failure = OpenStoredMosaic(name.c_str(), &image);
  if (Failed(failure)) return failure;
  StarList stars;
  failure = FindLightStars(image, calibration, rotations ? StarsWantedTurned : StarsWantedPerFrame, search, &stars);
  const std::int32_t width = image.layout.width;
  const std::int32_t height = image.layout.height;
  if (!Failed(failure)) {
    failure = rotations ? MatchRotation(reference, stars, width, height, result)
                        : MatchTranslation(reference, stars, width, height, result);
  }
  if (!Failed(failure)) failure = RefineOnReferenceStars(image, calibration, reference, rotations, search, result);
  CloseStoredImage(&image);
  return failure;
}

Failure MeasureReferenceFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                             StarList* reference, Registration* result) {
  StoredLayout layout;
  const Failure failure = FindNamedLightStars(name, calibration, EveryStar, search, reference, &layout);
  if (Failed(failure)) return failure;
  *result = Registration();
  result->starsFound = static_cast<std::int32_t>(reference->stars.size());
  result->matched = result->starsFound;
  result->medianFwhm = reference->medianFwhm;
  result->outcome = reference->stars.size() < 3 ? RegistrationOutcome::TooFewStars : RegistrationOutcome::Registered;
  return Failure{};
}
