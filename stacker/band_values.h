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

struct BandValues {
  CanvasArea area;                // the band: cells of the canvas
  std::int64_t frameCount = 0;    // frames it holds room for
  std::int64_t cellsRoom = 0;     // cells of the largest band, per frame
  // Frame f's cells start at f x 4 x cellsRoom: the sums, three a cell in
  // the area's row order, then the weights, one a cell.
  std::unique_ptr<float[]> cells;
  // Per frame, the cells of the area its shares may reach (beyond them it
  // has none, and its own cells there are not written): for an unturned
  // frame its footprint and one row and column beyond, for a turned one the
  // whole area.
  std::vector<CanvasArea> reached;
};

// The bands of a canvas width x height for frameCount frames within
// budgetBytes: rows of the whole width when at least one row of every frame
// fits, else segments of one row; false when not one cell of every frame fits.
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

// The band's cells of frame f: its sums and its weights.
float* BandSums(BandValues* values, std::int64_t f);
float* BandWeights(BandValues* values, std::int64_t f);
const float* BandSums(const BandValues* values, std::int64_t f);
const float* BandWeights(const BandValues* values, std::int64_t f);

// Sets the band the values hold next (within the plan's size).
void BeginBand(const CanvasArea& area, BandValues* values);

// The batch's frames, frames firstFrame to firstFrame + frameCount - 1 of the
// run (their levels first in levels), into their own cells of the band:
// their samples calibrated and levelled, their shares summed as the mean sums
// them. The frames are open; the first that can no longer be read is Truncated.
Failure GatherBandValues(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                         std::int64_t firstFrame, const LightCalibration& calibration, SweepScratch* scratch,
                         BandValues* values);
