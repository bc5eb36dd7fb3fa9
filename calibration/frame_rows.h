// Frames read a tile of canvas rows at a time. Threads share the canvas by
// tiles of rows; within a cell everything happens in the one order that
// defines the result (frames in list order, and per frame the samples in the
// order of the walk over the image), so the bytes are the same whatever the
// number of threads. Each thread reads, for its own tile, just the stored rows
// of each open frame that the tile needs, by positioned reads.
#pragma once

#include "image.h"
#include "kernel_clones.h"
#include "placed_frames.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

// The sweeps' loops over samples, built for each processor (kernel_clones.h).
#define SWEEP_KERNEL KERNEL_CLONES

// A thread takes the canvas a tile of rows at a time and, within the tile, a
// segment of columns at a time: the cells of one segment stay in the
// processor's cache while every frame of a batch is added to them.
constexpr std::int32_t SweepTileRows = 8;
constexpr std::int32_t SweepSegmentColumns = 1024;
// Frames one sweep takes in at most.
constexpr std::int32_t MostFramesPerSweep = 8;

// The most rows of a frame of height rows that a sweep reads for one tile:
// the tile's, and the rows around them that a bilinear share and a raw
// mosaic's demosaicing take; never more than the frame has, so that a frame
// of one long row is held once, not eleven times.
inline std::int32_t FrameRowsPerTile(std::int32_t height) {
  return std::clamp(height, 0, SweepTileRows + 3);
}

// A rectangle of the canvas; empty when an end is not beyond its first.
struct CanvasArea {
  std::int32_t firstColumn = 0;
  std::int32_t firstRow = 0;
  std::int32_t endColumn = 0;
  std::int32_t endRow = 0;
};

// Where the lights' pixels meet the master dark and flat (their place with a
// zero shift): the sensor's pixels, also what the run's warnings look at.
CanvasArea SensorArea(const CanvasGeometry& geometry);

// A grid of at most CheckGridSide by CheckGridSide evenly spaced pixels of the
// area, sampled between the sweeps.
constexpr std::int32_t CheckGridSide = 64;

// What the sweeps over the dark mask and the stack see of the checked area.
// Counts are kept per thread and summed after; samples go to fixed places,
// so that nothing here depends on the number of threads.
struct SweepChecks {
  CanvasArea area;
  std::int32_t rowStep = 1;
  std::int32_t columnStep = 1;
  std::int32_t gridRows = 0;
  std::int32_t gridColumns = 0;
  std::vector<std::int64_t> veryHotMarked;  // per thread: pixels in a very hot pixel's block
  std::vector<std::int64_t> refused;        // per thread: pixels refused by the threshold
  std::vector<float> darkMeans;   // per grid pixel: the highest of its three dark means
  std::vector<float> maskLevels;  // per grid pixel: its three dark mask levels before refusal
  std::vector<double> stackSums;  // per grid row: the area's stacked sums of light minus dark, before the division
  std::vector<double> weightSums;  // per grid row: the area's weights
};

// Each thread's rows for the sweeps, allocated on the calling thread before
// the sweeps start (threads never allocate).
struct SweepScratch {
  std::int32_t threadCount = 1;
  std::int32_t frameCount = 0;     // frames a sweep takes in at most
  std::int64_t storedRowBytes = 0;  // the longest stored row of any frame
  std::int32_t tallestFrame = 0;    // the most rows of any frame
  std::int32_t canvasWidth = 0;
  std::size_t storedFloats = 0;      // FrameRowsPerTile(tallestFrame) stored rows of each frame
  std::size_t valueFloats = 0;       // one gather row's values: 3 * (SweepSegmentColumns + 2)
  std::size_t acceptanceFloats = 0;  // one gather row's acceptance: SweepSegmentColumns + 2
  std::vector<float> rows;           // per thread: stored rows, two rows of values, two of acceptance
  std::vector<std::uint8_t> marks;   // per thread: two canvas rows and 12 more bytes
  std::size_t mosaicFloats = 0;      // demosaicing one gather row: MosaicScratchFloats
  std::vector<float> mosaic;         // per thread: mosaicFloats
  std::vector<std::uint8_t> mosaicAccepted;  // per thread: one gather row's accepted pixels
  std::int64_t decodingBytes = 0;    // what decoding a tile's rows (and three more) of a FITS frame takes
  std::vector<std::uint8_t> decoding;  // per thread and frame: decodingBytes
  SweepChecks checks;                  // empty unless BeginSweepChecks set an area
};

// For threadCount threads, sweeps of up to frameCount frames whose stored rows
// are at most storedRowBytes long and who have at most tallestFrame rows, on
// a canvas canvasWidth wide.
void AllocateSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                          std::int32_t tallestFrame, std::int32_t canvasWidth, SweepScratch* scratch);

// Adds to *tally the bytes that AllocateSweepScratch holds for these
// arguments, and the room MakeRoomForFrames makes for decoding a tile's rows
// of FITS frames when one frame's decoding takes decodingBytes.
void CountSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                       std::int32_t tallestFrame, std::int32_t canvasWidth, std::int64_t decodingBytes,
                       ByteTally* tally);

