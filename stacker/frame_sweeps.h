// The stacking pass's arithmetic over the canvas, on frames read a tile of
// rows at a time (frame_rows.h): each light's accepted, dark-subtracted
// pixels spread over four cells with bilinear weights, then the division by
// the weights.
#pragma once

#include "frame_rows.h"
#include "gather_rows.h"
#include "image.h"
#include "light_calibration.h"
#include "weight_plane.h"

#include <cstdint>

// Sets every sample of the stack and the weights, both of one size, to +0;
// each thread clears its own tiles, which also spreads the first touch of the memory.
void ClearStack(SweepScratch* scratch, FloatImage* stack, WeightPlane* weights);

// Adds every frame's accepted, calibrated pixels to the stack with the
// frame's bilinear weights, and the weights to the weight plane; with levels
// (one per frame, nullptr for none), each frame's levels put on its samples
// and its weight on its shares. The frames are open (OpenPlacedFrame); the
// first, in list order, that can no longer be read is returned as Truncated.
Failure AddLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                       const LightCalibration& calibration, SweepScratch* scratch, FloatImage* stack,
                       WeightPlane* weights);

// Divides every cell that received weight by it.
// weightsPerCell is 1 (one weight for the three planes: the weight plane) or
// 3 (a weight per plane). The run's checks get the sums before the division.
void NormaliseStack(const float* weights, std::int32_t weightsPerCell, SweepScratch* scratch, FloatImage* stack);
