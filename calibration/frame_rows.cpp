/*
 * Batches of frames are read here a tile of canvas rows at a time into memory set aside
 * beforehand. MakeRoomForFrames grows the scratch and BeginFrameReading clears the failure flags,
 * both before the threads start. Each thread then reads into slices found from its worker number
 * and the frame's place in the batch, so no two threads write the same bytes. A failed read sets a
 * flag and the sweep goes on; FailedReading reports it afterwards. The checks' grid is laid out
 * separately by BeginSweepChecks.
 */
#include "frame_rows.h"

#include "light_calibration.h"

#include <algorithm>

CanvasArea SensorArea(const CanvasGeometry& geometry) {
  CanvasArea area;
  // The smallest shift lands on canvas column 0, so a zero shift lands at minus that: with
  // minShiftX -5 the sensor begins at column 5.
  area.firstColumn = -geometry.minShiftX;
  area.firstRow = -geometry.minShiftY;
  // The sum is taken in 64 bits and cut to the canvas's width before it is narrowed, so the result
  // fits 32 bits.
  area.endColumn = static_cast<std::int32_t>(
      std::min<std::int64_t>(geometry.canvasWidth, std::int64_t{area.firstColumn} + geometry.sensorWidth));
  area.endRow = static_cast<std::int32_t>(
      std::min<std::int64_t>(geometry.canvasHeight, std::int64_t{area.firstRow} + geometry.sensorHeight));
  return area;
}

// The overlap of two ranges: canvas rows 8 to 15 and a frame of 100 rows placed at row 10 give
// first 10 and end 16. A frame wholly above or below gives an end not beyond the first, which
// callers must test for.
void RowsReached(std::int32_t first, std::int32_t end, std::int32_t frameRow, std::int64_t rowCount,
                 std::int32_t* reachedFirst, std::int32_t* reachedEnd) {
  *reachedFirst = std::max(first, frameRow);
  *reachedEnd = static_cast<std::int32_t>(std::min<std::int64_t>(end, frameRow + rowCount));
}

void BeginFrameReading(const PlacedFrame* frames, std::int32_t frameCount, FrameReading* reading) {
  reading->frames = frames;
  reading->frameCount = frameCount;
  // Every slot is cleared, not just the first frameCount, so no failure of an earlier batch
  // lingers.
  for (std::atomic<bool>& failed : reading->failed) failed.store(false);
}

// Reads image rows firstRow to firstRow + rowCount - 1 of frame f into rows; on
// a short read notes the failure and returns false.
static bool ReadRowsOfFrame(FrameReading* reading, SweepScratch* scratch, std::int32_t worker, std::int32_t f,
                            std::int32_t firstRow, std::int32_t rowCount, std::uint8_t* rows) {
  // Decoding room is cut into one slice per thread and frame: with 8 frames a sweep, worker 2 and
  // frame 3 use slice 2 * 8 + 3 = 19. The stride is the scratch's frameCount, not the batch's,
  // which may be smaller.
  std::uint8_t* decoding = scratch->decoding.data() +
                           (static_cast<std::size_t>(worker) * static_cast<std::size_t>(scratch->frameCount) +
                            static_cast<std::size_t>(f)) *
                               static_cast<std::size_t>(scratch->decodingBytes);
  if (ReadStoredRows(reading->frames[f].image, firstRow, rowCount, rows, decoding)) return true;
  // Several threads may fail on the same frame. The flag is atomic and is just ever set during a
  // sweep, so their order does not matter.
  reading->failed[f] = true;
  return false;
}

// The search goes by list order, not by time of failure, so the frame named does not depend on how
// the threads ran.
Failure FailedReading(const FrameReading* reading) {
  for (std::int32_t f = 0; f < reading->frameCount; ++f) {
    if (reading->failed[f]) return FailureOf(FileError::Truncated, reading->frames[f].image.name.c_str());
  }
  return Failure{};
}

// A thread's part is laid out as the stored rows of all its frames, then two rows of values, then
// two of acceptance. WorkerGatherFloats and WorkerStoredRows depend on that order.
std::size_t FloatsPerWorker(const SweepScratch* scratch) {
  return scratch->storedFloats + 2 * (scratch->valueFloats + scratch->acceptanceFloats);
}

float* WorkerGatherFloats(SweepScratch* scratch, std::int32_t worker) {
  return scratch->rows.data() + static_cast<std::size_t>(worker) * FloatsPerWorker(scratch) + scratch->storedFloats;
}