// Makes room for the checks of an area (within the canvas) on the scratch's threads.
void BeginSweepChecks(const CanvasArea& area, SweepScratch* scratch);

// The grid row that canvas row y is, or -1; whether row y lies in the area.
std::int32_t GridRowOf(const SweepChecks* checks, std::int32_t y);
bool RowChecked(const SweepChecks* checks, std::int32_t y);
// The set flags (0 or 1) of a canvas row within the area's columns.
std::int64_t FlagsInArea(const SweepChecks* checks, const std::uint8_t* rowFlags);

// What the threads of one sweep share about its frames: whether a read came up short.
struct FrameReading {
  const PlacedFrame* frames = nullptr;
  std::int32_t frameCount = 0;
  std::atomic<bool> failed[MostFramesPerSweep] = {};
};

// The longest stored row, the most rows and the largest room for decoding a
// tile's rows of the frames; false when that room cannot be counted in 64 bits.
bool RoomForFrames(const PlacedFrame* frames, std::int32_t frameCount, std::int64_t* rowBytes, std::int32_t* tallest,
                   std::int64_t* decodingBytes);

// Room for the frames' rows: more than the lists said only when a file changed
// since the canvas was sized; and for decoding those of FITS frames, a tile's
// rows and one more. False when that room cannot be counted in 64 bits.
bool MakeRoomForFrames(const PlacedFrame* frames, std::int32_t frameCount, SweepScratch* scratch);

void BeginFrameReading(const PlacedFrame* frames, std::int32_t frameCount, FrameReading* reading);

// After the sweep, on the calling thread: the first frame in list order that could not be read.
Failure FailedReading(const FrameReading* reading);

// The one walk of every pass over its frames: a sweep's worth at a time
// (MostFramesPerSweep), room made for each batch's rows first, then
// sweep(first) for the batch of frames first onwards, which *reading then
// holds; the first frame in list order that can no longer be read ends the
// walk as Truncated.
template <typename Sweep>
Failure SweepFrameBatches(const PlacedFrame* frames, std::int32_t frameCount, SweepScratch* scratch, FrameReading* reading,
                          const Sweep& sweep) {
  for (std::int32_t done = 0; done < frameCount; done += MostFramesPerSweep) {
    const std::int32_t count = frameCount - done < MostFramesPerSweep ? frameCount - done : MostFramesPerSweep;
    if (!MakeRoomForFrames(frames + done, count, scratch)) return FailureOf(FileError::OutOfMemory, "");
    BeginFrameReading(frames + done, count, reading);
    sweep(done);
    const Failure failure = FailedReading(reading);
    if (Failed(failure)) return failure;
  }
  return Failure{};
}

// The rows of one tile a frame needs, read by this thread; rowCount 0 when the
// frame does not reach the tile or could not be read.
struct FrameTileRows {
  std::int32_t firstStoredRow = 0;
  std::int32_t rowCount = 0;
  const std::uint8_t* stored = nullptr;
};

// For every frame of the sweep, the image rows that reach canvas rows firstRow
// to endRow - 1, read into this thread's rows; with rowAbove, also the image
// row above the first one reached and the rows whose shares fall one row
// below (a bilinear share reaches the next row), and for a raw mosaic one row
// more on each side, which its demosaicing takes.
void ReadTileRowsOfFrames(FrameReading* reading, SweepScratch* scratch, std::int32_t worker, std::int32_t firstRow,
                          std::int32_t endRow, bool rowAbove, FrameTileRows* tileRows);

// Stored row y of the frame, among the tile's rows.
const std::uint8_t* TileRow(const PlacedFrame* frame, const FrameTileRows* rows, std::int32_t y);

// The stored row of image row y of the frame as it is placed (and the image
// row of stored row y): the same row but for a half-turned frame.
inline std::int32_t StoredRowOfImageRow(const PlacedFrame* frame, std::int32_t y) {
  return frame->halfTurned ? frame->image.layout.height - 1 - y : y;
}

// Image rows firstRow to firstRow + rowCount - 1 (at most SweepTileRows + 3)
// of frame f of the sweep, read into this thread's rows for that frame;
// nullptr, the failure noted, when they cannot be read.
const std::uint8_t* ReadFrameRowsOfWorker(FrameReading* reading, SweepScratch* scratch, std::int32_t worker,
                                          std::int32_t f, std::int32_t firstRow, std::int32_t rowCount);

// The canvas rows, from first to end - 1, that rows frameRow to frameRow +
// rowCount - 1 of a frame reach; none when *reachedEnd <= *reachedFirst.
void RowsReached(std::int32_t first, std::int32_t end, std::int32_t frameRow, std::int64_t rowCount,
                 std::int32_t* reachedFirst, std::int32_t* reachedEnd);

// The columns from first to end - 1 of one segment of the canvas.
struct Segment {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// Floats of one thread's part of the scratch rows, and where its values and
// acceptance rows begin (after the frames' stored rows).
std::size_t FloatsPerWorker(const SweepScratch* scratch);
float* WorkerGatherFloats(SweepScratch* scratch, std::int32_t worker);
