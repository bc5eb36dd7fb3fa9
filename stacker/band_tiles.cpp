#include "band_tiles.h"

#include "row_tiles.h"

#include <sys/resource.h>

#include <algorithm>

namespace {

// A thread's band, held in the processor's cache between the gather and the
// decisions: on the benchmark's night 512 KiB (96 columns of 40 frames)
// took 2.18 s, 256 KiB 2.28 s, 1 and 2 MiB 2.20 s, 64 KiB (8 columns) 3.5 s.
constexpr std::int64_t TileBandBytesWanted = std::int64_t{512} << 10;

// The fewest columns of every frame a thread's band is worth taking for:
// with fewer, a tile's rows of every frame no longer stay in the cache
// between their reading and their gathering, and each frame's work per
// band outweighs the band's (1000 lights, bands of 8 columns: 38 s against
// 20 s for the bands over the whole width; 120 lights, of 32: 1.8 s
// against 2.2 s).
constexpr std::int64_t FewestTileBandColumns = 32;

// Files the process keeps for itself beside the frames: lists, outputs, the masters.
constexpr std::int64_t FilesBesideFrames = 64;

std::int32_t BatchCount(std::int32_t frameCount) {
  return (frameCount + MostFramesPerSweep - 1) / MostFramesPerSweep;
}

std::int32_t BatchSize(std::int32_t frameCount, std::int32_t batch) {
  return std::min(MostFramesPerSweep, frameCount - batch * MostFramesPerSweep);
}

BandPlan ThreadBandPlan(std::int32_t frameCount) {
  return BandPlan{SweepTileRows, TileBandColumns(frameCount)};
}

// What the threads share.
struct TileBandSweep {
  std::unique_ptr<LightSweep[]> batches;  // batch b: frames b x MostFramesPerSweep on
  std::int32_t batchCount = 0;
  std::int32_t canvasWidth = 0;
  TileBands* tiles = nullptr;
  const EstimatorSettings* settings = nullptr;
  const FrameLevels* levels = nullptr;
  DecisionRoom* room = nullptr;
  FloatImage* stack = nullptr;
  RejectionCanvases* canvases = nullptr;
};

// One tile of rows on thread worker: every frame's rows read, then band by
// band of the thread's columns, every frame gathered in list order and the
// band decided.
void StackTile(TileBandSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow) {
  TileBands* tiles = sweep->tiles;
  FrameTileRows* tileRows = tiles->tileRows.data() + static_cast<std::size_t>(worker) * tiles->frameCount;
  for (std::int32_t b = 0; b < sweep->batchCount; ++b) {
    LightSweep* batch = &sweep->batches[b];
    ReadTileRowsOfFrames(&batch->reading, batch->scratch, worker, firstRow, endRow, true,
                         tileRows + b * MostFramesPerSweep);
  }
  GatherRow previous;
  GatherRow current;
  WorkerGatherRows(sweep->batches[0].scratch, worker, &previous, &current);
  BandValues* band = &tiles->bands[static_cast<std::size_t>(worker)];
  for (Segment segment{0, 0}; segment.first < sweep->canvasWidth; segment.first = segment.end) {
    segment.end = std::min(sweep->canvasWidth - segment.first, tiles->columns) + segment.first;
    const CanvasArea area{segment.first, firstRow, segment.end, endRow};
    BeginBand(area, band);
    for (std::int32_t b = 0; b < sweep->batchCount; ++b) {
      LightSweep* batch = &sweep->batches[b];
      const std::int64_t first = std::int64_t{b} * MostFramesPerSweep;
      for (std::int32_t f = 0; f < batch->reading.frameCount; ++f) {
        band->reached[static_cast<std::size_t>(first + f)] = ReachedArea(batch->reading.frames[f], area);
      }
      WalkSegmentRows(batch, worker, tileRows + first, firstRow, endRow, segment, &previous, &current,
                      [&](std::int32_t f, const GatherRow* above, const GatherRow* at, std::int32_t y,
                          const FrameReach& reach) {
                        GatherRowIntoBand(above, at, &batch->reading.frames[f].weights, y, reach, first + f, 0, band);
                      });
    }
    DecideBandOnWorker(*sweep->settings, sweep->levels, *band, worker, sweep->room, sweep->stack, sweep->canvases);
  }
}

}  // namespace

bool TileBandsSuit(std::int64_t frameCount) {
  return TileBandBytesWanted / (BandBytesPerFrameCell * std::max<std::int64_t>(frameCount, 1)) / SweepTileRows >=
         FewestTileBandColumns;
}

