// The rejecting stack with every frame of the run open at once: each thread
// takes a tile of SweepTileRows canvas rows, reads every frame's rows for it
// once, then, a few columns at a time, gathers every frame's cells there into
// a band of its own and decides them while they are still in the processor's
// cache. The frames' values and the decisions are those of the bands over the
// whole width, pixel by pixel, so the bytes are the same.
#pragma once

#include "band_decisions.h"
#include "band_values.h"
#include "frame_rows.h"
#include "light_calibration.h"

#include <cstdint>
#include <memory>
#include <vector>

struct TileBands {
  std::int32_t frameCount = 0;
  std::int32_t columns = 0;                 // columns of a thread's band
  std::vector<SweepScratch> scratches;      // per batch of MostFramesPerSweep frames: each thread's rows of them
  std::vector<BandValues> bands;            // per thread
  std::vector<FrameTileRows> tileRows;      // per thread, every frame's rows of its tile
};

// The columns of a thread's band of frameCount frames: its cells within
// TileBandBytesWanted, whole blocks, at least one.
std::int32_t TileBandColumns(std::int64_t frameCount);

// Whether frameCount frames are few enough for each thread's band in the
// cache to hold 32 columns of every frame (up to 128 frames).
bool TileBandsSuit(std::int64_t frameCount);

// Whether the process may hold frameCount files open beside those it holds.
bool FramesMayStayOpen(std::int64_t frameCount);

// The bytes the tile bands take for these open frames on threadCount
// threads over a canvas canvasWidth wide; -1 when they cannot be counted.
std::int64_t TileBandBytes(const PlacedFrame* frames, std::int32_t frameCount, std::int32_t threadCount,
                           std::int32_t canvasWidth);

// Room for them; false when it cannot be had.
bool AllocateTileBands(const PlacedFrame* frames, std::int32_t frameCount, std::int32_t threadCount,
                       std::int32_t canvasWidth, TileBands* tiles);

// Decides every pixel of a canvas canvasHeight rows high over the frames
// (every frame of the run, open, with their levels) into stack and
// canvases, the frames' judgements added to judgements; the first frame in
// list order that can no longer be read is Truncated.
Failure StackTileBands(const PlacedFrame* frames, const FrameLevels* levels, const LightCalibration& calibration,
                       const EstimatorSettings& settings, std::int32_t canvasHeight, TileBands* tiles,
                       DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases,
                       std::vector<FrameJudgement>* judgements);
