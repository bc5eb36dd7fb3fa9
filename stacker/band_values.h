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

// A band's cells are held a block at a time: a block is BandBlockCells
// consecutive cells of the band, row after row (a block may end one row and
// begin the next, so that a band of narrow rows fills its blocks as a band of
// long ones does; the band's last block may reach beyond it, into room of its
// own), and holds every frame's cells there one frame after the other, so
// that the decisions at a lane of pixels read every frame's values from one
// run of memory (40 frames: 5 KiB), which the processor fetches ahead.
constexpr std::int32_t BandBlockCells = 8;
// Floats of one frame's cells in a block: the sums, three a cell, then the weights, one a cell.
constexpr std::size_t BandFrameFloats = static_cast<std::size_t>(BandBlockCells) * (PlaneCount + 1);

struct BandValues {
  CanvasArea area;                // the band: cells of the canvas
  std::int64_t frameCount = 0;    // frames it holds room for
  std::int64_t cellsRoom = 0;     // cells of the largest band
  // Block b starts at b x frameCount x BandFrameFloats floats; in it, frame
  // f's cells at f x BandFrameFloats.
  std::unique_ptr<float[]> cells;
  // Per frame, the cells of the area its shares may reach (beyond them it
  // has none, and its own cells there are not written): for an unturned
  // frame its footprint and one row and column beyond, for a turned one the
  // whole area.
  std::vector<CanvasArea> reached;
  // Per thread, one row of a segment's cells (the sums, three a cell, then
  // the weights), where the mean's gather adds a frame's shares before they
  // are copied into the blocks.
  std::unique_ptr<float[]> rowRooms;
  std::int32_t rowRoomCount = 0;
};

// The band's cells and its blocks.
inline std::int64_t BandCells(const BandValues* values) {
  const CanvasArea& area = values->area;
  return static_cast<std::int64_t>(area.endColumn - area.firstColumn) * (area.endRow - area.firstRow);
}
inline std::int64_t BandBlocks(const BandValues* values) {
  return (BandCells(values) + BandBlockCells - 1) / BandBlockCells;
}

// Canvas cell (x, y) of the band as its place among the band's cells, row after row.
inline std::size_t BandCellIndex(const BandValues* values, std::int32_t x, std::int32_t y) {
  const CanvasArea& area = values->area;
  return static_cast<std::size_t>(y - area.firstRow) * static_cast<std::size_t>(area.endColumn - area.firstColumn) +
         static_cast<std::size_t>(x - area.firstColumn);
}

// The first float of frame f's cells in the block holding the band's cell of that index.
inline std::size_t BlockStart(const BandValues* values, std::size_t cell, std::int64_t f) {
  return (cell / BandBlockCells * static_cast<std::size_t>(values->frameCount) + static_cast<std::size_t>(f)) *
         BandFrameFloats;
}

// Frame f's sums (three a cell) and weights at canvas cell (x, y) of the band.
inline float* BandSumsAt(BandValues* values, std::int32_t x, std::int32_t y, std::int64_t f) {
  const std::size_t cell = BandCellIndex(values, x, y);
  return values->cells.get() + BlockStart(values, cell, f) + cell % BandBlockCells * PlaneCount;
}
inline float* BandWeightsAt(BandValues* values, std::int32_t x, std::int32_t y, std::int64_t f) {
  const std::size_t cell = BandCellIndex(values, x, y);
  return values->cells.get() + BlockStart(values, cell, f) + static_cast<std::size_t>(BandBlockCells) * PlaneCount +
         cell % BandBlockCells;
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

// The bytes the band values take for the plan: frameCount x cells x
// BandBytesPerFrameCell, and threadCount rows of a segment's cells.
std::int64_t BandValueBytes(const BandPlan& plan, std::int64_t frameCount, std::int32_t threadCount);

// The cells of the area an unturned frame's shares reach: its footprint and
// one row and one column beyond; the whole area for a turned frame.
CanvasArea ReachedArea(const PlacedFrame& frame, const CanvasArea& area);

// Adds a frame's four shares at canvas row y (the image rows above and at
// it) to the reached cells, in thread worker's row room cleared first, and
// copies them into the frame's cells of the band's blocks.
void GatherRowIntoBand(const GatherRow* previous, const GatherRow* current, const BilinearWeights* weights,
                       std::int32_t y, const FrameReach& reach, std::int64_t frame, std::int32_t worker,
                       BandValues* values);

// Room for frameCount frames of bands of the plan, gathered on up to
// threadCount threads; false when it cannot be had.
bool AllocateBandValues(const BandPlan& plan, std::int64_t frameCount, std::int32_t threadCount, BandValues* values);

// Sets the band the values hold next (within the plan's size).
void BeginBand(const CanvasArea& area, BandValues* values);

// The batch's frames, frames firstFrame to firstFrame + frameCount - 1 of the
// run (their levels first in levels), into their own cells of the band:
// their samples calibrated and levelled, their shares summed as the mean sums
// them. The frames are open; the first that can no longer be read is Truncated.
Failure GatherBandValues(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                         std::int64_t firstFrame, const LightCalibration& calibration, SweepScratch* scratch,
                         BandValues* values);
