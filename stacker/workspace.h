// Everything a stacker run holds besides its lists, allocated in one go after
// the geometry step and before anything is written, so that a run short of
// memory for it ends with "Mémoire insuffisante" having written nothing.
#pragma once

#include "frame_sweeps.h"
#include "image.h"
#include "stack_frames.h"
#include "stacker.h"
#include "weight_plane.h"

#include <cstdint>
#include <memory>
#include <vector>

// Frames open at once and swept over the canvas together: each sweep reads and
// writes the whole stack once, whatever the number of frames it takes in. Each
// thread holds a tile's rows of every frame of a batch, so long rows make for
// fewer frames per batch, within BatchRowBytes per thread.
constexpr std::int64_t BatchRowBytes = std::int64_t{1} << 20;
std::int32_t FramesPerBatch(std::int64_t longestStoredRow);

// Threads that sweep the canvas: ThreadCount(), but no more than the canvas
// has tiles of rows, since each thread's rows are held for a whole tile.
std::int32_t SweepThreads(const CanvasGeometry& geometry);

// The run's outputs, begun before anything is allocated so that an output
// that cannot be written ends the run before any work: with "-d" "mask.ima"
// and "nbmoy.ima", then the stack. Each pass writes its own to its temporary
// file; all take their names together at the end, in that order.
struct StackerOutputs {
  ReplacingFiles files;
  ReplacingFile* mask = nullptr;
  ReplacingFile* weights = nullptr;
  ReplacingFile* stack = nullptr;
};

struct StackerWorkspace {
  FloatImage darkMask;
  FloatImage stackImage;
  WeightPlane weights;
  // One byte per canvas pixel: the very hot pixels in the dark pass, then the
  // accepted ones; each pass sets every byte before it reads any.
  std::unique_ptr<std::uint8_t[]> pixelFlags;
  std::vector<StackFrame> batch;
  SweepScratch scratch;
  StackerOutputs outputs;
};

// Canvases of the geometry's size, every sample +0, for ThreadCount() threads;
// OutOfMemory when they cannot be had.
Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, StackerWorkspace* workspace);

// What the dark pass alone needs (the dark mask, cleared, the pixel flags, the
// batch and the sweeps' rows), the stack and weights left empty: for a run that
// builds the dark mask without stacking.
Failure AllocateDarkPassWorkspace(const CanvasGeometry& geometry, StackerWorkspace* workspace);
