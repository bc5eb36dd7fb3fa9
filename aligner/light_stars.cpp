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

// What a search over frames of up to width x height pixels holds: per
// thread, a strip's rows of width columns, and to read a raw mosaic's strip
// one row more on each side, which its demosaicing takes; never more than
// such a frame has. No more threads than the frame has strips, nor than
// their rows together fit in the frame's. A frame too narrow or short for a
// strip is not searched: such a search holds no columns, rows or strips.
struct SearchShape {
  std::int32_t threads = 1;
  std::int32_t columns = 0;
  std::int32_t strips = 0;
  std::int32_t peak = 0;
  std::int32_t strip = 0;
  std::int32_t read = 0;
  std::int64_t starSlots = 0;
};

SearchShape SearchShapeFor(std::int32_t threadCount, std::int32_t width, std::int32_t height) {
  SearchShape shape;
  if (!FrameHoldsStrips(width, height)) return shape;
  shape.columns = width;
  shape.strips = StripCountFor(height);
  shape.peak = LongestStripPeakRows(height);
  shape.strip = shape.peak + 2 * StripMargin;
  shape.read = std::min(shape.strip + 2, height);
  shape.threads = std::clamp(std::min(shape.strips, height / shape.read), 1, std::max(threadCount, 1));
  shape.starSlots = StarSlotsFor(height);
  return shape;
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

std::size_t StoredFloatsPerThread(const LightSearch& search) {
  return (static_cast<std::size_t>(search.storedRowBytes) * static_cast<std::size_t>(search.readRows) + sizeof(float) -
          1) /
         sizeof(float);
}

// Room for stored rows of rowBytes and decoding bytes for the rows of a
// strip: more than there is only when a file changed since the geometry was
// measured; false when it cannot be counted or had.
bool MakeRoomForRows(std::int64_t rowBytes, std::int64_t decoding, LightSearch* search) {
  std::int64_t total = 0;
  if (decoding < 0 ||
      __builtin_mul_overflow(std::max(decoding, search->decodingBytes), std::int64_t{search->threadCount}, &total)) {
    return false;
  }
  if (decoding > search->decodingBytes) {
    search->decoding.assign(static_cast<std::size_t>(total), 0);
    search->decodingBytes = decoding;
  }
  if (rowBytes > search->storedRowBytes) {
    search->storedRowBytes = rowBytes;
    std::int64_t floats = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(StoredFloatsPerThread(*search)),
                               std::int64_t{search->threadCount}, &floats)) {
      return false;
    }
    search->storedRows.assign(static_cast<std::size_t>(floats), 0.0f);
  }
  return true;
}

// Room for this frame's rows; a frame without strips reads none. False when
// the frame is wider than the search's room or its rows' room cannot be had.
bool MakeRoomForFrame(const StoredImage& image, LightSearch* search) {
  if (!FrameHoldsStrips(image.layout.width, image.layout.height)) return true;
  return image.layout.width <= search->width &&
         MakeRoomForRows(image.layout.rowBytes, StoredRowsScratchBytes(image, search->readRows), search);
}

// A strip's stored rows as read into a thread's room, with the rows around
// them that a raw mosaic's demosaicing takes.
struct StripRows {
  std::int32_t firstRead = 0;
  std::int32_t endRead = 0;
  std::uint8_t* stored = nullptr;
};

// The rows a strip reads.
void StripRowsOf(const StoredLayout& layout, const FrameStrip& strip, StripRows* rows) {
  const std::int32_t margin = layout.filter.mosaic ? 1 : 0;
  rows->firstRead = std::max(strip.firstRow - margin, 0);
  rows->endRead = std::min(strip.firstRow + strip.rowCount + margin, layout.height);
}

// False when the file no longer holds the rows.
bool ReadStripRows(const StoredImage& image, const FrameStrip& strip, LightSearch* search, std::size_t thread,
                   StripRows* rows) {
  StripRowsOf(image.layout, strip, rows);
  rows->stored = reinterpret_cast<std::uint8_t*>(search->storedRows.data() + thread * StoredFloatsPerThread(*search));
  std::uint8_t* decoding = search->decoding.data() + thread * static_cast<std::size_t>(search->decodingBytes);
  return ReadStoredRows(image, rows->firstRead, rows->endRead - rows->firstRead, rows->stored, decoding);
}

