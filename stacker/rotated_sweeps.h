// The light pass under --rotation: frames of a rotation list, each turned
// frame's pixels sent one by one through its turn and spread with the same
// bilinear weights; the unturned ones through the translation sweeps.
#pragma once

#include "frame_sweeps.h"

// As AddLightFrames, for frames some of which are turned. Within every
// canvas cell the shares arrive in frame order and, for a turned frame, in
// the order of the walk over its image (rows, then columns); each tile of
// canvas rows is written by one thread, so the bytes do not depend on the
// number of threads. The dark, flat and refusals are taken at the pixel's
// place on the sensor.
Failure AddTurnedLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const LightCalibration& calibration,
                             SweepScratch* scratch, FloatImage* stack, WeightPlane* weights);
