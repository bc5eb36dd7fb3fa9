#include "band_values.h"

#include "rotated_sweeps.h"
#include "row_tiles.h"

#include <algorithm>

namespace {

std::int64_t CellsOf(const CanvasArea& area) {
  return static_cast<std::int64_t>(area.endColumn - area.firstColumn) * (area.endRow - area.firstRow);
}

// What the tiles of one batch share.
struct BandSweep {
  LightSweep light;
  BandValues* values = nullptr;
  std::int64_t firstFrame = 0;
};

// Floats of a thread's row room: a segment's sums, then its weights.
constexpr std::size_t RowRoomFloats = static_cast<std::size_t>(SweepSegmentColumns) * (PlaneCount + 1);

// count cells (at most a block's) of sums and weights into a block's cells of one frame, from its cell inBlock on.
void CopyIntoBlock(const float* sums, const float* weights, std::size_t inBlock, std::size_t count, float* block) {
  if (count == BandBlockCells) {
    // A whole block, the usual case, in fixed-length copies.
    for (std::size_t i = 0; i < BandBlockCells * PlaneCount; ++i) block[i] = sums[i];
    for (std::size_t i = 0; i < BandBlockCells; ++i) block[BandBlockCells * PlaneCount + i] = weights[i];
    return;
  }
  std::copy_n(sums, count * PlaneCount, block + inBlock * PlaneCount);
  std::copy_n(weights, count, block + BandBlockCells * PlaneCount + inBlock);
}

// takeBlock(block, inBlock, count, done) for frame f's count cells of the
// band from index firstCell on, block by block: count of them in the block
// whose frame f's cells start at block, from its cell inBlock on, the
// cells done before them in the run. A block shared with a run of another
// thread keeps that run's cells: each run writes only its own.
template <typename TakeBlock>
void ForEachBlockOfRun(BandValues* values, std::size_t firstCell, std::size_t cellCount, std::int64_t f,
                       const TakeBlock& takeBlock) {
  const std::size_t blockStep = static_cast<std::size_t>(values->frameCount) * BandFrameFloats;
  std::size_t inBlock = firstCell % BandBlockCells;
  float* block = values->cells.get() + BlockStart(values, firstCell, f);
  for (std::size_t done = 0; done < cellCount; block += blockStep) {
    const std::size_t count = std::min(BandBlockCells - inBlock, cellCount - done);
    takeBlock(block, inBlock, count, done);
    done += count;
    inBlock = 0;
  }
}

}  // namespace

void GatherRowIntoBand(const GatherRow* previous, const GatherRow* current, const BilinearWeights* weights,
                       std::int32_t y, const FrameReach& reach, std::int64_t frame, std::int32_t worker,
                       BandValues* values) {
  float* sumCells = values->rowRooms.get() + static_cast<std::size_t>(worker) * RowRoomFloats;
  float* weightCells = sumCells + static_cast<std::size_t>(SweepSegmentColumns) * PlaneCount;
  std::fill(sumCells, sumCells + static_cast<std::size_t>(reach.cellCount) * PlaneCount, 0.0f);
  std::fill(weightCells, weightCells + reach.cellCount, 0.0f);
  GatherIntoRow(previous, current, weights, reach.cellCount, sumCells, weightCells);
  ForEachBlockOfRun(values, BandCellIndex(values, reach.firstCell, y), static_cast<std::size_t>(reach.cellCount), frame,
                    [&](float* block, std::size_t inBlock, std::size_t count, std::size_t done) {
                      CopyIntoBlock(sumCells + done * PlaneCount, weightCells + done, inBlock, count, block);
                    });
}