// Image row y and the rows around it among a strip's rows read.
MosaicRows RowsAround(const StoredLayout& layout, const StripRows& read, std::int32_t y) {
  const std::int32_t count = read.endRead - read.firstRead;
  MosaicRows rows;
  rows.here = StoredRowOf(layout, read.firstRead, count, read.stored, y);
  if (y - 1 >= read.firstRead) rows.above = StoredRowOf(layout, read.firstRead, count, read.stored, y - 1);
  if (y + 1 < read.endRead) rows.below = StoredRowOf(layout, read.firstRead, count, read.stored, y + 1);
  return rows;
}

// The room of one thread for calibrating a row.
struct RowRoom {
  float* calibrated = nullptr;
  float* mosaic = nullptr;
  std::uint8_t* mosaicAccepted = nullptr;
};

RowRoom RowRoomOf(LightSearch* search, std::size_t thread) {
  const std::size_t width = static_cast<std::size_t>(search->width);
  RowRoom room;
  room.calibrated = search->calibrated.data() + thread * width * PlaneCount;
  room.mosaic = search->mosaic.data() + thread * MosaicScratchFloats(search->width);
  room.mosaicAccepted = search->mosaicAccepted.data() + thread * width;
  return room;
}

// Pixels first to first + count - 1 of image row y as summed values and
// marks; BMP rows hold bytes, the others floats; a raw mosaic's row is
// demosaiced with the rows around it after calibration. The rows' column 0
// lies on sensor column sensorColumn, and layout is theirs: the frame's for
// whole rows, a few pixels' for a window's rows read alone. The frame's
// pixel (x, y) lies on the sensor's cell (x, y): lumalign places every frame
// at shift 0.
void SumRow(const StoredLayout& layout, const MosaicRows& rows, const LightCalibration& calibration, std::int32_t y,
            std::int32_t sensorColumn, std::int32_t first, std::int32_t count, const RowRoom& room, float* values,
            std::uint8_t* marks) {
  float* calibrated = room.calibrated;
  const std::uint8_t* accepted = AcceptedAt(calibration, sensorColumn + first, y);
  if (layout.filter.mosaic) {
    CalibrateMosaicRow(calibration, layout, rows, y, sensorColumn, y, first, count, room.mosaic, calibrated,
                       room.mosaicAccepted);
    accepted = room.mosaicAccepted;
  } else {
    CalibrateRow(calibration, layout, rows.here, sensorColumn, y, first, count, calibrated);
  }
  const std::size_t firstSample = static_cast<std::size_t>(first) * PlaneCount;
  if (layout.sampleType == SampleType::Byte) {
    SumCalibrated(rows.here + firstSample, calibrated, accepted, count, layout.clippedLevel, values, marks);
  } else {
    SumCalibrated(reinterpret_cast<const float*>(rows.here) + firstSample, calibrated, accepted, count,
                  layout.clippedLevel, values, marks);
  }
}

struct StripSweep {
  const StoredImage* image = nullptr;
  const LightCalibration* calibration = nullptr;
  LightSearch* search = nullptr;
  std::int32_t starsPerStrip = StarsPerStrip;
  std::atomic<bool> failed{false};
};

void SearchStrip(StripSweep* sweep, std::int32_t worker, std::size_t stripIndex) {
  LightSearch* search = sweep->search;
  const FrameStrip& strip = search->strips[stripIndex];
  const std::size_t thread = static_cast<std::size_t>(worker);
  const std::size_t width = static_cast<std::size_t>(search->width);
  const std::size_t rowsHeld = static_cast<std::size_t>(search->stripRows);
  float* values = search->values.data() + thread * width * rowsHeld;
  std::uint8_t* marks = search->marks.data() + thread * width * rowsHeld;
  search->counts[stripIndex] = 0;
  const StoredImage& image = *sweep->image;
  const StoredLayout& layout = image.layout;
  StripRows read;
  if (!ReadStripRows(image, strip, search, thread, &read)) {
    sweep->failed = true;
    return;
  }
  const std::size_t frameWidth = static_cast<std::size_t>(layout.width);
  const RowRoom room = RowRoomOf(search, thread);
  for (std::int32_t r = 0; r < strip.rowCount; ++r) {
    const std::int32_t y = strip.firstRow + r;
    SumRow(layout, RowsAround(layout, read, y), *sweep->calibration, y, 0, 0, layout.width, room,
           values + static_cast<std::size_t>(r) * frameWidth, marks + static_cast<std::size_t>(r) * frameWidth);
  }
  search->counts[stripIndex] =
      FindStarsInStrip(strip, values, marks, image.layout.width, layout.filter.mosaic, sweep->starsPerStrip,
                       &search->rooms[thread],
                       search->found.data() + stripIndex * static_cast<std::size_t>(sweep->starsPerStrip));
}