// Stored rows of frame f of the sweep, for this thread.
static std::uint8_t* WorkerStoredRows(SweepScratch* scratch, std::int32_t worker, std::int32_t f) {
  // The division is exact, as storedFloats was made as a whole number of floats per frame times
  // frameCount. The max keeps a scratch not yet allocated from dividing by zero.
  const std::size_t perFrame = scratch->storedFloats / static_cast<std::size_t>(std::max(scratch->frameCount, 1));
  return reinterpret_cast<std::uint8_t*>(scratch->rows.data() +
                                         static_cast<std::size_t>(worker) * FloatsPerWorker(scratch) +
                                         static_cast<std::size_t>(f) * perFrame);
}

bool RoomForFrames(const PlacedFrame* frames, std::int32_t frameCount, std::int64_t* rowBytes, std::int32_t* tallest,
                   std::int64_t* decodingBytes) {
  *rowBytes = 0;
  *tallest = 0;
  *decodingBytes = 0;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    const StoredLayout& layout = frames[f].image.layout;
    *rowBytes = std::max(*rowBytes, layout.rowBytes);
    *tallest = std::max(*tallest, layout.height);
    const std::int64_t bytes = StoredRowsScratchBytes(frames[f].image, FrameRowsPerTile(layout.height));
    // A negative size means that the room could not be counted, and the whole batch is given up.
    if (bytes < 0) return false;
    *decodingBytes = std::max(*decodingBytes, bytes);
  }
  return true;
}

bool MakeRoomForFrames(const PlacedFrame* frames, std::int32_t frameCount, SweepScratch* scratch) {
  std::int64_t longest = 0;
  std::int32_t tallest = 0;
  std::int64_t decoding = 0;
  if (!RoomForFrames(frames, frameCount, &longest, &tallest, &decoding)) return false;
  // The new needs are merged with what the scratch already has, so growing one dimension never
  // shrinks another.
  longest = std::max(longest, scratch->storedRowBytes);
  tallest = std::max(tallest, scratch->tallestFrame);
  decoding = std::max(decoding, scratch->decodingBytes);
  // Heights are compared by the rows a tile reads, not as they are: frames of 3000 and 4000 rows
  // both need 11, so the taller one causes no reallocation.
  if (longest > scratch->storedRowBytes || FrameRowsPerTile(tallest) > FrameRowsPerTile(scratch->tallestFrame) ||
      frameCount > scratch->frameCount) {
    AllocateSweepScratch(scratch->threadCount, std::max(frameCount, scratch->frameCount), longest, tallest,
                         scratch->canvasWidth, scratch);
  }
  // One frame's room for each frame a sweep takes in, on each thread.
  std::int64_t total = 0;
  // This comes after the reallocation because frameCount may have grown there, which needs more
  // slices even when the size of one is unchanged.
  if (__builtin_mul_overflow(decoding, std::int64_t{scratch->frameCount} * scratch->threadCount, &total)) return false;
  if (decoding > scratch->decodingBytes || static_cast<std::size_t>(total) > scratch->decoding.size()) {
    scratch->decoding.assign(static_cast<std::size_t>(total), 0);
    scratch->decodingBytes = decoding;
  }
  return true;
}

