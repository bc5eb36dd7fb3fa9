// The two passes' arithmetic over the canvas, on frames already in memory.
// Threads share the canvas by tiles of rows; within a cell everything happens
// in the one order that defines the result (frames in list order, and per
// frame the four shares in the order of the walk over the image), so the bytes
// are the same whatever the number of threads.
#pragma once

#include "image.h"
#include "stack_frames.h"
#include "weight_plane.h"

#include <cstdint>
#include <vector>

// A thread takes the canvas a tile of rows at a time and, within the tile, a
// segment of columns at a time: the stack and weight cells of one segment stay
// in the processor's cache while every frame of a batch is added to them.
constexpr std::int32_t SweepTileRows = 8;
constexpr std::int32_t SweepSegmentColumns = 1024;
// Frames one sweep takes in at most.
constexpr std::int32_t MostFramesPerSweep = 8;

// The canvas rectangle where the lights' pixels meet the dark mask (their
// place with a zero shift): what the run's warnings look at. Empty: nothing.
struct CheckedArea {
  std::int32_t firstColumn = 0;
  std::int32_t firstRow = 0;
  std::int32_t endColumn = 0;
  std::int32_t endRow = 0;
};

// A grid of at most CheckGridSide by CheckGridSide evenly spaced pixels of the
// area, sampled by the sweeps.
constexpr std::int32_t CheckGridSide = 64;

// What the sweeps over the dark mask and the stack see of the checked area.
// Counts are kept per thread and summed after; samples go to fixed places,
// so that nothing here depends on the number of threads.
struct SweepChecks {
  CheckedArea area;
  std::int32_t rowStep = 1;
  std::int32_t columnStep = 1;
  std::int32_t gridRows = 0;
  std::int32_t gridColumns = 0;
  std::vector<std::int64_t> veryHotMarked;  // per thread: pixels in a very hot pixel's block
  std::vector<std::int64_t> refused;        // per thread: pixels refused by the threshold
  std::vector<float> darkMeans;   // per grid pixel: the highest of its three dark means
  std::vector<float> maskLevels;  // per grid pixel: its three dark mask levels before refusal
  std::vector<double> stackSums;  // per grid row: the area's stacked sums of light minus dark, before the division
  std::vector<double> weightSums;  // per grid row: the area's weights
};

// Each thread's rows for the sweeps, allocated on the calling thread before
// the sweeps start (threads never allocate).
struct SweepScratch {
  std::int32_t threadCount = 1;
  std::int32_t frameCount = 0;     // frames a sweep takes in at most
  std::int64_t storedRowBytes = 0;  // the longest stored row of any frame
  std::int32_t canvasWidth = 0;
  std::size_t storedFloats = 0;      // a tile's stored rows, and one more, of each frame
  std::size_t valueFloats = 0;       // one gather row's values: 3 * (SweepSegmentColumns + 2)
  std::size_t acceptanceFloats = 0;  // one gather row's acceptance: SweepSegmentColumns + 2
  std::vector<float> rows;           // per thread: stored rows, two rows of values, two of acceptance
  std::vector<std::uint8_t> marks;   // per thread: two canvas rows and 12 more bytes
  std::int64_t decodingBytes = 0;    // what decoding a tile's rows of a FITS frame takes
  std::vector<std::uint8_t> decoding;  // per thread and frame: decodingBytes
  SweepChecks checks;                  // empty unless BeginSweepChecks set an area
};

// For threadCount threads, sweeps of up to frameCount frames whose stored rows
// are at most storedRowBytes long, on a canvas canvasWidth wide.
void AllocateSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                          std::int32_t canvasWidth, SweepScratch* scratch);

// Adds to *tally the bytes that AllocateSweepScratch holds for these
// arguments, and the room MakeRoomForFrames makes for decoding a tile's rows
// of FITS frames when one frame's decoding takes decodingBytes.
void CountSweepScratch(std::int32_t threadCount, std::int32_t frameCount, std::int64_t storedRowBytes,
                       std::int32_t canvasWidth, std::int64_t decodingBytes, ByteTally* tally);

// Makes room for the checks of an area (within the canvas) on the scratch's threads.
void BeginSweepChecks(const CheckedArea& area, SweepScratch* scratch);

// Sets every sample of the three canvases, all of one size, to +0; each thread
// clears its own tiles, which also spreads the first touch of the memory.
// Without a stack and weights (both nullptr) only the dark mask is cleared.
void ClearCanvases(SweepScratch* scratch, FloatImage* darkMask, FloatImage* stack, WeightPlane* weights);

// Adds each frame's samples, in the order given, to the cells of its footprint.
// The frames are open (OpenStackFrame); the first, in list order, that can no
// longer be read is returned as Truncated. Room for the frames' rows is made
// first, on the calling thread.
Failure AddDarkFrames(const StackFrame* frames, std::int32_t frameCount, SweepScratch* scratch,
                      FloatImage* darkSum);

// Turns the sums of darkCount darks into their means (no dark: every sum is 0
// and stays so), marks the 7 x 3 neighbourhood of every pixel whose mean exceeds
// veryHotLevel in a plane, and leaves in each cell the larger of the mean and
// DefectMarker (marked) or MaskFloor (not marked). pixelFlags holds one byte
// per canvas pixel, used here for the very hot pixels.
void FinishDarkMask(std::int64_t darkCount, std::int32_t veryHotLevel, SweepScratch* scratch,
                    std::uint8_t* pixelFlags, FloatImage* darkMask);

// Marks each pixel whose dark level lets it in (accepted[pixel] 1, else 0), and
// sets the three planes of every refused pixel of darkMask to NaN: a dark
// mask is never NaN otherwise, so a light pixel's dark level then also says
// whether it is taken.
void SeparateRefusedPixels(std::int32_t threshold, SweepScratch* scratch, FloatImage* darkMask,
                           std::uint8_t* accepted);

// Adds every frame's accepted, dark-subtracted pixels to the stack with the
// frame's bilinear weights, and the weights to the weight plane. The dark
// levels and acceptance are those SeparateRefusedPixels left. The frames are
// open, as for AddDarkFrames.
Failure AddLightFrames(const StackFrame* frames, std::int32_t frameCount, const FloatImage* darkLevels,
                       const std::uint8_t* accepted, SweepScratch* scratch, FloatImage* stack,
                       WeightPlane* weights);

// Divides every cell that received weight by it.
void NormaliseStack(const WeightPlane* weights, SweepScratch* scratch, FloatImage* stack);
