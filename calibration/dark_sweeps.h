// The master dark's sweeps over the canvas: the darks summed at their
// placements, their means, the defect marking, and the refusal of the pixels
// whose dark level reaches the threshold.
#pragma once

#include "frame_rows.h"
#include "image.h"

#include <cstdint>

// Sets every sample of a canvas to +0; each thread clears its own tiles,
// which also spreads the first touch of the memory.
void ClearCanvas(SweepScratch* scratch, FloatImage* canvas);

// Adds each frame's samples, in the order given, to the cells of its footprint.
// The frames are open (OpenPlacedFrame); the first, in list order, that can no
// longer be read is returned as Truncated. Room for the frames' rows is made
// first, on the calling thread.
Failure AddDarkFrames(const PlacedFrame* frames, std::int32_t frameCount, SweepScratch* scratch,
                      FloatImage* darkSum);

// Darks taken at another exposure than the lights: the master dark is the
// bias frames' mean plus scale times the darks' excess over it.
struct DarkScaling {
  const FloatImage* biasMeans = nullptr;
  float scale = 1.0f;
};

// Turns the sums of darkCount darks into their means (no dark: every sum is 0
// and stays so), scaled when scaling is given, marks the 7 x 3 neighbourhood
// of every pixel whose level exceeds veryHotLevel in a plane, and leaves in
// each cell the larger of the level and DefectMarker (marked) or MaskFloor
// (not marked). pixelFlags holds one byte per canvas pixel, used here for the
// very hot pixels.
void FinishDarkMask(std::int64_t darkCount, std::int32_t veryHotLevel, SweepScratch* scratch,
                    std::uint8_t* pixelFlags, FloatImage* darkMask, const DarkScaling* scaling = nullptr);

// On a mask that FinishDarkMask left with no pixel very hot: marks the 7 x 3
// neighbourhood of every pixel whose level exceeds veryHotLevel, as
// FinishDarkMask would have with that level (the mask's levels there are
// its means, or MaskFloor where a mean was lower or NaN, and both give the
// same cells; the dark means the checks sampled are the same too).
void MarkVeryHotPixels(std::int32_t veryHotLevel, SweepScratch* scratch, std::uint8_t* pixelFlags,
                       FloatImage* darkMask);

// Marks each pixel whose dark level lets it in (accepted[pixel] 1, else 0), and
// sets the three planes of every refused pixel of darkMask to NaN: a dark
// mask is never NaN otherwise, so a light pixel's dark level then also says
// whether it is taken.
void SeparateRefusedPixels(std::int32_t threshold, SweepScratch* scratch, FloatImage* darkMask,
                           std::uint8_t* accepted);
