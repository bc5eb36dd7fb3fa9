// Every frame's value at each cell of a band of the canvas: the sums of the
// frame's bilinear shares there (three planes) and of their weights, exactly
// what the mean adds, each frame in cells of its own. A rejecting stack takes
// the canvas a band at a time (rows, and columns when even one row of every
// frame does not fit the run's memory), reads and calibrates each frame's
// rows for the band once, and then judges every pixel over the frames' values.
#pragma once

#include "frame_rows.h"
#include "gather_rows.h"
#include "light_calibration.h"

#include <cstdint>
#include <memory>
#include <vector>

// Bytes a band holds for one frame at one cell: three sums and a weight.
constexpr std::int64_t BandBytesPerFrameCell = 16;
// The fewest cells of a band: the decisions' lane of 8 pixels.
constexpr std::int64_t FewestBandCells = 8;

// A band's cells are held a block at a time: a block is one canvas row's
// run of blockCells columns, a multiple of 8 (the band's last block of a row
// may reach beyond the band, into room of its own),
// and holds every frame's cells there one frame after the other, so that the
// decisions at a pixel find every frame's value within one block of a few
// hundred kilobytes.
struct BandValues {
  CanvasArea area;                // the band: cells of the canvas
  std::int64_t frameCount = 0;    // frames it holds room for
  std::int64_t cellsRoom = 0;     // cells of the largest band
  std::int32_t blockCells = 0;    // columns of a block
  // Block b (row after row of the band, blocks of a row left to right)
  // starts at b x frameCount x 4 x blockCells floats; in it, frame f's cells
  // at f x 4 x blockCells: the sums, three a cell, then the weights, one a cell.
  std::unique_ptr<float[]> cells;
  // Per frame, the cells of the area its shares may reach (beyond them it
  // has none, and its own cells there are not written): for an unturned
  // frame its footprint and one row and column beyond, for a turned one the
  // whole area.
  std::vector<CanvasArea> reached;
};

// The columns of a block for frameCount frames: about 256 KiB of them, a
// multiple of 8 from 8 to SweepSegmentColumns.
std::int32_t BlockCellsFor(std::int64_t frameCount);

// The blocks of one row of the band.
inline std::int64_t BlocksPerRow(const BandValues* values) {
  const CanvasArea& area = values->area;
  return (static_cast<std::int64_t>(area.endColumn - area.firstColumn) + values->blockCells - 1) / values->blockCells;
}

// The first float of frame f's cells in the block of canvas row y holding column x.
inline std::size_t BlockStart(const BandValues* values, std::int32_t x, std::int32_t y, std::int64_t f) {
  const CanvasArea& area = values->area;
  const std::size_t blocksPerRow = static_cast<std::size_t>(BlocksPerRow(values));
  const std::size_t block = static_cast<std::size_t>(y - area.firstRow) * blocksPerRow +
                            static_cast<std::size_t>(x - area.firstColumn) / static_cast<std::size_t>(values->blockCells);
  const std::size_t perFrame = static_cast<std::size_t>(values->blockCells) * (PlaneCount + 1);
  return (block * static_cast<std::size_t>(values->frameCount) + static_cast<std::size_t>(f)) * perFrame;
}

// Frame f's sums (three a cell) and weights at canvas cell (x, y) of the band.
inline float* BandSumsAt(BandValues* values, std::int32_t x, std::int32_t y, std::int64_t f) {
  const std::size_t k = static_cast<std::size_t>(x - values->area.firstColumn) % static_cast<std::size_t>(values->blockCells);
  return values->cells.get() + BlockStart(values, x, y, f) + k * PlaneCount;
}
inline float* BandWeightsAt(BandValues* values, std::int32_t x, std::int32_t y, std::int64_t f) {
  const std::size_t k = static_cast<std::size_t>(x - values->area.firstColumn) % static_cast<std::size_t>(values->blockCells);
  return values->cells.get() + BlockStart(values, x, y, f) + static_cast<std::size_t>(values->blockCells) * PlaneCount + k;
}

// The bands of a canvas width x height for frameCount frames within
// budgetBytes: rows of the whole width when at least one row of every frame
// fits, else segments of one row; false when not FewestBandCells cells of
// every frame fit.
struct BandPlan {
  std::int32_t rows = 0;     // rows of a band
  std::int32_t columns = 0;  // columns of a band
};
bool PlanBands(std::int32_t width, std::int32_t height, std::int64_t frameCount, std::int64_t budgetBytes,
               BandPlan* plan);

// The bytes the band values take for the plan: frameCount x cells x BandBytesPerFrameCell.
std::int64_t BandValueBytes(const BandPlan& plan, std::int64_t frameCount);

// Room for frameCount frames of bands of the plan; false when it cannot be had.
bool AllocateBandValues(const BandPlan& plan, std::int64_t frameCount, BandValues* values);

// Sets the band the values hold next (within the plan's size).
void BeginBand(const CanvasArea& area, BandValues* values);

// The batch's frames, frames firstFrame to firstFrame + frameCount - 1 of the
// run (their levels first in levels), into their own cells of the band:
// their samples calibrated and levelled, their shares summed as the mean sums
// them. The frames are open; the first that can no longer be read is Truncated.
Failure GatherBandValues(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                         std::int64_t firstFrame, const LightCalibration& calibration, SweepScratch* scratch,
                         BandValues* values);