std::int32_t TileBandColumns(std::int64_t frameCount) {
  const std::int64_t cells = TileBandBytesWanted / (BandBytesPerFrameCell * std::max<std::int64_t>(frameCount, 1));
  const std::int64_t columns = cells / SweepTileRows / BandBlockCells * BandBlockCells;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(columns, BandBlockCells, SweepSegmentColumns));
}

bool FramesMayStayOpen(std::int64_t frameCount) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || frameCount + FilesBesideFrames <= static_cast<std::int64_t>(limit.rlim_cur);
}

std::int64_t TileBandBytes(const PlacedFrame* frames, std::int32_t frameCount, std::int32_t threadCount,
                           std::int32_t canvasWidth) {
  ByteTally tally;
  for (std::int32_t b = 0; b < BatchCount(frameCount); ++b) {
    std::int64_t rowBytes = 0;
    std::int32_t tallest = 0;
    std::int64_t decoding = 0;
    const std::int32_t count = BatchSize(frameCount, b);
    if (!RoomForFrames(frames + b * MostFramesPerSweep, count, &rowBytes, &tallest, &decoding)) return -1;
    CountSweepScratch(threadCount, count, rowBytes, tallest, canvasWidth, decoding, &tally);
  }
  AddBytes(&tally, threadCount, BandValueBytes(ThreadBandPlan(frameCount), frameCount, 1));
  AddBytes(&tally, std::int64_t{threadCount} * frameCount, static_cast<std::int64_t>(sizeof(FrameTileRows)));
  return tally.overflowed ? -1 : tally.bytes;
}

bool AllocateTileBands(const PlacedFrame* frames, std::int32_t frameCount, std::int32_t threadCount,
                       std::int32_t canvasWidth, TileBands* tiles) {
  tiles->frameCount = frameCount;
  tiles->columns = TileBandColumns(frameCount);
  tiles->scratches.assign(static_cast<std::size_t>(BatchCount(frameCount)), SweepScratch{});
  for (std::int32_t b = 0; b < BatchCount(frameCount); ++b) {
    const PlacedFrame* batch = frames + b * MostFramesPerSweep;
    const std::int32_t count = BatchSize(frameCount, b);
    std::int64_t rowBytes = 0;
    std::int32_t tallest = 0;
    std::int64_t decoding = 0;
    SweepScratch* scratch = &tiles->scratches[static_cast<std::size_t>(b)];
    if (!RoomForFrames(batch, count, &rowBytes, &tallest, &decoding)) return false;
    AllocateSweepScratch(threadCount, count, rowBytes, tallest, canvasWidth, scratch);
    if (!MakeRoomForFrames(batch, count, scratch)) return false;
  }
  tiles->bands.resize(static_cast<std::size_t>(threadCount));
  for (BandValues& band : tiles->bands) {
    if (!AllocateBandValues(ThreadBandPlan(frameCount), frameCount, 1, &band)) return false;
  }
  tiles->tileRows.assign(static_cast<std::size_t>(threadCount) * static_cast<std::size_t>(frameCount), FrameTileRows{});
  return true;
}

Failure StackTileBands(const PlacedFrame* frames, const FrameLevels* levels, const LightCalibration& calibration,
                       const EstimatorSettings& settings, std::int32_t canvasHeight, TileBands* tiles,
                       DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases,
                       std::vector<FrameJudgement>* judgements) {
  TileBandSweep sweep;
  sweep.batchCount = BatchCount(tiles->frameCount);
  sweep.batches.reset(new LightSweep[static_cast<std::size_t>(sweep.batchCount)]);
  sweep.canvasWidth = stack->width;
  sweep.tiles = tiles;
  sweep.settings = &settings;
  sweep.levels = levels;
  sweep.room = room;
  sweep.stack = stack;
  sweep.canvases = canvases;
  for (std::int32_t b = 0; b < sweep.batchCount; ++b) {
    LightSweep* batch = &sweep.batches[b];
    batch->calibration = &calibration;
    batch->scratch = &tiles->scratches[static_cast<std::size_t>(b)];
    batch->levels = levels + b * MostFramesPerSweep;
    BeginFrameReading(frames + b * MostFramesPerSweep, BatchSize(tiles->frameCount, b), &batch->reading);
  }
  ClearRoomJudgements(room);
  ForEachRowTile(canvasHeight, SweepTileRows, room->threadCount, &sweep, StackTile);
  for (std::int32_t b = 0; b < sweep.batchCount; ++b) {
    const Failure failure = FailedReading(&sweep.batches[b].reading);
    if (Failed(failure)) return failure;
  }
  AddRoomJudgements(*room, judgements);
  return Failure{};
}