namespace {

// An unturned frame's cells of the tile, a segment at a time.
void GatherTile(BandSweep* sweep, std::int32_t worker, std::int32_t tileFirst, std::int32_t tileEnd) {
  BandValues* values = sweep->values;
  const CanvasArea& area = values->area;
  // Segments start a whole number of blocks from the band's first column, so that no block straddles two.
  static_assert(SweepSegmentColumns % BandBlockCells == 0);
  WalkTileRows(&sweep->light, worker, tileFirst + area.firstRow, tileEnd + area.firstRow, area.firstColumn,
               area.endColumn, SweepSegmentColumns,
               [&](std::int32_t f, const GatherRow* previous, const GatherRow* current, std::int32_t y,
                   const FrameReach& reach) {
                 GatherRowIntoBand(previous, current, &sweep->light.reading.frames[f].weights, y, reach,
                                   sweep->firstFrame + f, worker, values);
               });
}

// A turned frame's pixels send their shares to cells of their own weights:
// the tile's rows of its cells are cleared, then every pixel reaching them adds its four shares.
void GatherTurnedTile(BandSweep* sweep, std::int32_t worker, std::int32_t tileFirst, std::int32_t tileEnd) {
  BandValues* values = sweep->values;
  const CanvasArea& area = values->area;
  CanvasArea tile = area;
  tile.firstRow = tileFirst + area.firstRow;
  tile.endRow = tileEnd + area.firstRow;
  for (std::int32_t f = 0; f < sweep->light.reading.frameCount; ++f) {
    const std::int64_t frame = sweep->firstFrame + f;
    const std::size_t tileFirstCell = BandCellIndex(values, area.firstColumn, tile.firstRow);
    ForEachBlockOfRun(values, tileFirstCell, BandCellIndex(values, area.firstColumn, tile.endRow) - tileFirstCell, frame,
                      [](float* block, std::size_t inBlock, std::size_t count, std::size_t) {
                        std::fill_n(block + inBlock * PlaneCount, count * PlaneCount, 0.0f);
                        std::fill_n(block + BandBlockCells * PlaneCount + inBlock, count, 0.0f);
                      });
    WalkTurnedPixels(&sweep->light, worker, f, SweepLevelsOf(&sweep->light, f), tile.firstRow, tile.endRow,
                     [&](const TurnedPixel& pixel) {
                       AddTurnedPixel(tile, pixel,
                                      [&](std::int32_t x, std::int32_t y, std::size_t, float** samples, float** weight) {
                                        *samples = BandSumsAt(values, x, y, frame);
                                        *weight = BandWeightsAt(values, x, y, frame);
                                      });
                     });
  }
}

Failure GatherRun(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                  std::int64_t firstFrame, const LightCalibration& calibration, SweepScratch* scratch,
                  BandValues* values, bool turned) {
  BandSweep sweep;
  sweep.light.calibration = &calibration;
  sweep.light.scratch = scratch;
  sweep.values = values;
  const std::int32_t rows = values->area.endRow - values->area.firstRow;
  return SweepFrameBatches(frames, frameCount, scratch, &sweep.light.reading, [&](std::int32_t done) {
    sweep.light.levels = levels + done;
    sweep.firstFrame = firstFrame + done;
    ForEachRowTile(rows, turned ? TurnedTileRows : SweepTileRows, scratch->threadCount, &sweep,
                   turned ? GatherTurnedTile : GatherTile);
  });
}

}  // namespace

CanvasArea ReachedArea(const PlacedFrame& frame, const CanvasArea& area) {
  if (frame.turned) return area;
  CanvasArea reached;
  reached.firstColumn = std::max(area.firstColumn, frame.firstColumn);
  reached.firstRow = std::max(area.firstRow, frame.firstRow);
  reached.endColumn = static_cast<std::int32_t>(std::min<std::int64_t>(
      area.endColumn, static_cast<std::int64_t>(frame.firstColumn) + frame.image.layout.width + 1));
  reached.endRow = static_cast<std::int32_t>(std::min<std::int64_t>(
      area.endRow, static_cast<std::int64_t>(frame.firstRow) + frame.image.layout.height + 1));
  if (reached.endColumn < reached.firstColumn) reached.endColumn = reached.firstColumn;
  if (reached.endRow < reached.firstRow) reached.endRow = reached.firstRow;
  return reached;
}