// What became of a place: its window outside the frame, its star refused, or measured.
enum PlaceMeasure : std::uint8_t { NotInFrame, Refused, Measured };

// A star's window, StarWindowSide pixels a side from pixel first of row top
// of the rows read (of layout, column 0 on sensor column sensorColumn):
// calibrated and summed as the search sums its rows.
void SumStarWindow(const StoredLayout& layout, const LightCalibration& calibration, const StripRows& read,
                   std::int32_t sensorColumn, std::int32_t first, std::int32_t top, const RowRoom& room,
                   float* values, std::uint8_t* marks) {
  for (std::int32_t j = 0; j < StarWindowSide; ++j) {
    const std::int32_t y = top + j;
    const std::size_t offset = static_cast<std::size_t>(j) * StarWindowSide;
    SumRow(layout, RowsAround(layout, read, y), calibration, y, sensorColumn, first, StarWindowSide, room,
           values + offset, marks + offset);
  }
}

// A star's window read by itself, a row of a few pixels at a time, with a
// raw mosaic's pixel all round for its demosaicing (from an even column, so
// that each pixel keeps its place in the filter's pattern): calibrated and
// summed as SumStarWindow does, on the same samples. False when the file no
// longer holds them.
constexpr std::int32_t WindowSpanPixels = StarWindowSide + 3;
constexpr std::int32_t WindowSpanRows = StarWindowSide + 2;
constexpr std::size_t WindowSpanFloats = static_cast<std::size_t>(WindowSpanRows) * WindowSpanPixels * PlaneCount;

bool ReadStarWindow(const StoredImage& image, const LightCalibration& calibration, std::int32_t left,
                    std::int32_t top, float* spans, std::uint8_t* scratch, const RowRoom& room, float* values,
                    std::uint8_t* marks) {
  const StoredLayout& layout = image.layout;
  const std::int32_t margin = layout.filter.mosaic ? 1 : 0;
  const std::int32_t spanFirst = layout.filter.mosaic ? (left - 1) & ~1 : left;
  // The spans as rows of their own, whose column 0 lies on sensor column spanFirst.
  StoredLayout spanLayout = layout;
  spanLayout.width = left + StarWindowSide + margin - spanFirst;
  spanLayout.rowBytes = spanLayout.width * PlaneCount *
                        static_cast<std::int64_t>(layout.sampleType == SampleType::Byte ? 1 : sizeof(float));
  spanLayout.topDown = true;
  StripRows read;
  read.firstRead = top - margin;
  read.endRead = top + StarWindowSide + margin;
  read.stored = reinterpret_cast<std::uint8_t*>(spans);
  for (std::int32_t y = read.firstRead; y < read.endRead; ++y) {
    std::uint8_t* span = read.stored + static_cast<std::size_t>(y - read.firstRead) * spanLayout.rowBytes;
    if (!ReadStoredSpan(image, y, spanFirst, spanLayout.width, span, scratch)) return false;
  }
  SumStarWindow(spanLayout, calibration, read, spanFirst, left - spanFirst, top, room, values, marks);
  return true;
}

// Whether the windows of a strip's places are read by themselves rather than
// among the strip's rows: a positioned read of a few pixels costs about as
// much as copying PreadBytes of rows (FITS planes are read one by one).
constexpr std::int64_t PreadBytes = 8192;

