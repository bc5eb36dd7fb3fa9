// Frames on their way into a pass. The calling thread opens each listed image
// and checks it; the threads of a sweep then read, each for its own tile of
// canvas rows, just the stored rows that tile needs, so that no frame-sized
// buffer exists and the reading is shared among the threads. A batch of frames
// is open at a time, so that one sweep over the canvas takes in several.
#pragma once

#include "pixel_arithmetic.h"
#include "plane_image.h"
#include "stacker.h"

#include <cstdint>
#include <mutex>
#include <string>

struct StackFrame {
  std::string name;
  int file = -1;
  ImageKind kind = ImageKindBmp;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pixelOffset = 0;
  std::int64_t rowBytes = 0;  // stored bytes of one row, padding included
  bool topDown = false;       // the first stored row is image row 0
  // Canvas cell of image pixel (0, 0) at the image's placement, and with a zero whole shift.
  std::int32_t firstColumn = 0;
  std::int32_t firstRow = 0;
  std::int32_t sensorColumn = 0;
  std::int32_t sensorRow = 0;
  BilinearWeights weights;
};

// Probes the listed image, checks its header against the file and its
// footprint, at its placement and at its unshifted position, against the
// canvas, and leaves it open. Ends the run with the library's message on any
// fault (a file that changed since the canvas was sized).
void OpenStackFrame(const char* name, std::int32_t minShiftX, std::int32_t minShiftY, const ImageShift* shift,
                    std::int32_t canvasWidth, std::int32_t canvasHeight, StackFrame* frame);
void CloseStackFrames(StackFrame* frames, std::int32_t frameCount);

// Image rows firstRow to firstRow + rowCount - 1 as stored, into rows (which
// holds rowCount * rowBytes bytes), under the frame's lock: the threads share
// one file position. False when the file no longer holds them.
bool ReadFrameRows(const StackFrame* frame, std::mutex* lock, std::int32_t firstRow, std::int32_t rowCount,
                   std::uint8_t* rows);

// Image row y among the rows ReadFrameRows gave for firstRow.
inline const std::uint8_t* FrameRow(const StackFrame* frame, std::int32_t firstRow, std::int32_t rowCount,
                                    const std::uint8_t* rows, std::int32_t y) {
  const std::int64_t index = frame->topDown ? y - firstRow : firstRow + rowCount - 1 - y;
  return rows + index * frame->rowBytes;
}