// A thread calls this for its own tile. The rows land in its slot for each frame and last until
// its next read of that frame, so they must be used before the next tile.
void ReadTileRowsOfFrames(FrameReading* reading, SweepScratch* scratch, std::int32_t worker, std::int32_t firstRow,
                          std::int32_t endRow, bool rowAbove, FrameTileRows* tileRows) {
  const std::int32_t frameCount = reading->frameCount;
  // Each thread starts on a different frame, so that they seldom wait for one file.
  for (std::int32_t k = 0; k < frameCount; ++k) {
    const std::int32_t f = (worker + k) % frameCount;
    const PlacedFrame* frame = &reading->frames[f];
    const std::int32_t height = frame->image.layout.height;
    std::int32_t reachedFirst = 0;
    std::int32_t reachedEnd = 0;
    // With rowAbove the frame counts as one row taller, since its last image row also gives a
    // share to the canvas row below it.
    RowsReached(firstRow, endRow, frame->firstRow, static_cast<std::int64_t>(height) + (rowAbove ? 1 : 0),
                &reachedFirst, &reachedEnd);
    FrameTileRows* rows = &tileRows[f];
    // Set before the read, so that a frame out of reach or a failed read leaves an empty entry,
    // not one from an earlier tile.
    rows->rowCount = 0;
    if (reachedFirst >= reachedEnd) continue;
    std::uint8_t* stored = WorkerStoredRows(scratch, worker, f);
    const std::int32_t margin = rowAbove && frame->image.layout.filter.mosaic ? 1 : 0;
    // For canvas rows 8 to 15, a mosaic frame of 100 rows placed at row 0 and rowAbove set, the
    // first image row is 8 - 1 - 1 = 6 and the end 16 + 1 = 17. These 11 rows are the most a slot
    // holds. At the frame's edges the range is cut to the rows that exist.
    const std::int32_t firstImageRow =
        rowAbove ? std::max(reachedFirst - frame->firstRow - 1 - margin, 0) : reachedFirst - frame->firstRow;
    const std::int32_t endImageRow = rowAbove ? std::min(reachedEnd - frame->firstRow + margin, height)
                                              : reachedEnd - frame->firstRow;
    // A half-turned frame's image rows are the same count of stored rows from the bottom.
    rows->firstStoredRow = frame->halfTurned ? height - endImageRow : firstImageRow;
    rows->stored = stored;
    if (ReadRowsOfFrame(reading, scratch, worker, f, rows->firstStoredRow, endImageRow - firstImageRow, stored)) {
      rows->rowCount = endImageRow - firstImageRow;
    }
  }
}

const std::uint8_t* ReadFrameRowsOfWorker(FrameReading* reading, SweepScratch* scratch, std::int32_t worker,
                                          std::int32_t f, std::int32_t firstRow, std::int32_t rowCount) {
  // This is the same slot that ReadTileRowsOfFrames fills, so a call overwrites the tile rows this
  // thread holds for that frame.
  std::uint8_t* stored = WorkerStoredRows(scratch, worker, f);
  return ReadRowsOfFrame(reading, scratch, worker, f, firstRow, rowCount, stored) ? stored : nullptr;
}

const std::uint8_t* TileRow(const PlacedFrame* frame, const FrameTileRows* rows, std::int32_t y) {
  return StoredRowOf(frame->image.layout, rows->firstStoredRow, rows->rowCount, rows->stored, y);
}

std::int32_t GridRowOf(const SweepChecks* checks, std::int32_t y) {
  // A gridRows of 0 means that no checks were begun, and then no row is a grid row.
  if (checks->gridRows == 0 || y < checks->area.firstRow || y >= checks->area.endRow) return -1;
  const std::int32_t offset = y - checks->area.firstRow;
  if (offset % checks->rowStep != 0 || offset / checks->rowStep >= checks->gridRows) return -1;
  return offset / checks->rowStep;
}

bool RowChecked(const SweepChecks* checks, std::int32_t y) {
  return checks->gridRows > 0 && y >= checks->area.firstRow && y < checks->area.endRow;
}

std::int64_t FlagsInArea(const SweepChecks* checks, const std::uint8_t* rowFlags) {
  std::int64_t count = 0;
  for (std::int32_t x = checks->area.firstColumn; x < checks->area.endColumn; ++x) count += rowFlags[x];
  return count;
}

void AllocateSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                          std::int32_t tallestFrame, std::int32_t canvasWidth, SweepScratch* scratch) {
  scratch->threadCount = std::max(threadCount, 1);
  // At least one frame, so that the per-frame divisions and strides stay valid, and at most as
  // many as FrameReading has flags for.
  scratch->frameCount = std::clamp(frameCount, 1, MostFramesPerSweep);
  scratch->storedRowBytes = std::max<std::int64_t>(storedRowBytes, 0);
  scratch->tallestFrame = std::max(tallestFrame, 0);
  scratch->canvasWidth = std::max(canvasWidth, 0);
  const std::size_t storedBytesPerFrame = static_cast<std::size_t>(FrameRowsPerTile(scratch->tallestFrame)) *
                                          static_cast<std::size_t>(scratch->storedRowBytes);
  // Rounded up to whole floats so that each frame's slot starts on a float: 11 rows of 9 bytes are
  // 99 bytes and take 25 floats.
  const std::size_t floatsPerFrame = (storedBytesPerFrame + sizeof(float) - 1) / sizeof(float);
  scratch->storedFloats = floatsPerFrame * static_cast<std::size_t>(scratch->frameCount);
  scratch->valueFloats = (static_cast<std::size_t>(SweepSegmentColumns) + 2) * PlaneCount;
  scratch->acceptanceFloats = static_cast<std::size_t>(SweepSegmentColumns) + 2;
  const std::size_t threads = static_cast<std::size_t>(scratch->threadCount);
  scratch->rows.assign(FloatsPerWorker(scratch) * threads, 0.0f);
  scratch->marks.assign(2 * (static_cast<std::size_t>(scratch->canvasWidth) + 6) * threads, 0);
  scratch->mosaicFloats = MosaicScratchFloats(SweepSegmentColumns + 2);
  scratch->mosaic.assign(scratch->mosaicFloats * threads, 0.0f);
  scratch->mosaicAccepted.assign((static_cast<std::size_t>(SweepSegmentColumns) + 2) * threads, 0);
}