bool ReadsWindowsAlone(const StoredImage& image, std::int64_t places, const StripRows& rows) {
  // A Bayer frame's rows that arrive demosaiced are never read a few pixels at a time.
  if (image.kind == ImageKind::Fits && image.fits.bayer != FitsBayer::None && !image.layout.filter.mosaic) return false;
  const std::int64_t reads = places * (StarWindowSide + 2) * (image.kind == ImageKind::Fits ? image.fits.planes : 1);
  return reads * PreadBytes < std::int64_t{rows.endRead - rows.firstRead} * image.layout.rowBytes;
}

std::int32_t StarsHeld(const LightSearch& search, std::size_t stripCount) {
  std::int32_t held = 0;
  for (std::size_t s = 0; s < stripCount; ++s) held += search.counts[s];
  return held;
}

}  // namespace

void CountLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height, std::int64_t storedRowBytes,
                      std::int64_t tileDecodingBytes, ByteTally* tally) {
  const SearchShape shape = SearchShapeFor(threadCount, width, height);
  const std::int64_t columns = shape.columns;
  ByteTally perThread;
  CountStripRoom(shape.columns, shape.peak, &perThread);
  AddBytes(&perThread, columns * shape.strip, sizeof(float) + 1);  // values and marks
  AddBytes(&perThread, columns, PlaneCount * sizeof(float) + 1);   // calibrated, mosaicAccepted
  AddBytes(&perThread, static_cast<std::int64_t>(MosaicScratchFloats(shape.columns)), sizeof(float));
  AddBytes(&perThread, shape.read, std::max<std::int64_t>(storedRowBytes, 0) + sizeof(float));
  AddBytes(&perThread, SearchDecodingBytes(tileDecodingBytes, shape.read), 1);
  AddBytes(&perThread, StarWindowSide * StarWindowSide, sizeof(float) + 1);  // a star's window
  AddBytes(&perThread, 1, static_cast<std::int64_t>(WindowSpanFloats * sizeof(float)) + FitsSpanScratchBytes(WindowSpanPixels));
  if (perThread.overflowed) tally->overflowed = true;
  AddBytes(tally, shape.threads, perThread.bytes);
  // The strips' stars; the reference's, measured in each frame: a slot and a
  // star for every one, and the frame's stars twice over (found, measured).
  AddBytes(tally, shape.starSlots, static_cast<std::int64_t>(4 * sizeof(Star) + 1));
  AddBytes(tally, shape.strips, static_cast<std::int64_t>(sizeof(std::int32_t) + sizeof(FrameStrip)));
}

