/*
 * Opens image files as frames placed on the canvas, reads blocks of their rows and closes them.
 * OpenStackFrame leaves the file open and stores its layout in the frame, which ReadFrameRows uses
 * to find rows until CloseStackFrames is called.
 */
#include "stack_frames.h"

#include "fatal.h"
#include "image_files.h"
#include "image_rows.h"
#include "raw_file.h"

void OpenStackFrame(const char* name, std::int32_t minShiftX, std::int32_t minShiftY, const ImageShift* shift,
                    std::int32_t canvasWidth, std::int32_t canvasHeight, StackFrame* frame) {
  const ImageKind kind = ProbeImageKind(name);
  ImageRows rows;
  OpenImageRows(name, kind, &rows);
  const StoredLayout& layout = rows.layout;
  // Subtracting the smallest shift moves the origin: with a minimum of -5, a shift of -3 starts at
  // column 2 and the unshifted sensor at column 5.
  const std::int64_t firstColumn = static_cast<std::int64_t>(shift->wholeShiftX) - minShiftX;
  const std::int64_t firstRow = static_cast<std::int64_t>(shift->wholeShiftY) - minShiftY;
  const std::int64_t sensorColumn = -static_cast<std::int64_t>(minShiftX);
  const std::int64_t sensorRow = -static_cast<std::int64_t>(minShiftY);
  // Checked in 64 bits, before the casts below narrow these positions.
  RequireFootprintInside(name, layout.width, layout.height, firstColumn, firstRow, canvasWidth, canvasHeight);
  RequireFootprintInside(name, layout.width, layout.height, sensorColumn, sensorRow, canvasWidth, canvasHeight);

  frame->name = name;
  frame->file = rows.fd;
  frame->kind = kind;
  frame->width = layout.width;
  frame->height = layout.height;
  frame->pixelOffset = layout.pixelOffset;
  frame->rowBytes = layout.rowBytes;
  frame->topDown = layout.topDown;
  frame->firstColumn = static_cast<std::int32_t>(firstColumn);
  frame->firstRow = static_cast<std::int32_t>(firstRow);
  frame->sensorColumn = static_cast<std::int32_t>(sensorColumn);
  frame->sensorRow = static_cast<std::int32_t>(sensorRow);
  BilinearWeightsFromShift(shift, &frame->weights);
}

void CloseStackFrames(StackFrame* frames, std::int32_t frameCount) {
  for (std::int32_t f = 0; f < frameCount; ++f) {
    // A negative descriptor marks a closed frame, so closing twice does nothing.
    if (frames[f].file >= 0) CloseImageFile(frames[f].file);
    frames[f].file = -1;
  }
}

bool ReadFrameRows(const StackFrame* frame, std::mutex* lock, std::int32_t firstRow, std::int32_t rowCount,
                   std::uint8_t* rows) {
  // Bottom-up files count from the last row: rows 10 to 13 of 100 start at stored row 86 and
  // arrive in reverse order.
  const std::int64_t firstStored = frame->topDown ? firstRow : frame->height - firstRow - rowCount;
  const std::int64_t offset = frame->pixelOffset + firstStored * frame->rowBytes;
  // Threads share the file position, so seek and read must stay under one lock.
  std::lock_guard<std::mutex> hold(*lock);
  return SeekTo(frame->file, offset) && ReadExactly(frame->file, rows, rowCount * frame->rowBytes);
}
