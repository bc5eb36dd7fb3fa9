// The sweeps of the rejecting stack, on the light sweep's rows (gather_rows.h):
// the frames' background measured on a few rows each, a first sweep that
// gathers what the robust estimate at every canvas cell needs, the estimate
// itself, and a second sweep that leaves out the samples far from it while
// it averages the others. Each sweep reads every frame once; the canvases
// they hold do not depend on the number of frames.
#pragma once

#include "frame_rows.h"
#include "image.h"
#include "light_calibration.h"
#include "rejection.h"
#include "weight_plane.h"

#include <cstdint>
#include <memory>
#include <vector>

// A frame's background, per plane: its median level and its noise (the
// median absolute deviation from it, as a normal spread), over the accepted
// pixels of a few evenly spaced rows.
struct FrameBackground {
  float level[PlaneCount] = {0.0f, 0.0f, 0.0f};
  float noise[PlaneCount] = {0.0f, 0.0f, 0.0f};
};

// What is done to a frame's calibrated samples before they are compared and
// averaged: value x scale + offset per plane; and its weight in the stack.
struct FrameLevels {
  SampleLevels planes;
  float weight = 1.0f;
};

// Appends the background of each frame of the batch, in list order.
Failure MeasureFrameBackgrounds(const PlacedFrame* frames, std::int32_t frameCount, const LightCalibration& calibration,
                                SweepScratch* scratch,
                                std::vector<FrameBackground>* backgrounds);

// Each frame's levels against the first frame's background.
void LevelsFromBackgrounds(const std::vector<FrameBackground>& backgrounds, Normalisation normalisation,
                           bool noiseWeights, std::vector<FrameLevels>* levels);

// What the rejecting sweep left of one frame: its accepted pixels kept and
// left out (for minmax, the canvas cells its shares reached), as whole counts,
// so that they do not depend on the number of threads.
struct FrameJudgement {
  std::int64_t kept = 0;
  std::int64_t left = 0;
};

// The canvases of the estimate. Sigma and winsorized: per cell, the shares
// of the two frames of highest mean luminance there (highest and second), the
// summed shares of the squared luminances (a pixel's luminance is the sum of
// its planes), both frames' shares of them and their weights (luminances,
// and rejected for the brightest's weight); then the estimate (highest),
// kappa² x its variance per plane (second, negative where too few frames
// reach the cell), and the weight of the samples left out (rejected).
// Minmax: extremes holds per cell the N highest then the N lowest frame
// luminances at the cell, and rejected the weight left out.
// Cells [first, end) of a canvas row, each with an estimate.
struct EstimatedRun {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

struct RejectionCanvases {
  RejectionMethod method = RejectionMethod::None;
  std::int32_t extremeCount = 0;
  FloatImage highest;
  FloatImage second;
  std::unique_ptr<float[]> luminances;
  // Per canvas row, for sigma and winsorized: its longest run of cells with an estimate.
  std::vector<EstimatedRun> estimatedRuns;
  std::unique_ptr<float[]> extremes;
  WeightPlane rejected;
  std::vector<float> workerRows;  // per thread: the rows of one frame's judging and shares
  std::vector<FrameJudgement> workerJudgements;  // per thread, for each frame of a sweep
  // With turned frames: one turned frame's own cells, its pixels' shares
  // summed (values, acceptance, squared luminances) in a tile before they
  // join the sums as that frame's.
  FloatImage frameShares;
  WeightPlane frameWeights;
  WeightPlane frameSquares;
};

// Allocated at the canvas's size for the method (only the threads' rows for
// None), for threadCount threads, with a turned frame's cells for a night
// with turnedFrames.
bool AllocateRejectionCanvases(std::int32_t width, std::int32_t height, RejectionMethod method,
                               std::int32_t extremeCount, std::int32_t threadCount, bool turnedFrames,
                               RejectionCanvases* canvases);

// The first sweep: the batch's frames (whose levels come first in levels)
// into the stack and weights (which hold the plain sums) and the canvases.
// The stack, the weights and the canvases start cleared (PrepareEstimateSweep).
void PrepareEstimateSweep(SweepScratch* scratch, RejectionCanvases* canvases);
Failure GatherEstimateFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                             const LightCalibration& calibration, SweepScratch* scratch,
                             RejectionCanvases* canvases, FloatImage* stack, WeightPlane* weights);

// Turns the first sweep's sums into the estimate and its spread and clears
// the stack, the weights and the rejected weights for the second sweep. No
// spread is below the reference frame's background noise; above its
// background level, a share of the level is added to the spread for seeing.
void FinishEstimate(float kappa, const FrameBackground& reference, SweepScratch* scratch,
                    RejectionCanvases* canvases, FloatImage* stack, WeightPlane* weights);

// The second sweep: the batch's samples that the estimate does not reject,
// normalised and weighted, into the stack and weights; with rejectedWeights,
// the weight of the others into canvases->rejected; what was kept and left
// of each frame added to its judgements. Without a method (None), only
// normalisation and weights.
Failure AddFramesRejecting(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                           const LightCalibration& calibration, bool rejectedWeights,
                           SweepScratch* scratch, RejectionCanvases* canvases, FloatImage* stack,
                           WeightPlane* weights, FrameJudgement* judgements);