// The sizes repeat those of AllocateSweepScratch and MakeRoomForFrames, with the same clamps and
// rounding. A buffer changed there must be changed here too, or the count no longer matches what
// is held.
void CountSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                       std::int32_t tallestFrame, std::int32_t canvasWidth, std::int64_t decodingBytes,
                       ByteTally* tally) {
  const std::int64_t threads = std::max(threadCount, 1);
  const std::int64_t frames = std::clamp(frameCount, 1, MostFramesPerSweep);
  const std::int64_t rowBytes = std::max<std::int64_t>(storedRowBytes, 0);
  ByteTally storedBytes;
  AddBytes(&storedBytes, FrameRowsPerTile(tallestFrame), rowBytes);
  const std::int64_t floatBytes = sizeof(float);
  const std::int64_t floatsPerFrame = (storedBytes.bytes + floatBytes - 1) / floatBytes;
  // This tally counts floats, not bytes; they are turned into bytes when added to the caller's.
  ByteTally workerFloats;
  AddBytes(&workerFloats, frames, floatsPerFrame);
  // Two rows of values and two of acceptance in one product: each column takes PlaneCount floats
  // of value and one of acceptance.
  AddBytes(&workerFloats, 2, (std::int64_t{SweepSegmentColumns} + 2) * (PlaneCount + 1));
  // An overflow in a local tally would be lost otherwise, as the caller's tally sees just the
  // resulting numbers.
  if (storedBytes.overflowed || workerFloats.overflowed) tally->overflowed = true;
  AddBytes(tally, threads, workerFloats.bytes * floatBytes);
  AddBytes(tally, threads, 2 * (std::int64_t{std::max(canvasWidth, 0)} + 6));
  AddBytes(tally, threads, static_cast<std::int64_t>(MosaicScratchFloats(SweepSegmentColumns + 2)) * floatBytes +
                               SweepSegmentColumns + 2);
  AddBytes(tally, threads * frames, std::max<std::int64_t>(decodingBytes, 0));
}

// The scratch must already have its thread count, which sizes the counters. Old checks are dropped
// first, so an empty area leaves gridRows at 0 and switches the checks off.
void BeginSweepChecks(const CanvasArea& area, SweepScratch* scratch) {
  SweepChecks* checks = &scratch->checks;
  *checks = SweepChecks{};
  const std::int32_t width = area.endColumn - area.firstColumn;
  const std::int32_t height = area.endRow - area.firstRow;
  if (width <= 0 || height <= 0) return;
  checks->area = area;
  // Both divisions round up, which keeps the grid within its limit: a height of 100 gives a step
  // of 2 and 50 grid rows, a height of 40 a step of 1 and 40 rows.
  checks->rowStep = (height + CheckGridSide - 1) / CheckGridSide;
  checks->columnStep = (width + CheckGridSide - 1) / CheckGridSide;
  checks->gridRows = (height + checks->rowStep - 1) / checks->rowStep;
  checks->gridColumns = (width + checks->columnStep - 1) / checks->columnStep;
  const std::size_t gridPixels = static_cast<std::size_t>(checks->gridRows) * checks->gridColumns;
  checks->veryHotMarked.assign(static_cast<std::size_t>(scratch->threadCount), 0);
  checks->refused.assign(static_cast<std::size_t>(scratch->threadCount), 0);
  checks->darkMeans.assign(gridPixels, 0.0f);
  checks->maskLevels.assign(gridPixels * PlaneCount, 0.0f);
  checks->stackSums.assign(static_cast<std::size_t>(checks->gridRows), 0.0);
  checks->weightSums.assign(static_cast<std::size_t>(checks->gridRows), 0.0);
}