// A band's cells in whole blocks.
static std::int64_t CellsInBlocks(std::int64_t cells) {
  return (cells + BandBlockCells - 1) / BandBlockCells * BandBlockCells;
}

bool PlanBands(std::int32_t width, std::int32_t height, std::int64_t frameCount, std::int64_t budgetBytes,
               BandPlan* plan) {
  if (width <= 0 || height <= 0 || frameCount <= 0) {
    *plan = BandPlan{std::max(height, 0), std::max(width, 0)};
    return true;
  }
  // frameCount is a count of listed names, far below what overflows here.
  const std::int64_t cells = budgetBytes / (BandBytesPerFrameCell * frameCount);
  if (cells < FewestBandCells) return false;
  // The rows' cells and up to one block beyond them: the last block's room.
  if (cells >= width + BandBlockCells) {
    plan->columns = width;
    plan->rows = static_cast<std::int32_t>(std::min<std::int64_t>(height, (cells - BandBlockCells) / width));
  } else {
    plan->columns = static_cast<std::int32_t>(std::min<std::int64_t>(width, cells / BandBlockCells * BandBlockCells));
    plan->rows = 1;
  }
  return true;
}

std::int64_t BandValueBytes(const BandPlan& plan, std::int64_t frameCount, std::int32_t threadCount) {
  const std::int64_t cells = CellsInBlocks(static_cast<std::int64_t>(plan.rows) * plan.columns);
  return cells * frameCount * BandBytesPerFrameCell +
         static_cast<std::int64_t>(std::max(threadCount, 1)) * static_cast<std::int64_t>(RowRoomFloats * sizeof(float));
}

bool AllocateBandValues(const BandPlan& plan, std::int64_t frameCount, std::int32_t threadCount, BandValues* values) {
  // The last block may be partly beyond the band: room for whole blocks.
  const std::int64_t cells = CellsInBlocks(static_cast<std::int64_t>(plan.rows) * plan.columns);
  values->frameCount = frameCount;
  values->cellsRoom = cells;
  values->cells.reset();
  values->reached.assign(static_cast<std::size_t>(frameCount), CanvasArea{});
  values->rowRoomCount = std::max(threadCount, 1);
  values->rowRooms.reset(new (std::nothrow) float[static_cast<std::size_t>(values->rowRoomCount) * RowRoomFloats]);
  if (values->rowRooms == nullptr) return false;
  const std::int64_t floats = cells * frameCount * (PlaneCount + 1);
  if (floats <= 0) return true;
  values->cells.reset(new (std::nothrow) float[static_cast<std::size_t>(floats)]);
  return values->cells != nullptr;
}

void BeginBand(const CanvasArea& area, BandValues* values) {
  values->area = area;
  std::fill(values->reached.begin(), values->reached.end(), CanvasArea{});
}

Failure GatherBandValues(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                         std::int64_t firstFrame, const LightCalibration& calibration, SweepScratch* scratch,
                         BandValues* values) {
  if (CellsOf(values->area) == 0) return Failure{};
  for (std::int32_t f = 0; f < frameCount && firstFrame + f < values->frameCount; ++f) {
    values->reached[static_cast<std::size_t>(firstFrame + f)] = ReachedArea(frames[f], values->area);
  }
  // Frames beyond those the run counted (a list that grew since) have no room.
  const std::int32_t held = static_cast<std::int32_t>(std::min<std::int64_t>(frameCount, values->frameCount - firstFrame));
  return ForEachTurnRun(frames, std::max(held, 0), [&](std::int32_t start, std::int32_t end, bool turned) {
    return GatherRun(frames + start, end - start, levels + start, firstFrame + start, calibration, scratch, values,
                     turned);
  });
}