Failure AllocateLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height,
                            std::int64_t storedRowBytes, LightSearch* search) {
  const SearchShape shape = SearchShapeFor(threadCount, width, height);
  search->threadCount = shape.threads;
  search->width = shape.columns;
  search->stripRows = shape.strip;
  search->readRows = shape.read;
  search->storedRowBytes = 0;
  search->decodingBytes = 0;
  const std::int64_t threads = search->threadCount;
  std::int64_t stripPixels = 0;
  if (__builtin_mul_overflow(std::int64_t{shape.strip} * threads, std::int64_t{search->width}, &stripPixels)) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  try {
    search->rooms.resize(static_cast<std::size_t>(threads));
    for (StripRoom& room : search->rooms) {
      if (!AllocateStripRoom(search->width, shape.peak, &room)) return FailureOf(FileError::OutOfMemory, "");
    }
    search->values.assign(static_cast<std::size_t>(stripPixels), 0.0f);
    search->calibrated.assign(static_cast<std::size_t>(threads) * static_cast<std::size_t>(search->width) * PlaneCount,
                              0.0f);
    search->marks.assign(static_cast<std::size_t>(stripPixels), 0);
    search->mosaic.assign(static_cast<std::size_t>(threads) * MosaicScratchFloats(search->width), 0.0f);
    search->mosaicAccepted.assign(static_cast<std::size_t>(threads) * static_cast<std::size_t>(search->width), 0);
    search->found.resize(static_cast<std::size_t>(shape.starSlots));
    search->counts.assign(static_cast<std::size_t>(shape.strips), 0);
    search->strips.reserve(static_cast<std::size_t>(shape.strips));
    const std::size_t windowPixels = static_cast<std::size_t>(StarWindowSide) * StarWindowSide;
    search->windowSpans.assign(static_cast<std::size_t>(threads) * WindowSpanFloats, 0.0f);
    search->windowScratch.assign(static_cast<std::size_t>(threads * FitsSpanScratchBytes(WindowSpanPixels)), 0);
    search->windowValues.assign(static_cast<std::size_t>(threads) * windowPixels, 0.0f);
    search->windowMarks.assign(static_cast<std::size_t>(threads) * windowPixels, 0);
    if (shape.columns > 0 && !MakeRoomForRows(storedRowBytes, 0, search)) return FailureOf(FileError::OutOfMemory, "");
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  return Failure{};
}

Failure FindLightStars(const StoredImage& image, const LightCalibration& calibration, std::int32_t starsWanted,
                       LightSearch* search, StarList* stars) {
  if (image.layout.width > calibration.darkLevels->width || image.layout.height > calibration.darkLevels->height) {
    return FailureOf(FileError::Truncated, image.name.c_str());
  }
  const bool everyStrip = starsWanted == EveryStar;
  const std::int32_t starsPerStrip = everyStrip ? ReferenceStarsPerStrip(image.layout.height) : StarsPerStrip;
  PlanStrips(image.layout.width, image.layout.height, &search->strips);
  const std::size_t stripCount = search->strips.size();
  if (stripCount > search->counts.size() || stripCount * static_cast<std::size_t>(starsPerStrip) > search->found.size()) {
    return FailureOf(FileError::Truncated, image.name.c_str());
  }
  if (!MakeRoomForFrame(image, search)) return FailureOf(FileError::OutOfMemory, "");
  StripSweep sweep;
  sweep.image = &image;
  sweep.calibration = &calibration;
  sweep.search = search;
  sweep.starsPerStrip = starsPerStrip;
  std::size_t searched = 0;
  while (searched < stripCount && StarsHeld(*search, searched) < starsWanted) {
    const std::size_t round = everyStrip ? stripCount : std::min<std::size_t>(StripsPerRound, stripCount - searched);
    ForEachPart(static_cast<std::int64_t>(round), search->threadCount, [&](std::int32_t worker, std::int64_t part) {
      SearchStrip(&sweep, worker, searched + static_cast<std::size_t>(part));
    });
    searched += round;
    if (sweep.failed) return FailureOf(FileError::Truncated, image.name.c_str());
  }
  CollectStars(search->found.data(), search->counts.data(), static_cast<std::int32_t>(searched), starsPerStrip, stars);
  return Failure{};
}

Failure MeasureStarsAtPlaces(const StoredImage& image, const LightCalibration& calibration, const StarList& places,
                             LightSearch* search, StarList* measured, std::int32_t* placesInFrame) {
  measured->stars.clear();
  measured->medianFwhm = 0;
  measured->medianRoundness = 0;
  *placesInFrame = 0;
  const StoredLayout& layout = image.layout;
  if (places.stars.empty()) return Failure{};
  if (layout.width > calibration.darkLevels->width || layout.height > calibration.darkLevels->height ||
      !MakeRoomForFrame(image, search)) {
    return FailureOf(FileError::Truncated, image.name.c_str());
  }
  PlanStrips(layout.width, layout.height, &search->strips);
  // The window and, for a mosaic, its demosaicing's pixel all round in the
  // frame; its centre row then lies among one strip's rows searched for
  // centres, and the window in that strip's rows.
  const std::int32_t reach = StarWindowRadius + (layout.filter.mosaic ? 1 : 0);
  const std::size_t count = places.stars.size();
  std::vector<Star> stars;
  std::vector<std::uint8_t> taken;
  // The places whose window is in the frame, with their window's centre pixel.
  struct Centre {
    std::size_t place = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
  };
  std::vector<Centre> order;
  try {
    stars.resize(count);
    taken.assign(count, NotInFrame);
    order.reserve(count);
    measured->stars.reserve(count);
  } catch (const std::bad_alloc&) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  for (std::size_t k = 0; k < count; ++k) {
    const Star& place = places.stars[k];
    if (!(place.x >= 0 && place.x <= layout.width && place.y >= 0 && place.y <= layout.height)) continue;
    const Centre centre{k, static_cast<std::int32_t>(std::lround(place.x)),
                        static_cast<std::int32_t>(std::lround(place.y))};
    if (centre.x < reach || centre.x >= layout.width - reach || centre.y < reach ||
        centre.y >= layout.height - reach) {
      continue;
    }
    taken[k] = Refused;
    order.push_back(centre);
  }
  std::sort(order.begin(), order.end(),
            [](const Centre& a, const Centre& b) { return a.y != b.y ? a.y < b.y : a.place < b.place; });
  // Each strip's rows read once, for the places whose centre lies among its peak rows.
  const std::size_t windowPixels = static_cast<std::size_t>(StarWindowSide) * StarWindowSide;
  const std::size_t spanScratch = static_cast<std::size_t>(FitsSpanScratchBytes(WindowSpanPixels));
  std::atomic<bool> failed{false};
  ForEachPart(static_cast<std::int64_t>(search->strips.size()), search->threadCount,
              [&](std::int32_t worker, std::int64_t part) {
                const FrameStrip& strip = search->strips[static_cast<std::size_t>(part)];
                const auto above = [](const Centre& centre, std::int32_t row) { return centre.y < row; };
                const auto first = std::lower_bound(order.begin(), order.end(), strip.peakFirst, above);
                const auto end = std::lower_bound(first, order.end(), strip.peakEnd, above);
                if (first == end) return;
                const std::size_t thread = static_cast<std::size_t>(worker);
                StripRows read;
                StripRowsOf(layout, strip, &read);
                const bool alone = ReadsWindowsAlone(image, end - first, read);
                if (!alone && !ReadStripRows(image, strip, search, thread, &read)) {
                  failed = true;
                  return;
                }
                const RowRoom room = RowRoomOf(search, thread);
                float* values = search->windowValues.data() + thread * windowPixels;
                std::uint8_t* marks = search->windowMarks.data() + thread * windowPixels;
                for (auto at = first; at != end; ++at) {
                  const std::int32_t left = at->x - StarWindowRadius;
                  const std::int32_t top = at->y - StarWindowRadius;
                  if (!alone) {
                    SumStarWindow(layout, calibration, read, 0, left, top, room, values, marks);
                  } else if (!ReadStarWindow(image, calibration, left, top,
                                             search->windowSpans.data() + thread * WindowSpanFloats,
                                             search->windowScratch.data() + thread * spanScratch, room, values,
                                             marks)) {
                    failed = true;
                    return;
                  }
                  if (MeasureStarInWindow(values, marks, places.stars[at->place], &stars[at->place])) {
                    taken[at->place] = Measured;
                  }
                }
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
  const std::int32_t width = image.layout.width;
  const std::int32_t height = image.layout.height;
  StarList stars;
  failure = FindLightStars(image, calibration, StarsWantedPerFrame, search, &stars);
  if (!Failed(failure)) failure = MatchTranslation(reference, stars, width, height, result);
  if (!Failed(failure)) failure = RefineOnReferenceStars(image, calibration, reference, false, search, result);
  if (!Failed(failure) && rotations && result->outcome != RegistrationOutcome::Registered) {
    failure = FindLightStars(image, calibration, StarsWantedTurned, search, &stars);
    if (!Failed(failure)) failure = MatchRotation(reference, stars, width, height, result);
    if (!Failed(failure)) failure = RefineOnReferenceStars(image, calibration, reference, true, search, result);
  }
  CloseStoredImage(&image);
  return failure;
}

Failure MeasureReferenceFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                             StarList* reference, Registration* result) {
  StoredImage image;
  Failure failure = OpenStoredMosaic(name.c_str(), &image);
  if (Failed(failure)) return failure;
  failure = FindLightStars(image, calibration, EveryStar, search, reference);
  CloseStoredImage(&image);
  if (Failed(failure)) return failure;
  *result = Registration();
  result->starsFound = static_cast<std::int32_t>(reference->stars.size());
  result->matched = result->starsFound;
  result->medianFwhm = reference->medianFwhm;
  result->medianRoundness = reference->medianRoundness;
  result->outcome = reference->stars.size() < 3 ? RegistrationOutcome::TooFewStars : RegistrationOutcome::Registered;
  return Failure{};
}
