// The light sweep's rows, shared by the plain mean and the rejecting passes:
// a frame's calibrated image rows, loaded a segment of pixels at a time, and
// the gather of their four bilinear shares into a row of canvas cells.
#pragma once

#include "frame_rows.h"
#include "image.h"
#include "light_calibration.h"
#include "weight_plane.h"

#include <cstdint>
#include <utility>

// One image row ready to be gathered: the calibrated samples of its
// accepted pixels (0 for the others), and per pixel 1 when it is accepted,
// 0 otherwise; each with one pixel of 0 before the first and after the last.
struct GatherRow {
  float* values = nullptr;      // 3 * (SweepSegmentColumns + 2)
  float* acceptance = nullptr;  // SweepSegmentColumns + 2
  bool finite = true;           // no value is infinite or NaN
};

// What is done to a frame's calibrated samples before they are compared and
// averaged: value x scale + offset per plane; and its weight in the stack.
struct FrameLevels {
  SampleLevels planes;
  float weight = 1.0f;
};

// Whether the levels leave every sample as it is.
bool LevelsChangeNothing(const SampleLevels& levels);

// The frame's bilinear weights times its weight in the stack.
BilinearWeights WeightedShares(const BilinearWeights& weights, float frameWeight);

struct LightSweep {
  FrameReading reading;
  const LightCalibration* calibration = nullptr;
  // Each frame's levels and weight, for the sweep's frames in order; nullptr: none.
  const FrameLevels* levels = nullptr;
  FloatImage* stack = nullptr;
  WeightPlane* weights = nullptr;
  SweepScratch* scratch = nullptr;
};

// The frames swept over the canvas a sweep's worth at a time (MostFramesPerSweep),
// each sweep in tiles of tileRows rows given to sweepTile on the threads; the
// first frame in list order that can no longer be read is Truncated.
// With levels (one per frame), each frame's levels are put on its samples and
// its weight on its shares.
Failure SweepLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                         const LightCalibration& calibration, SweepScratch* scratch, FloatImage* stack,
                         WeightPlane* weights, std::int32_t tileRows,
                         void (*sweepTile)(LightSweep*, std::int32_t, std::int32_t, std::int32_t));

// The levels LoadGatherRow puts on frame f of the sweep: nullptr when there are none or they change nothing.
const SampleLevels* SweepLevelsOf(const LightSweep* sweep, std::int32_t f);

// This thread's two gather rows.
void WorkerGatherRows(SweepScratch* scratch, std::int32_t worker, GatherRow* first, GatherRow* second);

// Pixels firstPixel to firstPixel + pixelCount - 1 of image row y of the frame
// (the row may be just outside the image, and the pixels may run one beyond
// either side): values and acceptance of the pixels in the image, zeros for
// the others. A raw mosaic's row is demosaiced with the rows around it,
// which rows must hold, in this worker's room of the scratch. With levels,
// the frame's levels are put on the accepted samples.
void LoadGatherRow(const LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame, const FrameTileRows* rows,
                   std::int64_t y, std::int32_t firstPixel, std::int32_t pixelCount, const SampleLevels* levels,
                   GatherRow* row);

// Adds to cellCount cells the four shares of the rows above and at them, in
// the order of the walk over the image: the values to stackCells (three
// samples a cell), the acceptance to weightCells.
void GatherIntoRow(const GatherRow* previous, const GatherRow* current, const BilinearWeights* weights,
                   std::int32_t cellCount, float* stackCells, float* weightCells);

// The canvas cells of one tile and segment a frame reaches (its footprint and
// one row and one column beyond): rows reachedFirst to reachedEnd - 1, cells
// firstCell to firstCell + cellCount - 1; gather pixel k is image pixel
// firstPixel + k. False when it reaches none.
struct FrameReach {
  std::int32_t reachedFirst = 0;
  std::int32_t reachedEnd = 0;
  std::int32_t firstCell = 0;
  std::int32_t cellCount = 0;
  std::int32_t firstPixel = 0;
};
bool FrameReachInSegment(const PlacedFrame* frame, std::int32_t firstRow, std::int32_t endRow, const Segment* segment,
                         FrameReach* reach);

// One segment of a tile's rows, canvas rows firstRow to endRow - 1, the
// frames' stored rows for the tile already read (tileRows, one per frame of
// the sweep): takeRow(f, previous, current, y, reach) for every frame in list
// order and each canvas row y it reaches in the segment, with its image rows
// above and at y loaded and levelled (SweepLevelsOf).
template <typename TakeRow>
void WalkSegmentRows(LightSweep* sweep, std::int32_t worker, const FrameTileRows* tileRows, std::int32_t firstRow,
                     std::int32_t endRow, Segment segment, GatherRow* previous, GatherRow* current,
                     const TakeRow& takeRow) {
  for (std::int32_t f = 0; f < sweep->reading.frameCount; ++f) {
    if (tileRows[f].rowCount == 0) continue;
    const PlacedFrame* frame = &sweep->reading.frames[f];
    FrameReach reach;
    if (!FrameReachInSegment(frame, firstRow, endRow, &segment, &reach)) continue;
    const SampleLevels* levels = SweepLevelsOf(sweep, f);
    LoadGatherRow(sweep, worker, frame, &tileRows[f], static_cast<std::int64_t>(reach.reachedFirst) - frame->firstRow - 1,
                  reach.firstPixel, reach.cellCount + 1, levels, previous);
    for (std::int32_t y = reach.reachedFirst; y < reach.reachedEnd; ++y) {
      LoadGatherRow(sweep, worker, frame, &tileRows[f], y - frame->firstRow, reach.firstPixel, reach.cellCount + 1,
                    levels, current);
      takeRow(f, previous, current, y, reach);
      std::swap(*previous, *current);
    }
  }
}

// The one walk of a tile's rows: for canvas rows firstRow to endRow - 1 and
// columns firstColumn to endColumn - 1, a segment of segmentColumns at a time,
// every frame of the sweep in list order, its stored rows read for the tile
// once; takeRow as WalkSegmentRows gives it.
template <typename TakeRow>
void WalkTileRows(LightSweep* sweep, std::int32_t worker, std::int32_t firstRow, std::int32_t endRow,
                  std::int32_t firstColumn, std::int32_t endColumn, std::int32_t segmentColumns,
                  const TakeRow& takeRow) {
  FrameTileRows tileRows[MostFramesPerSweep];
  ReadTileRowsOfFrames(&sweep->reading, sweep->scratch, worker, firstRow, endRow, true, tileRows);
  GatherRow previous;
  GatherRow current;
  WorkerGatherRows(sweep->scratch, worker, &previous, &current);
  for (Segment segment{firstColumn, firstColumn}; segment.first < endColumn; segment.first = segment.end) {
    segment.end = (endColumn - segment.first < segmentColumns ? endColumn - segment.first : segmentColumns) +
                  segment.first;
    WalkSegmentRows(sweep, worker, tileRows, firstRow, endRow, segment, &previous, &current, takeRow);
  }
}
