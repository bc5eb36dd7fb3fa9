// Frames on their way into a pass. The calling thread opens each listed image
// and checks it; the threads of a sweep then read, each for its own tile of
// canvas rows, just the stored rows that tile needs, by positioned reads, so
// that no frame-sized buffer exists and the reading is shared among the
// threads. A batch of frames is open at a time, so that one sweep over the
// canvas takes in several.
#pragma once

#include "pixel_arithmetic.h"
#include "calibration.h"
#include "stored_image.h"

#include <cstdint>

struct PlacedFrame {
  StoredImage image;
  // Canvas cell of image pixel (0, 0) at the image's placement, and with a zero whole shift.
  std::int32_t firstColumn = 0;
  std::int32_t firstRow = 0;
  std::int32_t sensorColumn = 0;
  std::int32_t sensorRow = 0;
  BilinearWeights weights;
  // From a rotation list, a frame turned by an angle other than 0: each of
  // its pixels lands where turn carries it, minus the smallest whole shifts.
  bool turned = false;
  FrameTurn turn;
  // From a rotation list, a frame turned by a half turn: placed as unturned,
  // its image row y is stored row height - 1 - y, and its pixel x stored
  // pixel width - 1 - x.
  bool halfTurned = false;
};

// Opens the listed image, checks its header against the file and its
// footprint, at its placement (unless it is turned, whose shares the sweep
// keeps on the canvas) and at its unshifted position, against the canvas,
// and leaves it open. A frame that no longer fits the canvas (a file
// that changed since the canvas was sized) is Truncated.
Failure OpenPlacedFrame(const char* name, const CanvasGeometry& geometry, const ImageShift& shift,
                       PlacedFrame* frame);
void ClosePlacedFrames(PlacedFrame* frames, std::int32_t frameCount);
