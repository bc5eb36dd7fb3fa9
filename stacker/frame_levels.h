// The frames' backgrounds, measured on a few rows of each before the light
// pass, and what they give each frame: its normalisation and its weight.
#pragma once

#include "frame_rows.h"
#include "gather_rows.h"
#include "light_calibration.h"
#include "rejection.h"

#include <cstdint>
#include <vector>

// A frame's background, per plane: its median level and its noise (the
// median absolute deviation from it, as a normal spread), over the accepted
// pixels of a few evenly spaced rows.
struct FrameBackground {
  float level[PlaneCount] = {0.0f, 0.0f, 0.0f};
  float noise[PlaneCount] = {0.0f, 0.0f, 0.0f};
};

// Appends the background of each frame of the batch, in list order.
Failure MeasureFrameBackgrounds(const PlacedFrame* frames, std::int32_t frameCount, const LightCalibration& calibration,
                                SweepScratch* scratch, std::vector<FrameBackground>* backgrounds);

// Each frame's levels against the first frame's background.
void LevelsFromBackgrounds(const std::vector<FrameBackground>& backgrounds, Normalisation normalisation,
                           bool noiseWeights, std::vector<FrameLevels>* levels);
